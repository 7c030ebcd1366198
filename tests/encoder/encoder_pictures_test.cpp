// Pictures through real encodes: video hooks that paint into the bitmaps and
// the paint found in the encoded file, preview bitmaps delivered on the main
// thread at the interval, and a preview window that closes itself.
#include <array>
#include <cmath>
#include <cstdlib>

#include "EncoderTestSupport.h"

namespace qv {
namespace {

using test::MediaFile;
using namespace std::chrono_literals;

// video_only.mp4 is 320x240, 50 pictures; the tasks scale it to half size.
constexpr int kW = 160;
constexpr int kH = 120;
constexpr std::size_t kFrameBytes = static_cast<std::size_t>(kW) * kH * 3;
constexpr const char* kEncode = "-s 160x120 -c:v mpeg4 -q:v 2";

struct TRgb {
  int r, g, b;
};
// Far from the test pattern in the corner that is painted (about 102,70,3).
constexpr TRgb kPaint{20, 200, 230};

// Every picture of a file as packed RGB at the output size (ffmpeg as a black box).
std::string DecodeRgb(const std::string& path) {
  return test::Capture("ffmpeg -nostdin -v error -i '" + path + "' -s 160x120 -f rawvideo -pix_fmt rgb24 -");
}

std::array<double, 3> Mean(const std::string& rgb, int frame, int x, int y, int w, int h) {
  std::array<double, 3> sum{};
  const std::size_t base = static_cast<std::size_t>(frame) * kFrameBytes;
  for (int j = y; j < y + h; ++j)
    for (int i = x; i < x + w; ++i)
      for (int c = 0; c < 3; ++c)
        sum[static_cast<std::size_t>(c)] +=
            static_cast<unsigned char>(rgb[base + (static_cast<std::size_t>(j) * kW + static_cast<std::size_t>(i)) * 3 +
                                           static_cast<std::size_t>(c)]);
  for (double& v : sum) v /= w * h;
  return sum;
}

double Distance(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  double d = 0;
  for (std::size_t c = 0; c < 3; ++c) d = std::max(d, std::abs(a[c] - b[c]));
  return d;
}

const std::array<double, 3> kPaintMean{kPaint.r, kPaint.g, kPaint.b};

// Fills the top-left w x h pixels of a 24-bit bitmap (bytes B, G, R).
void PaintCorner(TBitmap& bitmap, int w, int h) {
  for (int y = 0; y < h; ++y) {
    std::uint8_t* row = bitmap.ScanLine(y);
    for (int x = 0; x < w; ++x) {
      row[x * 3 + 0] = static_cast<std::uint8_t>(kPaint.b);
      row[x * 3 + 1] = static_cast<std::uint8_t>(kPaint.g);
      row[x * 3 + 2] = static_cast<std::uint8_t>(kPaint.r);
    }
  }
}

class EncoderPicturesTest : public test::EncoderTest {
 protected:
  const Seq kOneFinished{{0, true, false}, {-1, true, false}};
};

struct THookCase {
  const char* name;
  bool input;       // the input hook (before scaling) instead of the output hook
  bool update;      // the handler leaves Update true
  int bitmapWidth;  // the picture size the hook sees
  bool painted;     // the paint is expected in the file
};

TEST_F(EncoderPicturesTest, VideoHooksPaintIntoTheEncodedPictures) {
  const std::string plain = DecodeRgb(MediaFile("video_only.mp4"));
  ASSERT_EQ(plain.size(), 50 * kFrameBytes);
  // The corner 48x32 is painted; (4,4,40,24) lies well inside it, (64,48,96,72) well outside.
  ASSERT_GT(Distance(Mean(plain, 0, 4, 4, 40, 24), kPaintMean), 60);

  const THookCase cases[] = {
      {"output hook", false, true, kW, true},
      {"input hook", true, true, 320, true},
      {"output hook without update", false, false, kW, false},
  };
  for (const THookCase& c : cases) {
    SCOPED_TRACE(c.name);
    TFFEncoder e;
    events.terms.clear();
    events.Attach(e);
    std::vector<int> frames;
    std::vector<std::string> faults;
    const auto hook = [&](TFFEncoder&, THookInfo& info) {
      frames.push_back(info.FrameNumber);
      if (MainThread::IsMainThread()) faults.push_back("on the main thread");
      if (info.TaskIndex != 0) faults.push_back("task " + std::to_string(info.TaskIndex));
      if (info.Bitmap->Width() != c.bitmapWidth) faults.push_back("width " + std::to_string(info.Bitmap->Width()));
      if (!info.Update || info.StopHook) faults.push_back("engine values not handed over");
      // The input picture is twice the output size: the same corner after scaling.
      const int scale = c.bitmapWidth / kW;
      PaintCorner(*info.Bitmap, 48 * scale, 32 * scale);
      info.Update = c.update;
    };
    if (c.input)
      e.SetOnVideoInputHook(hook);
    else
      e.SetOnVideoOutputHook(hook);
    ASSERT_EQ(e.AddTask(MediaFile("video_only.mp4")), 0) << e.LastErrMsg();
    // The string form takes the hook switch from the option text.
    const std::string switchText = c.input ? "-VideoInputHook " : "-VideoOutputHook ";
    const std::string out = dir / "hooked.mkv";
    ASSERT_EQ(e.SetOutput(0, out, switchText + kEncode), 0) << e.LastErrMsg();
    e.Start(1);
    ASSERT_TRUE(events.PumpUntilEnded());
    EXPECT_EQ(Sequence(), kOneFinished);
    ASSERT_EQ(frames.size(), 50u);
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i], static_cast<int>(i) + 1);
    EXPECT_TRUE(faults.empty()) << faults.front();

