// Running jobs: progress reports and statistics, the worker thread, stop,
// pause and resume, jobs that cannot start, and reads that stall.
#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "TranscodeTestSupport.h"
#include "runtime/MainThread.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::MediaFile;

// What the progress event delivered, shared with the worker.
struct TProgressLog {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<TProgressInfo> reports;
  bool terminated = false;

  void Attach(TCustomFFmpeg& e, std::function<void(TCustomFFmpeg&, std::size_t)> onReport = nullptr) {
    e.SetOnProgress([this, onReport](TCustomFFmpeg& sender, const TProgressInfo& info) {
      // The hook acts before the report becomes visible to the waiting test.
      if (onReport) onReport(sender, Count() + 1);
      {
        std::lock_guard g(lock);
        reports.push_back(info);
      }
      changed.notify_all();
    });
    e.SetOnTerminate([this](TCustomFFmpeg&) {
      {
        std::lock_guard g(lock);
        terminated = true;
      }
      changed.notify_all();
    });
  }
  std::size_t Count() {
    std::lock_guard g(lock);
    return reports.size();
  }
  // Bounded: a job that hangs fails the test instead of hanging it.
  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    std::unique_lock g(lock);
    return changed.wait_for(g, limit, done);
  }
  bool WaitTerminated() { return WaitFor([this] { return terminated; }); }
};

class TranscodeControlTest : public test::EngineTest {
 protected:
  // A two-second copy job paced at real time, so that it is still running
  // when the test acts on it.
  void BuildPaced(test::TTestEngine& e, const std::string& out) {
    ASSERT_EQ(test::BuildJob(e, {{"-re", MediaFile("video_audio.mp4")}}, "-c copy", out), "");
  }
  test::TTempDir dir;
};

TEST_F(TranscodeControlTest, ReportsProgressAndTheLastLineAndStatistics) {
  const std::string out = dir / "out.mkv";
  {
    test::TTestEngine e;
    ASSERT_EQ(test::BuildJob(e, {{"", MediaFile("video_audio.mp4")}}, "-c copy", out), "");
    e.StartConvert(false);
    ASSERT_TRUE(e.Finished());
  }
  // Without a progress handler the report goes to the log, the last one marked L.
  std::string last, stats;
  for (const auto& l : FLines) {
    if (l.level == TLogLevel::llInfo && l.text.starts_with("frame=")) last = l.text;
    if (l.level == TLogLevel::llInfo && l.text.starts_with("video:")) stats = l.text;
  }
  EXPECT_TRUE(std::regex_match(last, std::regex(R"(frame=   50 fps= *\d+ q=-1\.0 Lsize= *\d+kB time=00:00:02\.00 bitrate= *[0-9.]+kbits/s)")))
      << last;
  const std::int64_t fileKb = std::llround(static_cast<double>(std::filesystem::file_size(out)) / 1024.0);
  EXPECT_NE(last.find("size=" + std::string(8 - std::to_string(fileKb).size(), ' ') + std::to_string(fileKb) + "kB"),
            std::string::npos)
      << last << " vs " << fileKb;
  EXPECT_TRUE(std::regex_match(stats, std::regex(R"(video:\d+kB audio:\d+kB global headers:0kB muxing overhead \d+\.\d{6}%)")))
      << stats;
  EXPECT_FALSE(Logged(TLogLevel::llWarning,
                      "Output file is empty, nothing was encoded (check -ss / -t / -frames parameters if used)"));
}

TEST_F(TranscodeControlTest, ProgressEventCarriesTheLastReport) {
  const std::string out = dir / "out.mkv";
  TProgressLog progress;
  std::int64_t total = 0;
  {
    test::TTestEngine e;
    ASSERT_EQ(test::BuildJob(e, {{"", MediaFile("video_audio.mp4")}}, "-c copy", out), "");
    e.ReportInterval = 0;  // every packet
    progress.Attach(e);
    e.StartConvert(false);
    ASSERT_TRUE(e.Finished());
    total = e.OutputDuration();
  }
  ASSERT_GT(progress.reports.size(), 10u);
  // With a handler the line stays out of the log.
  for (const auto& l : FLines) EXPECT_FALSE(l.text.starts_with("frame=")) << l.text;
  for (std::size_t i = 0; i + 1 < progress.reports.size(); ++i) {
    EXPECT_EQ(progress.reports[i].FileIndex, 0);
    EXPECT_LE(progress.reports[i].CurrentDuration, progress.reports[i + 1].CurrentDuration);
  }
  const TProgressInfo& last = progress.reports.back();
  EXPECT_EQ(last.FileIndex, -1);
  EXPECT_EQ(last.FrameNumber, 50);
  EXPECT_FLOAT_EQ(last.Quality, -1.0f);
  EXPECT_EQ(last.CurrentDuration, 2000000);
  EXPECT_EQ(last.CurrentSize, static_cast<std::int64_t>(std::filesystem::file_size(out)));
  EXPECT_GT(total, 1900000);
  EXPECT_EQ(last.TotalDuration, total);
  EXPECT_NEAR(last.BitRate, static_cast<double>(last.CurrentSize) * 8 / 2000.0, 0.5);
}

