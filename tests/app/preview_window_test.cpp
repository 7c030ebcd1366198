// The live preview window: bitmap layouts to the picture shown, pictures
// handed over from another thread (coalesced, never a backlog), dragging,
// closing and destruction from any thread, and real encodes through the
// encoder with the window's previewer.
#include <QApplication>
#include <QPointer>
#include <QScreen>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "GuiTestSupport.h"
#include "TestSupport.h"
#include "encoder/FFEncode.h"
#include "engine/FFUtils.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::PreviewWindows;
using test::WaitFor;

// The colour of pixel (x, y) as the bitmap's layout defines it (24-bit: B,G,R bytes).
QRgb Bgr24At(const TBitmap& b, int x, int y) {
  const std::uint8_t* p = b.ScanLine(y) + 3 * x;
  return qRgb(p[2], p[1], p[0]);
}

// A 24-bit bitmap of one colour.
TBitmap Solid(int w, int h, QRgb colour) {
  TBitmap b;
  b.SetSize(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = b.ScanLine(y) + 3 * x;
      p[0] = static_cast<std::uint8_t>(qBlue(colour));
      p[1] = static_cast<std::uint8_t>(qGreen(colour));
      p[2] = static_cast<std::uint8_t>(qRed(colour));
    }
  return b;
}

// Counts what a window shows from the moment it exists.
struct TShownLog {
  std::vector<int> frames;
  QMetaObject::Connection connection;
  void Watch(TPreviewWindow* w) {
    connection = QObject::connect(w, &TPreviewWindow::PictureShown, [this](int frame) { frames.push_back(frame); });
  }
  ~TShownLog() { QObject::disconnect(connection); }
};

class PreviewWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { test::App("preview_window_test"); }
  void TearDown() override {
    // Nothing may outlive a test.
    EXPECT_TRUE(WaitFor([] { return PreviewWindows().isEmpty(); }, 5000));
  }
};

TEST_F(PreviewWindowTest, EveryBitmapLayoutGivesTheSameColours) {
  // Pure colours survive every depth exactly; three pixels leave row padding
  // in all but the 32-bit layout.
  const QRgb colours[] = {qRgb(255, 0, 0), qRgb(0, 255, 0), qRgb(0, 0, 255), qRgb(255, 255, 0), qRgb(255, 255, 255),
                          qRgb(0, 0, 0)};
  const auto bits = [](QRgb c, int r, int g, int b, int rShift, int gShift, int bShift) {
    return (qRed(c) ? r : 0) << rShift | (qGreen(c) ? g : 0) << gShift | (qBlue(c) ? b : 0) << bShift;
  };
  const struct {
    TBMPPixelFormat format;
    const char* name;
  } formats[] = {{TBMPPixelFormat::pf8bit, "8"},
                 {TBMPPixelFormat::pf15bit, "15"},
                 {TBMPPixelFormat::pf16bit, "16"},
                 {TBMPPixelFormat::pf24bit, "24"},
                 {TBMPPixelFormat::pf32bit, "32"}};
  for (const auto& f : formats) {
    SCOPED_TRACE(f.name);
    TBitmap b;
    b.SetPixelFormat(f.format);
    b.SetSize(3, 2);
    for (int i = 0; i < 6; ++i) {
      std::uint8_t* p = b.ScanLine(i / 3);
      const int x = i % 3;
      const QRgb c = colours[i];
      switch (f.format) {
        case TBMPPixelFormat::pf8bit: p[x] = static_cast<std::uint8_t>(bits(c, 7, 7, 3, 0, 3, 6)); break;
        case TBMPPixelFormat::pf15bit: {
          const int v = bits(c, 31, 31, 31, 10, 5, 0);
          p[2 * x] = static_cast<std::uint8_t>(v);
          p[2 * x + 1] = static_cast<std::uint8_t>(v >> 8);
          break;
        }
        case TBMPPixelFormat::pf16bit: {
          const int v = bits(c, 31, 63, 31, 11, 5, 0);
          p[2 * x] = static_cast<std::uint8_t>(v);
          p[2 * x + 1] = static_cast<std::uint8_t>(v >> 8);
          break;
        }
        case TBMPPixelFormat::pf24bit:
          p[3 * x] = static_cast<std::uint8_t>(qBlue(c));
          p[3 * x + 1] = static_cast<std::uint8_t>(qGreen(c));
          p[3 * x + 2] = static_cast<std::uint8_t>(qRed(c));
          break;
        default:  // the fourth byte is whatever the converter left there
          p[4 * x] = static_cast<std::uint8_t>(qBlue(c));
          p[4 * x + 1] = static_cast<std::uint8_t>(qGreen(c));
          p[4 * x + 2] = static_cast<std::uint8_t>(qRed(c));
          p[4 * x + 3] = 0;
          break;
      }
    }
    const QImage image = BitmapImage(b);
    ASSERT_EQ(image.size(), QSize(3, 2));
    for (int i = 0; i < 6; ++i)
      EXPECT_EQ(image.pixel(i % 3, i / 3), colours[i]) << "pixel " << i << ": " << std::hex << image.pixel(i % 3, i / 3);
  }
  EXPECT_TRUE(BitmapImage(TBitmap()).isNull());
}