    const std::string got = DecodeRgb(out);
    ASSERT_EQ(got.size(), 50 * kFrameBytes);
    for (int f : {0, 25, 49}) {
      SCOPED_TRACE(f);
      const auto corner = Mean(got, f, 4, 4, 40, 24);
      if (c.painted)
        EXPECT_LT(Distance(corner, kPaintMean), 12);
      else
        EXPECT_LT(Distance(corner, Mean(plain, f, 4, 4, 40, 24)), 8);
      // The rest of the picture is the source's.
      EXPECT_LT(Distance(Mean(got, f, 64, 48, 96, 72), Mean(plain, f, 64, 48, 96, 72)), 6);
      EXPECT_LT(Distance(Mean(got, f, 112, 4, 44, 24), Mean(plain, f, 112, 4, 44, 24)), 6);
    }
  }
}

struct TPreview {
  int task, frame, width, height;
  bool onMain;
  TRgb corner;  // pixel (2,2)
};

// Records the preview bitmaps of a run.
void RecordPreviews(TFFEncoder& e, std::vector<TPreview>& previews) {
  e.SetOnPreviewBitmap([&previews](TFFEncoder&, const TPreviewInfo& info) {
    const std::uint8_t* px = info.Bitmap->ScanLine(2) + 2 * 3;
    previews.push_back({info.TaskIndex, info.FrameNumber, info.Bitmap->Width(), info.Bitmap->Height(),
                        MainThread::IsMainThread(), TRgb{px[2], px[1], px[0]}});
  });
}

