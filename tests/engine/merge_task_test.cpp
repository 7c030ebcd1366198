// Building the merge job's task through the encoder: a step that fails leaves
// the encoder's task list as it was before the call, and says why in the log.
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "encoder/FFEncode.h"
#include "merge/MergeJob.h"

namespace qv {
namespace {

using test::MediaFile;

class MergeTaskTest : public test::EngineTest {
 protected:
  test::TTempDir dir;
};

TEST_F(MergeTaskTest, AFailedStepLeavesNoHalfMadeTask) {
  const std::string missing = dir / "missing.mp3";
  const std::string unwritable = dir / "no-such-dir/out.mkv";
  struct TCase {
    std::string audio, output, line;
  };
  const TCase cases[] = {
      {missing, dir / "a.mkv", "***Audio file open error: " + missing + ": No such file or directory"},
      {MediaFile("audio.mp3"), unwritable, "***Cannot do convert, error: " + unwritable + ": No such file or directory"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.line);
    TFFEncoder e;
    // A task already in the list stays, and keeps its index.
    TInputOptions before;
    before.Tag = 7;
    ASSERT_EQ(e.AddTask(MediaFile("video_only.mp4"), &before), 0) << e.LastErrMsg();
    std::vector<std::string> log;
    EXPECT_EQ(BuildMergeTask(e, MediaFile("video_audio.mp4"), c.audio, c.output, "-c copy",
                             [&](const std::string& line) { log.push_back(line); }),
              -1);
    EXPECT_EQ(e.TasksCount(), 1);
    EXPECT_EQ(e.InputOptions(0, 0).Tag, 7);
    EXPECT_EQ(log, (std::vector<std::string>{"", c.line, ""}));
    // The list takes the next task as if the failed one was never begun.
    log.clear();
    EXPECT_EQ(BuildMergeTask(e, MediaFile("video_audio.mp4"), MediaFile("audio.mp3"), dir / "ok.mkv", "-c copy",
                             [&](const std::string& line) { log.push_back(line); }),
              1);
    EXPECT_EQ(e.TasksCount(), 2);
  }
}

}  // namespace
}  // namespace qv
