// Tasks that open their files as they start: what a long list holds open,
// a build that fails, and a stop while a build's input pipe stalls.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>

#include "EncoderTestSupport.h"

namespace qv {
namespace {

using test::MediaFile;
using test::ProbeStreams;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class EncoderLazyTaskTest : public test::EncoderTest {
 protected:
  // A copy of input into out, opened as the task starts.
  int AddLazyCopy(TFFEncoder& e, const std::string& input, const std::string& out) {
    return e.AddTask([input, out](TTaskBuilder& task) -> std::string {
      TInputOptions in;
      InitInputOptions(in);
      if (task.AddInput(input, &in) < 0) return task.LastErrMsg();
      TOutputOptions o;
      InitOutputOptions(o);
      o.Options = "-c copy";
      if (task.SetOutput(out, &o) < 0) return task.LastErrMsg();
      return {};
    });
  }
  // This process's descriptors open on files whose name contains `part`.
  static int OpenFiles(const std::string& part) {
    int n = 0;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec))
      if (fs::read_symlink(fd.path(), ec).string().find(part) != std::string::npos) ++n;
    return n;
  }
};

TEST_F(EncoderLazyTaskTest, AListHoldsOnlyItsRunningTasksFiles) {
  TFFEncoder e;
  events.Attach(e);
  const std::string input = MediaFile("short_av.mkv");
  for (int i = 0; i < 12; ++i) ASSERT_EQ(AddLazyCopy(e, input, dir / ("o" + std::to_string(i) + ".mkv")), i);
  // Nothing opened, nothing created before the start.
  EXPECT_EQ(OpenFiles("short_av.mkv"), 0);
  EXPECT_FALSE(fs::exists(dir / "o0.mkv"));
  std::set<int> seen;
  e.SetOnProgress([&](TFFEncoder&, const TProgressInfo&) { seen.insert(OpenFiles("short_av.mkv")); });
  e.Start(2);
  ASSERT_TRUE(events.PumpUntilEnded(120s));
  test::TEventLog::TTerm last = events.Terms().back();
  EXPECT_EQ(last.info.TaskIndex, -1);
  for (const auto& t : events.Terms()) EXPECT_TRUE(t.info.Finished) << t.info.TaskIndex << t.info.ExceptionMsg;
  ASSERT_FALSE(seen.empty());
  EXPECT_LE(*seen.rbegin(), 2);
  EXPECT_EQ(OpenFiles("short_av.mkv"), 0);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(ProbeStreams(dir / ("o" + std::to_string(i) + ".mkv")), "mpeg4,video\nmp2,audio\n");
}

TEST_F(EncoderLazyTaskTest, AFailedBuildFailsOnlyItsTaskWithItsReason) {
  TFFEncoder e;
  events.Attach(e);
  ASSERT_EQ(AddLazyCopy(e, dir / "missing.mkv", dir / "a.mkv"), 0);
  ASSERT_EQ(e.AddTask([](TTaskBuilder&) { return std::string("no, thanks"); }), 1);
  ASSERT_EQ(e.AddTask([](TTaskBuilder&) { return std::string(); }), 2);  // opens nothing
  ASSERT_EQ(AddLazyCopy(e, MediaFile("short_av.mkv"), dir / "b.mkv"), 3);
  e.Start(1);
  ASSERT_TRUE(events.PumpUntilEnded());
  EXPECT_EQ(Sequence(), (Seq{{0, false, true}, {1, false, true}, {2, false, true}, {3, true, false}, {-1, true, false}}));
  const auto terms = events.Terms();
  EXPECT_NE(terms[0].info.ExceptionMsg.find("missing.mkv: No such file or directory"), std::string::npos)
      << terms[0].info.ExceptionMsg;
  EXPECT_EQ(terms[1].info.ExceptionMsg, "no, thanks");
  EXPECT_EQ(terms[2].info.ExceptionMsg, "At least one output file must be specified");
  EXPECT_FALSE(fs::exists(dir / "a.mkv"));
  EXPECT_EQ(ProbeStreams(dir / "b.mkv"), "mpeg4,video\nmp2,audio\n");
}

TEST_F(EncoderLazyTaskTest, AStopEndsAnInputPipeThatStallsAsTheTaskOpensIt) {
  QV_SKIP_ON_WINDOWS(test::kMakesFifo);
  for (const int threads : {1, 0}) {
    SCOPED_TRACE(threads);
    const std::string pipe = dir / ("stall" + std::to_string(threads));
    const test::TFifo fifo(pipe, false);
    ASSERT_TRUE(fifo.Made());
    TFFEncoder e;
    events.terms.clear();
    events.Attach(e);
    ASSERT_EQ(AddLazyCopy(e, pipe, dir / "never.mkv"), 0);
    ASSERT_EQ(AddLazyCopy(e, MediaFile("short_av.mkv"), dir / "later.mkv"), 1);
    // Nobody writes: the open waits for the read time-out (30 s) unless stopped.
    std::chrono::steady_clock::time_point asked;
    std::thread stopper;
    const auto stopWhenOpen = [&] {
      while (OpenFiles(pipe) == 0) std::this_thread::sleep_for(5ms);
      asked = std::chrono::steady_clock::now();
      // Waiting where it can: the stopped task ends before the other is announced.
      e.Stop(threads > 0);
    };
    if (threads == 0) {
      // Start runs the tasks on this thread: the stop comes from another.
      stopper = std::thread(stopWhenOpen);
      e.Start(0);
      stopper.join();
    } else {
      e.Start(1);
      ASSERT_TRUE(events.PumpUntil([&] { return OpenFiles(pipe) > 0; }));
      stopWhenOpen();
    }
    ASSERT_TRUE(events.PumpUntilEnded());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    std::printf("ended %.2f s after the stop\n", seconds);
    EXPECT_EQ(Sequence(), (Seq{{0, false, false}, {1, false, false}, {-1, true, false}}));
    EXPECT_FALSE(fs::exists(dir / "never.mkv"));
    EXPECT_FALSE(fs::exists(dir / "later.mkv"));
  }
}

}  // namespace
}  // namespace qv
