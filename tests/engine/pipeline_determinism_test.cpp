// The pipeline gives the very frames of the one-thread order: the merge jobs
// the window builds (every container, with and without the video's own sound,
// volume, rotation, logo) and a stream copy, through `quorvane convert` as a
// process, each stream's decoded frames compared (ffmpeg's framemd5 as a
// black box). The files' interleaving may differ; a stream's frames may not.
// Jobs that end early (-shortest, a stop from the input frame hook) end at
// the same frame in both orders.
#include <algorithm>
#include <sstream>

#include "MergeJobSupport.h"

namespace qv {
namespace {

using test::MediaFile;
using test::StreamFrames;

class PipelineDeterminismTest : public ::testing::Test {
 protected:
  // Runs the job with -pipeline value and returns its frames by stream.
  std::vector<std::string> Run(const std::string& inputs, const std::string& options, const std::string& ext,
                               int pipeline, const std::string& name) {
    const std::string out = dir / (name + ext);
    EXPECT_TRUE(test::RunConvert("-pipeline " + std::to_string(pipeline), inputs, options, out, dir / "err.txt"))
        << options << "\n" << test::ReadFileText(dir / "err.txt");
    return StreamFrames(out);
  }
  void ExpectSameFrames(const std::string& inputs, const std::string& options, const std::string& ext,
                        std::size_t streams) {
    const std::vector<std::string> reference = Run(inputs, options, ext, 0, "one_thread");
    ASSERT_EQ(reference.size(), streams) << options;
    for (const std::string& frames : reference) EXPECT_FALSE(frames.empty());
    for (int run = 0; run < 2; ++run) {
      const std::vector<std::string> piped = Run(inputs, options, ext, 1, "pipeline" + std::to_string(run));
      ASSERT_EQ(piped.size(), streams);
      for (std::size_t s = 0; s < streams; ++s) EXPECT_EQ(piped[s], reference[s]) << "run " << run << ", stream " << s;
    }
  }
  test::TTempDir dir;
};

TEST_F(PipelineDeterminismTest, EveryMergeJobHasTheOneThreadFrames) {
  const test::TMergeJob jobs[] = {
      {0, true, 1, 2, 0, 0}, {1, false, 0, 0, 1, 1}, {2, true, 2, 2, 2, 0},
      {3, false, 1, 0, 0, 2}, {4, true, 0, 2, 3, 0}, {5, true, 1, 0, 4, 1},
  };
  for (const test::TMergeJob& j : jobs) {
    SCOPED_TRACE(j.Describe());
    ExpectSameFrames(j.Inputs(), j.Options(), j.Extension(), j.sound ? 3 : 2);
  }
}

TEST_F(PipelineDeterminismTest, AStreamCopyHasTheOneThreadFrames) {
  ExpectSameFrames("-i '" + MediaFile("video_audio.mp4") + "' -i '" + MediaFile("audio.mp3") + "'",
                   "-map 0:0 -map 1:0 -map 0:1 -c copy", ".mkv", 3);
}

TEST_F(PipelineDeterminismTest, AShortestJobEndsAtTheSameFrames) {
  // The second input ends a second before the first: -shortest cuts there.
  const std::string shortAudio = dir / "short.wav";
  ASSERT_EQ(test::Capture("ffmpeg -nostdin -v error -f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 "
                          "-ac 2 -y '" + shortAudio + "' 2>&1"),
            "");
  ExpectSameFrames("-i '" + MediaFile("video_audio.mp4") + "' -i '" + shortAudio + "'",
                   "-map 0:0 -map 1:0 -map 0:1 -c:v mpeg4 -c:a aac -c:a:1 mp2 -shortest", ".mkv", 3);
  // Cut where the short input ended, not at the 2 s of the long one.
  const double seconds = test::ProbeDuration(dir / "one_thread.mkv");
  EXPECT_GT(seconds, 0.9);
  EXPECT_LT(seconds, 1.5);
}

TEST_F(PipelineDeterminismTest, AJobStoppedAtAFrameEndsAtTheSameFrames) {
  // The input frame hook stops the job at a fixed picture of a constant-rate
  // input; each order must have encoded exactly what was read before it.
  ASSERT_TRUE(test::LoadSystemLibraries());
  const auto runStopped = [&](int pipeline, int stopAt) {
    const std::string out = dir / ("stopped" + std::to_string(pipeline) + "_" + std::to_string(stopAt) + ".mkv");
    test::TTestEngine e;
    EXPECT_EQ(test::BuildJob(e, {{"-pipeline " + std::to_string(pipeline), MediaFile("video_audio.mp4")},
                                 {"", MediaFile("audio.mp3")}},
                             "-map 0:0 -map 1:0 -map 0:1 -c:v mpeg4 -c:a aac -c:a:1 mp2", out),
              "");
    e.SetOnInputFrameHook([stopAt](TCustomFFmpeg& sender, TPicture&, AVPixelFormat, int frame, int, int, std::int64_t) {
      if (frame == stopAt) sender.Stop(false);
    });
    e.StartConvert(false);
    EXPECT_FALSE(e.Finished());
    EXPECT_FALSE(e.FatalException()) << e.FatalMessage();
    return StreamFrames(out);
  };
  for (int stopAt : {1, 12, 25}) {
    SCOPED_TRACE(stopAt);
    const std::vector<std::string> reference = runStopped(0, stopAt);
    ASSERT_EQ(reference.size(), 3u);
    // The pictures up to the stop, and those the decoder's threads held at
    // it: short of the input's 50.
    const int pictures = static_cast<int>(std::count(reference[0].begin(), reference[0].end(), '\n'));
    EXPECT_GE(pictures, stopAt);
    EXPECT_LT(pictures, 50);
    for (int run = 0; run < 2; ++run) {
      const std::vector<std::string> piped = runStopped(1, stopAt);
      ASSERT_EQ(piped.size(), 3u);
      for (std::size_t s = 0; s < 3; ++s) EXPECT_EQ(piped[s], reference[s]) << "run " << run << ", stream " << s;
    }
  }
}

}  // namespace
}  // namespace qv
