// The dispatchers: records handed to the handlers, values handed back to the
// engine, main-thread delivery from a worker, and the preview switches.
#include <thread>

#include "EncoderTestSupport.h"

namespace qv {
namespace {

using test::MediaFile;

// Reaches the dispatchers the way the tasks' engine events do.
class TProbeEncoder : public TFFEncoder {
 public:
  using TCustomEncoder::DoAudioHook;
  using TCustomEncoder::DoFrameInputHook;
  using TCustomEncoder::DoFrameOutputHook;
  using TCustomEncoder::DoPreviewBitmap;
  using TCustomEncoder::DoVideoInputHook;
  using TCustomEncoder::DoVideoOutputHook;
};

// Two tasks on the same file, so that the TaskIndex seen by a handler shows which task was passed.
class EncoderEventsTest : public test::EncoderTest {
 protected:
  void SetUp() override {
    test::EncoderTest::SetUp();
    ASSERT_EQ(e.AddTask(MediaFile("short_av.mkv")), 0);
    ASSERT_EQ(e.AddTask(MediaFile("short_av.mkv")), 1);
  }
  // The probe type makes the protected dispatchers callable, so each test drives them directly
  // without a run.
  TProbeEncoder e;
};

TEST_F(EncoderEventsTest, VideoHooksHandBackUpdateAndStopHook) {
  TBitmap bitmap;
  bitmap.SetSize(4, 2);
  std::vector<std::string> seen;
  // The factory returns a handler that logs the values it receives and then writes the opposite
  // Update and StopHook back.
  const auto handler = [&](const char* which) {
    return [&seen, which](TFFEncoder&, THookInfo& info) {
      seen.push_back(std::string(which) + " task=" + std::to_string(info.TaskIndex) +
                     " frame=" + std::to_string(info.FrameNumber) + " pts=" + std::to_string(info.PTS) +
                     " update=" + std::to_string(info.Update) + " stop=" + std::to_string(info.StopHook));
      // Writes into the bitmap the dispatcher passed, so the check after the call shows the
      // handler worked on the caller's bitmap.
      info.Bitmap->ScanLine(1)[0] = 0xAB;  // paint
      info.Update = false;
      info.StopHook = true;
    };
  };
  e.SetOnVideoInputHook(handler("in"));
  e.SetOnVideoOutputHook(handler("out"));
  bool update = true, stop = false;
  // The task index comes from the task passed, so FFmpegs(1) is reported as task=1.
  e.DoVideoOutputHook(e.FFmpegs(1), bitmap, 12, 480000, update, stop);
  EXPECT_FALSE(update);
  EXPECT_TRUE(stop);
  EXPECT_EQ(bitmap.ScanLine(1)[0], 0xAB);
  update = true;
  stop = false;
  e.DoVideoInputHook(e.FFmpegs(0), bitmap, 3, 120000, update, stop);
  // Each hook reaches only its own handler, and both saw the engine's update=1 stop=0 before
  // writing back.
  EXPECT_EQ(seen, (std::vector<std::string>{"out task=1 frame=12 pts=480000 update=1 stop=0",
                                            "in task=0 frame=3 pts=120000 update=1 stop=0"}));
  // Without a handler the engine's values stay as they are.
  e.SetOnVideoInputHook(nullptr);
  // Only update is reset, and with the handler removed it stays true.
  update = true;
  e.DoVideoInputHook(e.FFmpegs(0), bitmap, 4, 0, update, stop);
  EXPECT_TRUE(update);
}

TEST_F(EncoderEventsTest, FrameAndAudioHooksCarryTheirValues) {
  TPicture picture;
  std::uint8_t plane[16] = {};
  // A 16-byte plane with 4-byte lines, so index 5 is row 1, column 1.
  picture.data[0] = plane;
  picture.linesize[0] = 4;
  std::vector<TFrameHookInfo> frames;
  e.SetOnFrameOutputHook([&](TFFEncoder&, TFrameHookInfo& info) {
    frames.push_back(info);
    info.Picture->data[0][5] = 9;
  });
  e.DoFrameOutputHook(e.FFmpegs(1), picture, AV_PIX_FMT_YUV420P, 7, 64, 48, 280000);
  // No input frame handler is set, so this call adds nothing to frames.
  e.DoFrameInputHook(e.FFmpegs(1), picture, AV_PIX_FMT_YUV420P, 7, 64, 48, 280000);  // no handler
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].TaskIndex, 1);
  EXPECT_EQ(frames[0].FrameNumber, 7);
  // The record points at the caller's picture, and the write through it reaches plane.
  EXPECT_EQ(frames[0].Picture, &picture);
  EXPECT_EQ(frames[0].PixFmt, AV_PIX_FMT_YUV420P);
  EXPECT_EQ(frames[0].Width, 64);
  EXPECT_EQ(frames[0].Height, 48);
  EXPECT_EQ(frames[0].PTS, 280000);
  EXPECT_EQ(plane[5], 9);

