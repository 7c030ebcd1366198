// quorvane merge with several pairs, as a process: outputs that would
// coincide, an output that is another pair's input, a batch larger than the
// open-file limit, and a stop while a job's input pipe stalls as it is opened.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "CommandTestSupport.h"
#include "MediaCheckSupport.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::TRun;
namespace fs = std::filesystem;

class MergeBatchTest : public test::TMergeProcessTest {
 protected:
  // A video of `seconds` with its own sound, and a tone of the same length.
  std::string Video(const std::string& name, double seconds) {
    fs::create_directories(fs::path(dir / name).parent_path());
    return Make(name, "-f lavfi -i testsrc2=size=160x120:rate=25:duration=" + std::to_string(seconds) +
                          " -f lavfi -i sine=duration=" + std::to_string(seconds) + " -c:v mpeg4 -shortest");
  }
  std::string Audio(const std::string& name, double seconds) {
    fs::create_directories(fs::path(dir / name).parent_path());
    return Make(name, "-f lavfi -i sine=frequency=880:duration=" + std::to_string(seconds));
  }
  std::string Out(const std::string& name) const { return dir / (fs::path("out") / name).string(); }
};

TEST_F(MergeBatchTest, PairsWithTheSameNamesGetOutputsOfTheirOwn) {
  // d1/v + d1/a and d2/v + d2/a both make "v+a": told apart by their lengths.
  const std::string v1 = Video("d1/v.mp4", 1), a1 = Audio("d1/a.mp3", 1);
  const std::string v2 = Video("d2/v.mkv", 3), a2 = Audio("d2/a.wav", 3);
  for (const char* jobs : {"1", "2"}) {
    SCOPED_TRACE(jobs);
    fs::remove_all(dir / "out");
    fs::create_directories(dir / "out");
    // There before the batch: -y replaces it.
    std::FILE* old = std::fopen(Out("v+a.MP4").c_str(), "w");
    std::fputs("old", old);
    std::fclose(old);
    const TRun r = Merge(Q(v1) + " " + Q(a1) + " " + Q(v2) + " " + Q(a2) + " --jobs " + jobs + " -y -o " +
                         Q(dir / "out") + "/");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, Out("v+a.MP4") + "\n" + Out("v+a (2).MP4") + "\n");
    EXPECT_NEAR(test::ProbeDuration(Out("v+a.MP4")), 1.0, 0.2);
    EXPECT_NEAR(test::ProbeDuration(Out("v+a (2).MP4")), 3.0, 0.2);
    EXPECT_EQ(test::ProbeStreams(Out("v+a (2).MP4")).size(), 3u);
  }
}

TEST_F(MergeBatchTest, AnOutputThatIsAnotherPairsInputIsRefusedBeforeAnythingRuns) {
  const std::string v = Video("v.mp4", 1), a = Audio("a.mp3", 1), b = Audio("b.wav", 1);
  // A file of an earlier run, now the second pair's video; under a link too.
  fs::create_directories(dir / "out");
  fs::copy_file(v, Out("v+a.MP4"));
  fs::create_symlink(Out("v+a.MP4"), dir / "link.mp4");
  const auto size = fs::file_size(Out("v+a.MP4"));
  for (const std::string& second : {Out("v+a.MP4"), std::string(dir / "link.mp4")}) {
    SCOPED_TRACE(second);
    const TRun r = Merge(Q(v) + " " + Q(a) + " " + Q(second) + " " + Q(b) + " --jobs 2 -y -o " + Q(dir / "out"));
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("[1/2] " + v + " + " + a + ": the output " + Out("v+a.MP4") +
                         " is the video file of [2/2]; choose another output folder"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("1 of 2 pairs could not be merged"), std::string::npos) << r.err;
    // The input is whole, and the second pair merged it.
    EXPECT_EQ(fs::file_size(Out("v+a.MP4")), size);
    const std::string merged = Out(fs::path(second).stem().string() + "+b.MP4");
    EXPECT_EQ(r.out, merged + "\n");
    EXPECT_EQ(test::ProbeStreams(merged).size(), 3u);
    fs::remove(merged);
  }
}

TEST_F(MergeBatchTest, ABatchLargerThanTheOpenFileLimitMergesEveryPair) {
  // Every pair's files opened before the first job ran: 40 pairs needed
  // about 100 descriptors.
  const std::string v = Video("v.mp4", 0.3), a = Audio("a.mp3", 0.3);
  std::string args;
  for (int i = 1; i <= 40; ++i) {
    const std::string name = dir / ("v" + std::to_string(i) + ".mp4");
    fs::create_symlink(v, name);
    args += Q(name) + " " + Q(a) + " ";
  }
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 48;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const pid_t pid = test::SpawnCommand(dir, QV_QUORVANE_PATH, "merge", args + "--jobs 2 -o " + Q(dir / "out"));
  ::setrlimit(RLIMIT_NOFILE, &saved);
  const TRun r = test::WaitCommand(dir, pid, 300s);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 40) << r.err;
  EXPECT_EQ(test::ProbeStreams(Out("v40+a.MP4")).size(), 3u);
}

// Whether process pid has `path` open.
bool HoldsOpen(pid_t pid, const std::string& path) {
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    if (fs::read_symlink(fd.path(), ec) == path) return true;
  return false;
}