TEST_F(TranscodeControlTest, NothingWrittenWarnsAndPrintsNoOverheadFigure) {
  test::TTestEngine e;
  ASSERT_EQ(test::BuildJob(e, {{"", MediaFile("video_audio.mp4")}}, "-c copy -ss 10", dir / "out.mkv"), "");
  e.StartConvert(false);
  EXPECT_TRUE(e.Finished());
  EXPECT_TRUE(Logged(TLogLevel::llInfo, "video:0kB audio:0kB global headers:0kB muxing overhead unknown")) << LogDump();
  EXPECT_TRUE(Logged(TLogLevel::llWarning,
                     "Output file is empty, nothing was encoded (check -ss / -t / -frames parameters if used)"));
}

TEST_F(TranscodeControlTest, JobsThatCannotStartAnnounceTheirEnd) {
  struct TCase {
    bool input, output;
    const char* message;
  };
  for (const TCase& c : {TCase{true, false, "At least one output file must be specified"},
                         TCase{false, false, "At least one output file must be specified"},
                         TCase{false, true, "At least one input file must be specified"}}) {
    test::TTestEngine e;
    if (c.input) {
      ASSERT_GE(e.OpenInputFile(nullptr, MediaFile("audio.mp3")), 0);
    }
    if (c.output) {
      e.ParseOptions("-f null");
      ASSERT_GE(e.OpenOutputFile("-", false), 0) << e.LastErrMsg();
    }
    int terminations = 0;
    std::thread::id where;
    e.SetOnTerminate([&](TCustomFFmpeg&) {
      ++terminations;
      where = std::this_thread::get_id();
    });
    EXPECT_FALSE(e.StartConvert(true));
    EXPECT_EQ(terminations, 1);
    EXPECT_EQ(where, std::this_thread::get_id());
    EXPECT_TRUE(e.FatalException());
    EXPECT_EQ(e.FatalMessage(), c.message);
    EXPECT_TRUE(e.Terminated());
    EXPECT_FALSE(e.Converting());
    // An ended engine does not start again.
    EXPECT_FALSE(e.StartConvert(false));
    EXPECT_EQ(terminations, 1);
  }
}

TEST_F(TranscodeControlTest, StopOrTerminateAnnouncesAJobThatNeverRan) {
  test::TTestEngine e;
  std::atomic<int> terminations{0};
  std::atomic<bool> otherThread{false};
  const std::thread::id self = std::this_thread::get_id();
  e.SetOnTerminate([&](TCustomFFmpeg&) {
    ++terminations;
    otherThread = std::this_thread::get_id() != self;
  });
  e.StopOrTerminate(true);
  EXPECT_EQ(terminations, 1);
  EXPECT_TRUE(otherThread);
  e.StopOrTerminate(true);
  EXPECT_EQ(terminations, 1);
}

TEST_F(TranscodeControlTest, StopMidJobLeavesAPlayableFile) {
  const std::string out = dir / "out.mkv";
  TProgressLog progress;
  {
    test::TTestEngine e;
    BuildPaced(e, out);
    e.ReportInterval = 0;
    progress.Attach(e);
    ASSERT_TRUE(e.StartConvert(true));
    EXPECT_TRUE(e.Paused());  // held until resumed
    e.Resume();
    ASSERT_TRUE(progress.WaitFor([&] { return progress.reports.size() >= 5; }));
    e.Stop(true);
    EXPECT_TRUE(progress.terminated);
    EXPECT_FALSE(e.Finished());
    EXPECT_FALSE(e.FatalException()) << e.FatalMessage();
    EXPECT_FALSE(e.Converting());
  }
  EXPECT_EQ(progress.reports.back().FileIndex, -1);  // the last report still came
  const test::TMediaSummary got = test::ReadMedia(out);
  ASSERT_TRUE(got.opened);
  ASSERT_EQ(got.packets.size(), 2u);
  EXPECT_GT(got.packets[0].size(), 0u);
  EXPECT_LT(got.packets[0].size(), 50u);
  EXPECT_GT(test::ProbeDuration(out), 0.0);  // the trailer was written
}