  std::string audio;
  std::int16_t samples[4] = {1, 2, 3, 4};
  e.SetOnAudioHook([&](TFFEncoder&, int task, std::int64_t pts, std::uint8_t* sample, int size, int rate,
                       int channels, AVSampleFormat format) {
    audio = std::to_string(task) + " " + std::to_string(pts) + " " + std::to_string(size) + " " +
            std::to_string(rate) + " " + std::to_string(channels) + " " + std::to_string(format) + " " +
            std::to_string(reinterpret_cast<std::int16_t*>(sample)[3]);
  });
  // Four 16-bit samples make 8 bytes. The handler prints the last sample, 4.
  e.DoAudioHook(e.FFmpegs(0), 1000, reinterpret_cast<std::uint8_t*>(samples), 8, 44100, 2, AV_SAMPLE_FMT_S16);
  EXPECT_EQ(audio, "0 1000 8 44100 2 " + std::to_string(AV_SAMPLE_FMT_S16) + " 4");
}

TEST_F(EncoderEventsTest, PreviewFromAWorkerReachesTheMainThread) {
  TBitmap bitmap;
  bitmap.SetSize(2, 2);
  std::vector<std::string> seen;
  e.SetOnPreviewBitmap([&](TFFEncoder&, const TPreviewInfo& info) {
    seen.push_back(std::to_string(info.TaskIndex) + " " + std::to_string(info.FrameNumber) + " " +
                   std::to_string(info.PTS) + (info.Bitmap == &bitmap ? " bitmap" : " other") +
                   (MainThread::IsMainThread() ? " main" : " worker"));
  });
  std::atomic<bool> done{false};
  std::thread worker([&] {
    // The record says task 0, but the task passed is FFmpegs(1).
    e.DoPreviewBitmap(e.FFmpegs(1), TPreviewInfo{0, &bitmap, 25, 1000000});
    done = true;
  });
  // Runs main-thread events until the worker's call has returned, and the test requires this to
  // report success.
  const bool delivered = events.PumpUntil([&] { return done.load(); });
  worker.join();
  ASSERT_TRUE(delivered);
  // The handler ran on the main thread, with TaskIndex taken from the task (1) rather than from
  // the record.
  EXPECT_EQ(seen, (std::vector<std::string>{"1 25 1000000 bitmap main"}));
}

TEST_F(EncoderEventsTest, PreviewSwitchesReachEveryTask) {
  EXPECT_EQ(e.FFmpegs(0).PostHooks(), 0u);
  e.SetPreviewBitmap(true);
  e.SetPreview(true);
  // Each switch sets its own bit on every existing task.
  EXPECT_EQ(e.FFmpegs(0).PostHooks(), phBitmap | phPreview);
  EXPECT_EQ(e.FFmpegs(1).PostHooks(), phBitmap | phPreview);
  ASSERT_EQ(e.AddTask(MediaFile("short_av.mkv")), 2);
  // A task added later takes the encoder's current switches.
  EXPECT_EQ(e.FFmpegs(2).PostHooks(), phBitmap | phPreview);
  e.SetPreview(false);
  // Turning the preview off clears only its bit, and PreviewBitmap stays on.
  EXPECT_EQ(e.FFmpegs(2).PostHooks(), static_cast<TPostHooks>(phBitmap));
  EXPECT_TRUE(e.PreviewBitmap());
  EXPECT_FALSE(e.Preview());
}

TEST_F(EncoderEventsTest, BeforeFindStreamInfoNamesTheOpeningTask) {
  TFFmpeg* sender = nullptr;
  std::string format;
  // The handler receives the task whose file is being opened, together with its format context.
  e.SetOnBeforeFindStreamInfo([&](TFFmpeg& task, AVFormatContext* ic) {
    sender = &task;
    format = ic->iformat->name;
  });
  ASSERT_EQ(e.AddInput(1, MediaFile("audio.mp3")), 1);
  // Opening an added input reports the task it was added to.
  EXPECT_EQ(sender, &e.FFmpegs(1));
  EXPECT_EQ(format, "mp3");
  ASSERT_EQ(e.AddTask(MediaFile("video_audio.mp4")), 2);
  EXPECT_EQ(sender, &e.FFmpegs(2));
  // The mp4 file is reported under the demuxer's combined name.
  EXPECT_EQ(format, "mov,mp4,m4a,3gp,3g2,mj2");
}

}  // namespace
}  // namespace qv