// A FIFO whose writer hands the probe the whole file, then, once the probe is
// done, a few bytes to whoever opens it next, and stalls.
class TStallingPipe {
 public:
  TStallingPipe(const std::string& path, const std::string& content) : FPath(path) {
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    FWriter = std::thread([this, content] {
      ::signal(SIGPIPE, SIG_IGN);
      int fd = ::open(FPath.c_str(), O_WRONLY);
      if (fd < 0) return;
      (void)!::write(fd, content.data(), content.size());
      ::close(fd);
      // Opened again once the probe has let go, else the probe would read on.
      while (!FGo && !FRelease) std::this_thread::sleep_for(10ms);
      if (FRelease) return;
      fd = ::open(FPath.c_str(), O_WRONLY);
      if (fd < 0) return;
      FOpened = true;
      (void)!::write(fd, content.data(), std::min<std::size_t>(content.size(), 200));
      while (!FRelease) std::this_thread::sleep_for(10ms);
      ::close(fd);
    });
  }
  ~TStallingPipe() {
    FRelease = true;
    // A writer still waiting for a reader gets one that goes again.
    const int fd = ::open(FPath.c_str(), O_RDONLY | O_NONBLOCK);
    FWriter.join();
    if (fd >= 0) ::close(fd);
  }
  // The probe has read it and the job of process pid has it open again: its
  // log line after the probe came, then the open.
  bool WaitOpenedByJob(pid_t pid, const std::string& stderrFile, std::chrono::seconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    const auto waitFor = [&](const auto& done) {
      while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
      return done();
    };
    if (!waitFor([&] { return test::ReadFileText(stderrFile).find("Streams: ") != std::string::npos; })) return false;
    FGo = true;
    return waitFor([&] { return FOpened && HoldsOpen(pid, FPath); });
  }

 private:
  std::string FPath;
  mutable std::atomic<bool> FGo{false};
  std::atomic<bool> FOpened{false}, FRelease{false};
  std::thread FWriter;
};

TEST_F(MergeBatchTest, AStopWhileAnInputPipeStallsEndsTheJobAtOnce) {
  const std::string v = Video("v.mp4", 1), a = Audio("a.mp3", 1), v2 = Video("v2.mp4", 1);
  const std::string content = test::ReadFileText(a);
  struct TCase {
    const char* name;
    bool batch;
    int signal;
  };
  for (const TCase c : {TCase{"merge, SIGINT", false, SIGINT}, TCase{"merge, SIGTERM", false, SIGTERM},
                        TCase{"batch, SIGINT", true, SIGINT}, TCase{"batch, SIGTERM", true, SIGTERM}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "out");
    fs::remove(dir / "pipe.mp3");
    const std::string pipe = dir / "pipe.mp3";
    TStallingPipe stalling(pipe, content);
    // The batch's second pair writes over a file that was there: not started, it is not reported as its own.
    std::string args = "-v " + Q(v) + " " + Q(pipe) + " -y -o ";
    if (c.batch) {
      fs::create_directories(dir / "out");
      std::FILE* old = std::fopen(Out("v2+a.MP4").c_str(), "w");
      std::fputs("old", old);
      std::fclose(old);
      args = "-v " + Q(v) + " " + Q(pipe) + " " + Q(v2) + " " + Q(a) + " --jobs 1 -y -o " + Q(dir / "out") + "/";
    } else {
      args += Q(Out("stalled.mkv"));
    }
    fs::remove(dir / "stderr.txt");  // the last case's
    const pid_t pid = test::SpawnCommand(dir, QV_QUORVANE_PATH, "merge", args);
    ASSERT_TRUE(stalling.WaitOpenedByJob(pid, dir / "stderr.txt", 60s));
    const auto asked = std::chrono::steady_clock::now();
    ::kill(pid, c.signal);
    const TRun r = test::WaitCommand(dir, pid, 60s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    // Measured, not asserted: before, the open waited for its 30 s time-out.
    RecordProperty(std::string("stop_seconds_") + (c.batch ? "batch_" : "merge_") + std::to_string(c.signal),
                   std::to_string(seconds));
    std::printf("%s: ended %.2f s after the signal\n", c.name, seconds);
    EXPECT_EQ(r.exitCode, 130) << r.err;
    EXPECT_EQ(r.out, "");
    if (c.batch) {
      EXPECT_NE(r.err.find("quorvane merge: [1/2] " + v + " + " + pipe +
                           ": stopped before anything was written; no output file was kept\n"),
                std::string::npos)
          << r.err;
      EXPECT_NE(r.err.find("quorvane merge: [2/2] " + v2 + " + " + a + ": not started\n"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("holds what was done so far"), std::string::npos) << r.err;
      EXPECT_EQ(test::ReadFileText(Out("v2+a.MP4")), "old");
      EXPECT_FALSE(fs::exists(Out("v+pipe.MP4")));
    } else {
      EXPECT_NE(r.err.find("quorvane merge: stopped before anything was written; no output file was kept"),
                std::string::npos)
          << r.err;
      EXPECT_FALSE(fs::exists(dir / "out")) << "the folder made for the output stays only with a file in it";
    }
  }
}

}  // namespace
}  // namespace qv