TEST_F(PreviewWindowTest, PicturesFromAWorkerAreCoalescedAndShownOnTheMainThread) {
  auto previewer = std::make_unique<TQtPreviewer>();
  // Fifty pictures while the main thread serves nothing: one paint waits, and
  // it shows the last of them.
  std::thread worker([&] {
    for (int i = 0; i < 50; ++i)
      EXPECT_TRUE(previewer->PaintFrame(Solid(64, 48, qRgb(4 * i, 100, 200)), i, i * 40000));
  });
  worker.join();
  EXPECT_TRUE(PreviewWindows().isEmpty());  // nothing touched a widget on the worker
  ASSERT_TRUE(WaitFor([] { return !PreviewWindows().isEmpty(); }, 5000));
  TPreviewWindow* window = PreviewWindows()[0];
  TShownLog shown;
  shown.Watch(window);
  ASSERT_TRUE(test::ServePostedEvents());
  EXPECT_TRUE(shown.frames.empty()) << "a backlog of " << shown.frames.size();
  EXPECT_EQ(window->PicturesShown(), 1);
  EXPECT_EQ(window->FrameNumber(), 49);
  EXPECT_EQ(window->windowTitle(), "00:00:01.960");
  EXPECT_EQ(window->grab().toImage().pixel(10, 10), qRgb(196, 100, 200));

  EXPECT_TRUE(window->isVisible());
  // A window of its own that other windows may cover: never kept on top.
  EXPECT_EQ(window->windowType(), Qt::Window);
  EXPECT_FALSE(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_FALSE(window->windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
  EXPECT_FALSE(window->windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
  EXPECT_EQ(window->size(), QSize(64, 48));
  // First shown in the middle of the screen.
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_LE((window->geometry().center() - screen.center()).manhattanLength(), 2);

  // A picture without a time, at another size.
  std::thread([&] { previewer->PaintFrame(Solid(32, 16, qRgb(0, 0, 0)), 50, kNoPts); }).join();
  ASSERT_TRUE(WaitFor([&] { return shown.frames.size() == 1; }, 5000));
  EXPECT_EQ(window->windowTitle(), "N/A");
  EXPECT_EQ(window->size(), QSize(32, 16));

  // Dropped on a worker: the window goes on the main thread.
  QPointer<TPreviewWindow> watched(window);
  std::thread([&] { previewer.reset(); }).join();
  EXPECT_FALSE(watched.isNull());
  EXPECT_TRUE(WaitFor([&] { return watched.isNull(); }, 5000));
}

// Where a preview opens: within the screen, at most half of it each way, the
// picture's shape kept, and off the merge window when there is room.
TEST(PreviewGeometryTest, BesideTheMergeWindowWithinTheScreen) {
  const struct {
    const char* name;
    QRect screen, avoid;
    QSize picture;
    bool beside;  // expected off the merge window
  } cases[] = {
      {"full HD on a laptop screen", {0, 0, 1600, 1000}, {401, 245, 797, 509}, {1920, 1080}, true},
      {"portrait phone picture", {0, 0, 1600, 1000}, {401, 245, 797, 509}, {1080, 1920}, true},
      {"small picture stays as it is", {0, 0, 1920, 1080}, {0, 0, 797, 509}, {320, 240}, true},
      {"screen filled by the window", {0, 0, 800, 600}, {0, 30, 797, 509}, {1920, 1080}, false},
      {"nothing to avoid", {0, 0, 1600, 1000}, {}, {1920, 1080}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QRect g = PreviewGeometry(c.screen, c.avoid, c.picture);
    EXPECT_TRUE(c.screen.contains(g)) << g.x() << "," << g.y() << " " << g.width() << "x" << g.height();
    EXPECT_LE(g.width(), std::max(c.screen.width() / 2, 1));
    EXPECT_LE(g.height(), std::max(c.screen.height() / 2, 1));
    EXPECT_LE(g.width(), c.picture.width());
    EXPECT_NEAR(static_cast<double>(g.width()) / g.height(),
                static_cast<double>(c.picture.width()) / c.picture.height(), 0.02);
    if (c.beside) {
      EXPECT_FALSE(g.intersects(c.avoid));
    }
  }
}

// The first picture opens beside the window that asked for previews, not
// over it, also when a larger window is open elsewhere.
TEST_F(PreviewWindowTest, OpensBesideTheWindowThatAskedForIt) {
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  QWidget merge, other;
  merge.setProperty(kPreviewAvoidProperty, true);
  merge.setGeometry(screen.left() + 10, screen.top() + 10, screen.width() / 2, screen.height() / 2);
  other.setGeometry(screen.right() - screen.width() / 3, screen.bottom() - screen.height() / 3, screen.width() * 3 / 4,
                    screen.height() * 3 / 4);
  merge.show();
  other.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&merge));
  TQtPreviewer previewer;
  previewer.PaintFrame(Solid(160, 90, qRgb(1, 2, 3)), 0, 0);  // main thread: shown at once
  ASSERT_EQ(PreviewWindows().size(), 1);
  const QRect g = PreviewWindows()[0]->frameGeometry();
  EXPECT_TRUE(screen.contains(g)) << g.x() << "," << g.y() << " " << g.width() << "x" << g.height();
  EXPECT_FALSE(g.intersects(merge.frameGeometry())) << g.x() << "," << g.y() << " " << g.width() << "x" << g.height();
}

// A large picture opens small enough for the screen; a resized window shows
// the whole picture, scaled, with bars where the shapes differ.
TEST_F(PreviewWindowTest, LargePicturesFitTheScreenAndFollowTheWindowsSize) {
  TQtPreviewer previewer;
  previewer.PaintFrame(Solid(1920, 1080, qRgb(200, 40, 40)), 0, 0);  // main thread: shown at once
  ASSERT_EQ(PreviewWindows().size(), 1);
  TPreviewWindow* window = PreviewWindows()[0];
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_LE(window->width(), screen.width() / 2);
  EXPECT_LE(window->height(), screen.height() / 2);
  EXPECT_TRUE(screen.contains(window->geometry()));
  EXPECT_NEAR(static_cast<double>(window->width()) / window->height(), 16.0 / 9.0, 0.02);

  window->resize(300, 300);
  const QImage shot = window->grab().toImage();
  ASSERT_EQ(shot.size(), QSize(300, 300));
  EXPECT_EQ(shot.pixel(150, 150), qRgb(200, 40, 40));  // the picture, scaled into the middle
  EXPECT_EQ(shot.pixel(2, 150), qRgb(200, 40, 40));    // from edge to edge across
  EXPECT_EQ(shot.pixel(150, 5), qRgb(0, 0, 0));        // a bar above it
  EXPECT_EQ(shot.pixel(150, 294), qRgb(0, 0, 0));      // and below
}

TEST_F(PreviewWindowTest, DraggingThePictureMovesTheWindow) {
  TQtPreviewer previewer;
  previewer.PaintFrame(Solid(80, 60, qRgb(10, 20, 30)), 0, 0);  // on the main thread: shown at once
  ASSERT_EQ(PreviewWindows().size(), 1);
  TPreviewWindow* window = PreviewWindows()[0];
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  const QPoint start = window->pos();
  const QPoint local(20, 15), global = window->mapToGlobal(local);
  const auto send = [&](QEvent::Type type, QPoint moved, Qt::MouseButton button, Qt::MouseButtons buttons) {
    QMouseEvent e(type, QPointF(local + moved), QPointF(local + moved), QPointF(global + moved), button, buttons,
                  Qt::NoModifier);
    QApplication::sendEvent(window, &e);
  };
  send(QEvent::MouseButtonPress, {}, Qt::LeftButton, Qt::LeftButton);
  send(QEvent::MouseMove, QPoint(30, 20), Qt::NoButton, Qt::LeftButton);
  send(QEvent::MouseMove, QPoint(-45, 25), Qt::NoButton, Qt::LeftButton);
  send(QEvent::MouseButtonRelease, QPoint(-45, 25), Qt::LeftButton, Qt::NoButton);
  EXPECT_EQ(window->pos(), start + QPoint(-45, 25));
  // A move without the button held does nothing.
  send(QEvent::MouseMove, QPoint(100, 100), Qt::NoButton, Qt::NoButton);
  EXPECT_EQ(window->pos(), start + QPoint(-45, 25));
}

TEST_F(PreviewWindowTest, ClosingTheWindowEndsThePreviewAndAWaitingPaint) {
  TQtPreviewer previewer;
  ASSERT_TRUE(previewer.PaintFrame(Solid(40, 30, qRgb(1, 2, 3)), 0, 0));
  TPreviewWindow* window = PreviewWindows().value(0);
  ASSERT_NE(window, nullptr);
  TShownLog shown;
  shown.Watch(window);
  // A picture queued from a worker, then the user closes the window.
  std::thread([&] { EXPECT_TRUE(previewer.PaintFrame(Solid(40, 30, qRgb(9, 9, 9)), 1, 40000)); }).join();
  EXPECT_TRUE(window->close());
  EXPECT_TRUE(window->isHidden());
  std::thread([&] { EXPECT_FALSE(previewer.PaintFrame(Solid(40, 30, qRgb(9, 9, 9)), 2, 80000)); }).join();
  ASSERT_TRUE(test::ServePostedEvents());
  EXPECT_TRUE(shown.frames.empty());
  EXPECT_TRUE(window->isHidden());

  // Dropped on the main thread while its paint waits: no window appears.
  auto other = std::make_unique<TQtPreviewer>();
  std::thread([&] { other->PaintFrame(Solid(40, 30, qRgb(9, 9, 9)), 0, 0); }).join();
  other.reset();
  ASSERT_TRUE(test::ServePostedEvents());
  EXPECT_EQ(PreviewWindows().size(), 1);
}

// --- Real encodes ---

// Keeps every picture the engine hands over, then passes it on.
struct TPaintRecord {
  std::mutex lock;  // guards everything below
  std::map<int, TBitmap> bitmaps;
  std::map<int, std::int64_t> pts;
  std::vector<bool> results;
  // When set, the engine waits in the first picture until Release: the job
  // cannot end while the test acts on its window.
  bool holdFirst = false;
  bool released = false;
  std::condition_variable changed;
  void Release() {
    std::lock_guard g(lock);
    released = true;
    changed.notify_all();
  }
};

class TRecordingPreviewer : public TPreviewer {
 public:
  explicit TRecordingPreviewer(std::shared_ptr<TPaintRecord> record)
      : FRecord(std::move(record)), FInner(TQtPreviewer::Create()) {}
  bool PaintFrame(const TBitmap& ABitmap, int AFrameNumber, std::int64_t APTS) override {
    const bool result = FInner->PaintFrame(ABitmap, AFrameNumber, APTS);
    std::unique_lock g(FRecord->lock);
    FRecord->bitmaps[AFrameNumber] = ABitmap;
    FRecord->pts[AFrameNumber] = APTS;
    FRecord->results.push_back(result);
    if (FRecord->holdFirst) FRecord->changed.wait(g, [&] { return FRecord->released; });
    return result;
  }

 private:
  std::shared_ptr<TPaintRecord> FRecord;
  std::unique_ptr<TPreviewer> FInner;
};

class PreviewJobTest : public PreviewWindowTest {
 protected:
  void SetUp() override {
    PreviewWindowTest::SetUp();
    ASSERT_TRUE(test::LoadSystemLibraries());
    dir = test::MakeTempDir("preview");
    encoder.SetOnTerminate([this](TFFEncoder&, const TTerminateInfo& info) {
      if (info.TaskIndex >= 0) task = info;
      ended = ended || info.TaskIndex < 0;
    });
    encoder.SetPreviewerFactory([r = record] { return std::make_unique<TRecordingPreviewer>(r); });
    encoder.SetPreview(true);
  }
  void TearDown() override {
    record->Release();
    encoder.Stop(true);
    PreviewWindowTest::TearDown();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // A two-second clip read at its own pace, encoded to output.
  void StartPacedEncode() {
    ASSERT_EQ(encoder.AddTask(test::MediaFile("video_only.mp4"), "-re"), 0) << encoder.LastErrMsg();
    ASSERT_EQ(encoder.SetOutput(0, output, "-c:v mpeg4 -q:v 5"), 0) << encoder.LastErrMsg();
    encoder.FFmpegs(0).PreviewInterval = 100000;
    started = std::chrono::steady_clock::now();
    encoder.Start(1);
  }
  // Starts the paced encode into out.mkv; the preview window once it shows a
  // picture, null when none came.
  TPreviewWindow* StartAndWaitForTheWindow() {
    output = (dir / "out.mkv").string();
    StartPacedEncode();
    if (HasFatalFailure()) return nullptr;
    if (!WaitFor([] { return !PreviewWindows().isEmpty() && PreviewWindows()[0]->PicturesShown() > 0; }, 30000))
      return nullptr;
    return PreviewWindows()[0];
  }
  double WallSeconds() const {
    return std::chrono::duration<double>(finished - started).count();
  }
  bool WaitForEnd() {
    const bool done = WaitFor([&] { return ended; }, 60000);
    finished = std::chrono::steady_clock::now();
    return done;
  }
  std::vector<bool> Results() {
    std::lock_guard g(record->lock);
    return record->results;
  }
  std::string OutputFrames() {
    return test::Capture("ffprobe -v error -count_frames -show_entries stream=codec_name,width,height,nb_read_frames "
                          "-of csv=p=0 '" + output + "'");
  }

  TFFEncoder encoder;
  std::shared_ptr<TPaintRecord> record = std::make_shared<TPaintRecord>();
  fs::path dir;
  std::string output = (fs::temp_directory_path() / "unused").string();
  TTerminateInfo task;
  bool ended = false;
  std::chrono::steady_clock::time_point started, finished;
};

TEST_F(PreviewJobTest, ShowsTheEncodedPicturesAtMostTenTimesASecond) {
  TPreviewWindow* window = StartAndWaitForTheWindow();
  ASSERT_NE(window, nullptr);
  TShownLog shown;
  shown.Watch(window);
  const std::size_t shownBefore = static_cast<std::size_t>(window->PicturesShown());
  EXPECT_TRUE(window->isVisible());
  EXPECT_FALSE(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_EQ(window->size(), QSize(320, 240));
  {
    // What the window shows is the picture the engine handed over for that
    // frame, captioned with its time.
    std::lock_guard g(record->lock);
    ASSERT_EQ(record->bitmaps.count(window->FrameNumber()), 1u);
    const TBitmap& bitmap = record->bitmaps[window->FrameNumber()];
    EXPECT_EQ(window->windowTitle().toStdString(), TimeText(record->pts[window->FrameNumber()]));
    EXPECT_NE(window->windowTitle(), "N/A");
    const QImage grabbed = window->grab().toImage();
    ASSERT_EQ(grabbed.size(), QSize(bitmap.Width(), bitmap.Height()));
    int wrong = 0;
    for (int y = 0; y < bitmap.Height(); ++y)
      for (int x = 0; x < bitmap.Width(); ++x) wrong += (grabbed.pixel(x, y) & 0xFFFFFF) != (Bgr24At(bitmap, x, y) & 0xFFFFFF);
    EXPECT_EQ(wrong, 0);
    EXPECT_TRUE(grabbed.save(QString(QV_SCREENSHOT_DIR) + "/preview_window.png"));
  }
  QPointer<TPreviewWindow> watched(window);
  ASSERT_TRUE(WaitForEnd());
  EXPECT_TRUE(task.Finished) << task.ExceptionMsg;
  EXPECT_FALSE(task.Exception);
  // The job's end drops the previewer; its window goes with it.
  EXPECT_TRUE(WaitFor([&] { return watched.isNull(); }, 5000));

  const std::vector<bool> results = Results();
  RecordProperty("pictures_offered", static_cast<int>(results.size()));
  RecordProperty("pictures_shown", static_cast<int>(shownBefore + shown.frames.size()));
  RecordProperty("wall_ms", static_cast<int>(WallSeconds() * 1000));
  const std::size_t bound = static_cast<std::size_t>(WallSeconds() * 10) + 1;
  EXPECT_LE(results.size(), bound) << WallSeconds() << " s";
  // Read at its own pace, the clip lasts two seconds: the preview repeats.
  EXPECT_GE(results.size(), 2u);
  EXPECT_LE(shownBefore + shown.frames.size(), results.size());  // the window adds no pictures
  for (bool r : results) EXPECT_TRUE(r);
  EXPECT_EQ(OutputFrames(), "mpeg4,320,240,50\n");
}

TEST_F(PreviewJobTest, ClosingThePreviewLeavesTheJobRunningToItsEnd) {
  record->holdFirst = true;
  TPreviewWindow* window = StartAndWaitForTheWindow();
  ASSERT_NE(window, nullptr);
  TShownLog shown;
  shown.Watch(window);
  QPointer<TPreviewWindow> watched(window);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(window->close());
  const std::size_t before = Results().size();
  EXPECT_EQ(before, 1u);
  record->Release();

  ASSERT_TRUE(WaitForEnd());
  EXPECT_TRUE(shown.frames.empty()) << shown.frames.size() << " shown after the close";
  EXPECT_TRUE(WaitFor([&] { return watched.isNull(); }, 5000));  // dropped at the first refused picture
  const std::vector<bool> results = Results();
  // Every picture before the close was taken; the first one after it was
  // refused, and the engine offered none after that.
  ASSERT_GT(results.size(), before);
  EXPECT_FALSE(results.back());
  EXPECT_EQ(std::count(results.begin(), results.end(), false), 1);
  for (std::size_t i = 0; i < before; ++i) EXPECT_TRUE(results[i]) << i;
  EXPECT_TRUE(task.Finished) << task.ExceptionMsg;
  EXPECT_FALSE(task.Exception);
  EXPECT_EQ(OutputFrames(), "mpeg4,320,240,50\n");
}

}  // namespace
}  // namespace qv