TEST_F(EncoderPicturesTest, PreviewBitmapsComeOnTheMainThreadAtTheInterval) {
  // A very long interval: only the first picture is previewed. It is the
  // picture as encoded, so the output hook's paint is in it.
  {
    TFFEncoder e;
    events.Attach(e);
    std::vector<TPreview> previews;
    RecordPreviews(e, previews);
    e.SetOnVideoOutputHook([](TFFEncoder&, THookInfo& info) { PaintCorner(*info.Bitmap, 48, 32); });
    e.SetPreviewBitmap(true);
    ASSERT_EQ(e.AddTask(MediaFile("video_only.mp4")), 0) << e.LastErrMsg();
    e.FFmpegs(0).PreviewInterval = 3600LL * 1000000;
    ASSERT_EQ(e.SetOutput(0, dir / "once.mkv", std::string("-VideoOutputHook ") + kEncode), 0) << e.LastErrMsg();
    e.Start(1);
    ASSERT_TRUE(events.PumpUntilEnded());
    EXPECT_EQ(Sequence(), kOneFinished);
    ASSERT_EQ(previews.size(), 1u);
    const TPreview& p = previews[0];
    EXPECT_EQ(p.task, 0);
    EXPECT_EQ(p.frame, 1);
    EXPECT_EQ(p.width, kW);
    EXPECT_EQ(p.height, kH);
    EXPECT_TRUE(p.onMain);
    // Converted back from the encoder's picture: close, not exact.
    EXPECT_NEAR(p.corner.r, kPaint.r, 6);
    EXPECT_NEAR(p.corner.g, kPaint.g, 6);
    EXPECT_NEAR(p.corner.b, kPaint.b, 6);
  }
  // 0.2 s between previews of a job paced at real time: never more than the
  // run's own length allows, and the last picture comes later than that.
  {
    TFFEncoder e;
    events.terms.clear();
    events.Attach(e);
    std::vector<TPreview> previews;
    RecordPreviews(e, previews);
    e.SetPreviewBitmap(true);
    ASSERT_EQ(e.AddTask(MediaFile("video_only.mp4"), "-re"), 0) << e.LastErrMsg();
    constexpr std::int64_t kInterval = 200000;
    e.FFmpegs(0).PreviewInterval = kInterval;
    ASSERT_EQ(e.SetOutput(0, dir / "paced.mkv", kEncode), 0) << e.LastErrMsg();
    const auto started = std::chrono::steady_clock::now();
    e.Start(1);
    ASSERT_TRUE(events.PumpUntilEnded());
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(Sequence(), kOneFinished);
    ASSERT_GE(previews.size(), 2u);
    EXPECT_LE(static_cast<std::int64_t>(previews.size()), elapsed / kInterval + 1);
    EXPECT_EQ(previews[0].frame, 1);
    for (std::size_t i = 0; i < previews.size(); ++i) {
      SCOPED_TRACE(i);
      if (i > 0) {
        EXPECT_GT(previews[i].frame, previews[i - 1].frame);
      }
      EXPECT_EQ(previews[i].width, kW);
      EXPECT_EQ(previews[i].height, kH);
      EXPECT_TRUE(previews[i].onMain);
    }
  }
}

// A preview window that the user closes after a few pictures.
class TClosingPreviewer : public TPreviewer {
 public:
  struct TCounts {
    std::atomic<int> made{0}, paints{0}, freed{0};
    std::vector<std::pair<int, int>> sizes;
  };
  TClosingPreviewer(TCounts& counts, int openFor) : FCounts(counts), FOpenFor(openFor) { ++FCounts.made; }
  ~TClosingPreviewer() override { ++FCounts.freed; }
  bool PaintFrame(const TBitmap& ABitmap, int, std::int64_t) override {
    FCounts.sizes.emplace_back(ABitmap.Width(), ABitmap.Height());
    return ++FCounts.paints < FOpenFor;
  }

 private:
  TCounts& FCounts;
  int FOpenFor;
};

TEST_F(EncoderPicturesTest, AClosedPreviewWindowGetsNoMorePicturesAndTheJobGoesOn) {
  TFFEncoder e;
  events.Attach(e);
  TClosingPreviewer::TCounts counts;
  e.SetPreviewerFactory([&counts] { return std::make_unique<TClosingPreviewer>(counts, 3); });
  e.SetPreview(true);
  ASSERT_EQ(e.AddTask(MediaFile("video_only.mp4")), 0) << e.LastErrMsg();
  e.FFmpegs(0).PreviewInterval = 0;  // every picture while the window is open
  const std::string out = dir / "previewed.mkv";
  ASSERT_EQ(e.SetOutput(0, out, kEncode), 0) << e.LastErrMsg();
  e.Start(1);
  ASSERT_TRUE(events.PumpUntilEnded());
  EXPECT_EQ(Sequence(), kOneFinished);
  EXPECT_EQ(counts.made, 1);
  EXPECT_EQ(counts.paints, 3);
  EXPECT_EQ(counts.freed, 1);
  EXPECT_EQ(counts.sizes, (std::vector<std::pair<int, int>>(3, {kW, kH})));
  EXPECT_EQ(e.FFmpegs(0).PostHooks() & phPreview, 0u);
  EXPECT_EQ(DecodeRgb(out).size(), 50 * kFrameBytes);
}