TEST_F(TranscodeControlTest, PauseHoldsTheJobAndResumeLosesNothing) {
  const std::string plain = dir / "plain.mkv";
  {
    test::TTestEngine e;
    ASSERT_EQ(test::BuildJob(e, {{"", MediaFile("video_audio.mp4")}}, "-c copy", plain), "");
    e.StartConvert(false);
    ASSERT_TRUE(e.Finished());
  }

  const std::string paused = dir / "paused.mkv";
  TProgressLog progress;
  {
    test::TTestEngine e;
    ASSERT_EQ(test::BuildJob(e, {{"", MediaFile("video_audio.mp4")}}, "-c copy", paused), "");
    e.ReportInterval = 0;
    e.SetReadTimeout(100);  // a pause far longer than this must not count as a stalled read
    // Pause from within the fifth report: the worker stops at its next packet.
    progress.Attach(e, [](TCustomFFmpeg& sender, std::size_t n) {
      if (n == 5) sender.Pause();
    });
    ASSERT_TRUE(e.StartConvert(true));
    e.Resume();
    ASSERT_TRUE(progress.WaitFor([&] { return progress.reports.size() >= 5; }));
    EXPECT_TRUE(e.Paused());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(progress.Count(), 5u);  // no progress while paused
    EXPECT_FALSE(progress.terminated);
    e.Resume();
    ASSERT_TRUE(progress.WaitTerminated());
    e.Stop(true);
    EXPECT_TRUE(e.Finished()) << e.FatalMessage();
  }
  EXPECT_FALSE(Logged(TLogLevel::llInfo, "connecting/reading timeout"));
  const test::TMediaSummary a = test::ReadMedia(plain), b = test::ReadMedia(paused);
  ASSERT_EQ(a.packets.size(), b.packets.size());
  for (std::size_t s = 0; s < a.packets.size(); ++s) {
    ASSERT_EQ(a.packets[s].size(), b.packets[s].size()) << s;
    for (std::size_t k = 0; k < a.packets[s].size(); ++k) EXPECT_EQ(a.packets[s][k].pts_us, b.packets[s][k].pts_us);
  }
}

TEST_F(TranscodeControlTest, StopWhilePausedEndsTheJob) {
  const std::string out = dir / "out.mkv";
  TProgressLog progress;
  test::TTestEngine e;
  ASSERT_EQ(test::BuildJob(e, {{"", MediaFile("video_audio.mp4")}}, "-c copy", out), "");
  e.ReportInterval = 0;
  progress.Attach(e, [](TCustomFFmpeg& sender, std::size_t n) {
    if (n == 3) sender.Pause();
  });
  ASSERT_TRUE(e.StartConvert(true));
  e.Resume();
  ASSERT_TRUE(progress.WaitFor([&] { return progress.reports.size() >= 3; }));
  e.Stop(true);
  EXPECT_TRUE(progress.terminated);
  EXPECT_FALSE(e.Finished());
  EXPECT_FALSE(e.FatalException());
  EXPECT_EQ(test::ReadMedia(out).packets.size(), 2u);
}

