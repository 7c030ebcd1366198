// The pipeline gives the very frames of the one-thread order: the merge jobs
// the window builds (every container, with and without the video's own sound,
// volume, rotation, logo) and a stream copy, through `quorvane convert` as a
// process, each stream's decoded frames compared (ffmpeg's framemd5 as a
// black box). The files' interleaving may differ; a stream's frames may not.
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

}  // namespace
}  // namespace qv