// A window that takes its time to paint and reads its own state afterwards,
// so that freeing it in mid-paint shows up in the sanitizer build.
class TSlowPreviewer : public TPreviewer {
 public:
  explicit TSlowPreviewer(TClosingPreviewer::TCounts& counts) : FCounts(counts) { ++FCounts.made; }
  ~TSlowPreviewer() override { ++FCounts.freed; }
  bool PaintFrame(const TBitmap& ABitmap, int, std::int64_t) override {
    std::this_thread::sleep_for(2ms);
    FLastWidth = ABitmap.Width();
    ++FCounts.paints;
    return FLastWidth == kW;
  }

 private:
  TClosingPreviewer::TCounts& FCounts;
  int FLastWidth = 0;
};

TEST_F(EncoderPicturesTest, SwitchingThePreviewOffWhileAPictureIsPaintedIsSafe) {
  TFFEncoder e;
  events.Attach(e);
  TClosingPreviewer::TCounts counts;
  e.SetPreviewerFactory([&counts] { return std::make_unique<TSlowPreviewer>(counts); });
  e.SetPreview(true);
  ASSERT_EQ(e.AddTask(MediaFile("video_only.mp4"), "-re"), 0) << e.LastErrMsg();
  e.FFmpegs(0).PreviewInterval = 0;
  const std::string out = dir / "toggled.mkv";
  ASSERT_EQ(e.SetOutput(0, out, kEncode), 0) << e.LastErrMsg();
  e.Start(1);
  bool on = true;
  ASSERT_TRUE(events.PumpUntil([&] {
    on = !on;
    e.SetPreview(on);
    std::this_thread::sleep_for(1ms);
    return events.Ended();
  }));
  EXPECT_EQ(Sequence(), kOneFinished);
  EXPECT_GT(counts.paints, 0);
  e.ClearTasks();
  EXPECT_EQ(counts.made, counts.freed);
  EXPECT_EQ(DecodeRgb(out).size(), 50 * kFrameBytes);
}

// A window that holds the worker in its first paint until let go.
class TGatePreviewer : public TPreviewer {
 public:
  struct TGate {
    std::atomic<int> made{0}, paints{0};
    std::atomic<bool> inPaint{false}, letGo{false};
  };
  explicit TGatePreviewer(TGate& gate) : FGate(gate) { ++FGate.made; }
  bool PaintFrame(const TBitmap&, int, std::int64_t) override {
    ++FGate.paints;
    FGate.inPaint = true;
    while (!FGate.letGo) std::this_thread::sleep_for(1ms);
    return true;
  }

 private:
  TGate& FGate;
};

TEST_F(EncoderPicturesTest, ThePreviewSwitchedOffDuringAPaintStaysOff) {
  TFFEncoder e;
  events.Attach(e);
  TGatePreviewer::TGate gate;
  e.SetPreviewerFactory([&gate] { return std::make_unique<TGatePreviewer>(gate); });
  e.SetPreview(true);
  ASSERT_EQ(e.AddTask(MediaFile("video_only.mp4")), 0) << e.LastErrMsg();
  e.FFmpegs(0).PreviewInterval = 0;
  ASSERT_EQ(e.SetOutput(0, dir / "off.mkv", kEncode), 0) << e.LastErrMsg();
  e.Start(1);
  ASSERT_TRUE(events.PumpUntil([&] { return gate.inPaint.load(); }));
  e.SetPreview(false);
  gate.letGo = true;
  ASSERT_TRUE(events.PumpUntilEnded());
  EXPECT_EQ(Sequence(), kOneFinished);
  EXPECT_EQ(gate.made, 1);
  EXPECT_EQ(gate.paints, 1);
  EXPECT_EQ(e.FFmpegs(0).PostHooks() & phPreview, 0u);
  EXPECT_EQ(DecodeRgb(dir / "off.mkv").size(), 50 * kFrameBytes);
}

}  // namespace
}  // namespace qv