TEST_F(TranscodeControlTest, StopServesTheMainThreadWhileWaiting) {
  // The worker hands its progress to the main thread and waits; Stop on the
  // main thread must run that hand-off or both would wait for ever.
  MainThread::BindToCurrentThread();
  TProgressLog progress;
  std::atomic<int> onMain{0};
  std::atomic<bool> handingOff{false};
  test::TTestEngine e;
  BuildPaced(e, dir / "out.mkv");
  e.ReportInterval = 0;
  progress.Attach(e, [&](TCustomFFmpeg&, std::size_t) {
    handingOff = true;
    MainThread::Synchronize([&] { ++onMain; });
  });
  ASSERT_TRUE(e.StartConvert(true));
  e.Resume();
  const auto until = std::chrono::steady_clock::now() + 60s;  // only a hang guard
  while (!handingOff && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(handingOff);
  e.Stop(true);  // returns only if it ran the worker's hand-offs
  EXPECT_TRUE(progress.terminated);
  EXPECT_GT(onMain, 0);
}

// A handler of the job's own (on the worker, on a stage, or handed to the
// main thread while the worker waits for it) that stops the job and waits
// for its end: the stop is taken and the call returns, or it would wait for
// itself. The job ends stopped, with its trailer written.
TEST_F(TranscodeControlTest, StopAndWaitFromTheJobsOwnHandlersReturns) {
  MainThread::BindToCurrentThread();
  struct TCase {
    const char* name;
    std::function<void(test::TTestEngine&, TProgressLog&)> arm;
  };
  const TCase cases[] = {
      {"progress", [](test::TTestEngine& e, TProgressLog& p) {
         p.Attach(e, [](TCustomFFmpeg& sender, std::size_t n) {
           if (n == 3) sender.Stop(true);
         });
       }},
      {"progress on the main thread", [](test::TTestEngine& e, TProgressLog& p) {
         p.Attach(e, [](TCustomFFmpeg& sender, std::size_t n) {
           if (n == 3) MainThread::Synchronize([&] { sender.Stop(true); });
         });
       }},
      {"output picture hook", [](test::TTestEngine& e, TProgressLog& p) {
         p.Attach(e);
         e.SetOnOutputFrameHook([](TCustomFFmpeg& sender, TPicture&, AVPixelFormat, int frame, int, int, std::int64_t) {
           if (frame == 10) sender.Stop(true);
         });
       }},
      {"audio hook", [](test::TTestEngine& e, TProgressLog& p) {
         p.Attach(e);
         e.SetOnAudioHook([n = 0](TCustomFFmpeg& sender, std::int64_t, std::uint8_t*, int, int, int,
                                  AVSampleFormat) mutable {
           if (++n == 10) sender.Stop(true);
         });
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir / "out.mkv";
    TProgressLog progress;
    {
      test::TTestEngine e;
      ASSERT_EQ(test::BuildJob(e, {{"-re", MediaFile("video_audio.mp4")}}, "-c:v mpeg4 -c:a pcm_s16le", out), "");
      e.ReportInterval = 0;
      c.arm(e, progress);
      ASSERT_TRUE(e.StartConvert(true));
      e.Resume();
      const auto until = std::chrono::steady_clock::now() + 60s;  // only a hang guard
      while (!progress.WaitFor([&] { return progress.terminated; }, 1ms) && std::chrono::steady_clock::now() < until)
        MainThread::CheckSynchronize();
      ASSERT_TRUE(progress.terminated);
      e.Stop(true);
      EXPECT_FALSE(e.Finished());
      EXPECT_FALSE(e.FatalException()) << e.FatalMessage();
    }
    const test::TMediaSummary got = test::ReadMedia(out);
    ASSERT_TRUE(got.opened);
    ASSERT_EQ(got.packets.size(), 2u);
    EXPECT_GT(got.packets[0].size(), 0u);
    EXPECT_LT(got.packets[0].size(), 45u);  // of 50
    EXPECT_GT(test::ProbeDuration(out), 0.0);  // the trailer was written
  }
}

#ifdef _WIN32
using TSocket = SOCKET;
constexpr TSocket kNoSocket = INVALID_SOCKET;
inline void CloseSocket(TSocket s) { ::closesocket(s); }
constexpr int kShutBoth = SD_BOTH;
#else
using TSocket = int;
constexpr TSocket kNoSocket = -1;
inline void CloseSocket(TSocket s) { ::close(s); }
constexpr int kShutBoth = SHUT_RDWR;
#endif

// Accepts one connection, sends the first bytes of a file, then goes quiet.
class TStallingServer {
 public:
  TStallingServer(const std::string& file, std::size_t bytes) {
#ifdef _WIN32
    WSADATA wsa;
    ::WSAStartup(MAKEWORD(2, 2), &wsa);
#endif
    FListen = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(FListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
#ifdef _WIN32
    int len = sizeof addr;
#else
    socklen_t len = sizeof addr;
#endif
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&addr), &len);
    FPort = ntohs(addr.sin_port);
    ::listen(FListen, 1);
    const std::string data = test::ReadFileText(file).substr(0, bytes);
    FThread = std::jthread([this, data] {
      FClient = ::accept(FListen, nullptr, nullptr);
      if (FClient != kNoSocket) (void)!::send(FClient, data.data(), static_cast<int>(data.size()), 0);
    });
  }
  ~TStallingServer() {
    ::shutdown(FListen, kShutBoth);
    CloseSocket(FListen);
    FThread.join();
    if (FClient != kNoSocket) CloseSocket(FClient);
#ifdef _WIN32
    ::WSACleanup();
#endif
  }
  std::string Url() const { return "tcp://127.0.0.1:" + std::to_string(FPort); }

 private:
  TSocket FListen = kNoSocket;
  TSocket FClient = kNoSocket;
  int FPort = 0;
  std::jthread FThread;
};

// The thread that ends a pause moves the watch on while another thread may
// stamp a new call: the fresh stamp must stand, never be put back to the time
// the pause was added to. The shifts here add nothing, so any time below the
// fresh stamp's is a lost stamp.
TEST_F(TranscodeControlTest, AStampDuringAPauseShiftIsNeverLost) {
  test::TTestEngine e;
  TIoWatch watch(e, false);
  watch.Stamp();
  std::atomic<bool> done{false};
  std::jthread shifter([&] {
    while (!done) watch.Shift(0);
  });
  int lost = 0;
  for (int i = 0; i < 20000 && lost == 0; ++i) {
    // A clock that has moved on since the last stamp, so a lost one shows.
    const std::int64_t last = watch.Since();
    std::int64_t before = av::av_gettime();
    while (before <= last) before = av::av_gettime();
    watch.Stamp();
    for (int k = 0; k < 50; ++k) lost += watch.Since() < before;
  }
  done = true;
  EXPECT_EQ(lost, 0);
}

TEST_F(TranscodeControlTest, StalledReadIsAbandonedAfterTheReadTimeout) {
  TStallingServer server(MediaFile("programs.ts"), 60000);
  const std::string out = dir / "out.mkv";
  TProgressLog progress;
  test::TTestEngine e;
  e.SetReadTimeout(500);
  ASSERT_EQ(test::BuildJob(e, {{"-f mpegts", server.Url()}}, "-map 0:0 -c copy", out), "");
  progress.Attach(e);
  ASSERT_TRUE(e.StartConvert(true));
  e.Resume();
  const bool ended = progress.WaitTerminated();
  if (!ended) e.Stop(true);  // keep the test from hanging; it has failed already
  ASSERT_TRUE(ended);
  e.Stop(true);
  EXPECT_TRUE(Logged(TLogLevel::llInfo, "connecting/reading timeout")) << LogDump();
  EXPECT_FALSE(Logged(TLogLevel::llInfo, "reading/writing broken"));
  EXPECT_GT(test::ReadMedia(out).packets.at(0).size(), 0u);  // what came before the stall was kept
}

TEST_F(TranscodeControlTest, PipeThatNeverDeliversFailsTheOpenAfterTheReadTimeout) {
  QV_SKIP_ON_WINDOWS(test::kMakesFifo);
  // No writer at all, and a writer that never writes: both wait in read().
  for (const bool writer : {false, true}) {
    SCOPED_TRACE(writer ? "silent writer" : "no writer");
    FLines.clear();
    const std::string fifo = dir / "never.ts";
    test::TFifo pipe(fifo, writer);
    ASSERT_TRUE(pipe.Made());
    test::TTestEngine e;
    e.SetReadTimeout(300);
    test::EndProcessAfter(60);  // a read that never ends ends the test process instead of the whole run
    EXPECT_EQ(test::BuildJob(e, {{"", fifo}}, "-c copy", dir / "out.mkv"), fifo + ": connecting/reading timeout");
    test::EndProcessAfter(0);
    int lines = 0;
    for (const auto& l : FLines) lines += l.text == "connecting/reading timeout";
    EXPECT_EQ(lines, 1) << LogDump();
  }
}

TEST_F(TranscodeControlTest, PipeThatStallsMidwayEndsTheInputWithTheTimeoutAndKeepsWhatCame) {
  QV_SKIP_ON_WINDOWS(test::kMakesFifo);
  const std::string fifo = dir / "stall.ts";
  const std::string ts = test::ReadFileText(MediaFile("programs.ts"));
  test::TFifo pipe(fifo, true, ts.substr(0, ts.size() / 2));
  ASSERT_TRUE(pipe.Made());
  const std::string out = dir / "out.mkv";
  test::TTestEngine e;
  e.SetReadTimeout(500);
  test::EndProcessAfter(60);  // as above
  ASSERT_EQ(test::BuildJob(e, {{"", fifo}}, "-map 0:0 -c copy", out), "");
  TProgressLog progress;
  progress.Attach(e, [](TCustomFFmpeg&, std::size_t) {});
  ASSERT_TRUE(e.StartConvert(true));
  e.Resume();
  const bool ended = progress.WaitTerminated();
  e.Stop(true);
  test::EndProcessAfter(0);
  ASSERT_TRUE(ended);
  // The job ends whole, and says that its input did not.
  EXPECT_TRUE(e.Finished()) << e.FatalMessage();
  EXPECT_TRUE(std::regex_match(e.InputWarning(),
                               std::regex(R"(Input #0 ended early, after 00:00:0[0-9.]+( of [0-9:.]+)?: connecting/reading timeout)")))
      << e.InputWarning();
  EXPECT_TRUE(Logged(TLogLevel::llWarning, e.InputWarning()));
  const test::TMediaSummary got = test::ReadMedia(out);
  ASSERT_TRUE(got.opened);
  EXPECT_GT(got.Seconds(0), 0.2);
  EXPECT_LT(got.Seconds(0), 1.8);
}

TEST_F(TranscodeControlTest, PauseBeforeTheFirstPacketThenResume) {
  const std::string out = dir / "early.mkv";
  test::TTestEngine e;
  ASSERT_EQ(test::BuildJob(e, {{"", MediaFile("video_audio.mp4")}, {"", MediaFile("audio.mp3")}},
                           "-c:a aac -b:a 128k -ar 44100 -c:v mpeg4 -map 0:0 -map 1:0 -map 0:1 -c:a:1 mp2 -ar:2 22050", out),
            "");
  TProgressLog progress;
  progress.Attach(e, [](TCustomFFmpeg&, std::size_t) {});
  ASSERT_TRUE(e.StartConvert(true));
  e.Resume();
  e.Pause();
  std::this_thread::sleep_for(300ms);
  e.Resume();
  ASSERT_TRUE(progress.WaitTerminated());
  e.Stop(true);
  EXPECT_TRUE(e.Finished()) << e.FatalMessage();
  EXPECT_EQ(test::ReadMedia(out).streams,
            (std::vector<std::string>{"video:mpeg4", "audio:aac", "audio:mp2"}));
}

TEST_F(TranscodeControlTest, StopWhileSettingUpEndsTheJobStoppedNotFailed) {
  // The stop meets the worker before or while it opens the encoders and
  // writes the header: the header is still written whole, the job is stopped
  // and not failed, and the file is one the probe reads, or, when the stop
  // came before any packet, there is none.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const std::string out = dir / "setup.mp4";
    test::TTestEngine e;
    ASSERT_EQ(test::BuildJob(e, {{"", MediaFile("video_audio.mp4")}}, "-c:v mpeg4 -c:a aac", out), "");
    TProgressLog progress;
    progress.Attach(e, [](TCustomFFmpeg&, std::size_t) {});
    ASSERT_TRUE(e.StartConvert(true));
    e.Resume();
    std::this_thread::sleep_for(std::chrono::microseconds(round * 500));
    e.Stop(true);
    ASSERT_TRUE(progress.WaitTerminated());
    EXPECT_FALSE(e.Finished());
    EXPECT_FALSE(e.FatalException()) << e.FatalMessage();
    if (std::filesystem::exists(out)) {
      EXPECT_EQ(test::Capture("ffprobe -v error -show_entries format=format_name -of default=nw=1:nk=1 '" + out + "'"),
                "mov,mp4,m4a,3gp,3g2,mj2\n");
    }
  }
}

TEST_F(TranscodeControlTest, AStopBeforeTheStartHolds) {
  // A job stopped before it starts (a run without threads stops the task it
  // has just claimed) ends at once, stopped, not failed.
  const std::string out = dir / "early.mkv";
  test::TTestEngine e;
  ASSERT_EQ(test::BuildJob(e, {{"", MediaFile("video_audio.mp4")}}, "-c:v mpeg4 -c:a aac", out), "");
  TProgressLog progress;
  progress.Attach(e, [](TCustomFFmpeg&, std::size_t) {});
  e.Stop(false);
  EXPECT_FALSE(e.StartConvert(false));
  EXPECT_TRUE(e.Terminated());
  EXPECT_FALSE(e.Finished());
  EXPECT_FALSE(e.FatalException()) << e.FatalMessage();
  EXPECT_EQ(test::Capture("ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 '" + out +
                          "'"),
            "");
}

}  // namespace
}  // namespace qv
