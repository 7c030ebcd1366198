/*
 * Tests TFFLogger, which takes the library's log calls and joins each thread's pieces into whole
 * lines. It filters them by level, folds repeated lines and passes each to the OnLog handler. The
 * fixture loads the system libraries, sets debug level and records each delivered line with its
 * sender, thread, level and whether it ran on the main thread; the mutex guards the list because
 * handlers may run on other threads. A logger made by the application replaces the automatic one
 * while it lives. By default a worker's lines are run on the main thread through MainThread while
 * the worker waits.
 */
#include "runtime/FFLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <mutex>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "runtime/AVCodecStubs.h"
#include "runtime/AVUtilStubs.h"
#include "runtime/Format.h"
#include "runtime/MainThread.h"

namespace qv {
namespace {

// OnMain holds MainThread::IsMainThread() as seen when the handler ran.
struct Line {
  const TLogSender* Sender;
  std::uint64_t ThreadId;
  TLogLevel Level;
  std::string Text;
  bool OnMain;
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::LoadSystemLibraries());
    logger.SetLogLevel(TLogLevel::llDebug);
    logger.SetOnLog([this](const TLogSender* s, std::uint64_t tid, TLogLevel level, const std::string& msg) {
      std::lock_guard lock(mutex);
      lines.push_back({s, tid, level, msg, MainThread::IsMainThread()});
    });
  }
  // Each test loads the libraries in SetUp, so each unloads them all here.
  void TearDown() override { FFLoader().Unload(TLibraries::All()); }
  std::vector<std::string> Texts() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const Line& l : lines) out.push_back(l.Text);
    return out;
  }

  TFFLogger logger;
  std::mutex mutex;
  std::vector<Line> lines;
};

TEST(LogLevelTest, ConvertsBetweenLibraryAndComponentScales) {
  // Library levels come in steps of 8, and each value maps to the step at or below it: 23 gives
  // error like 16, -7 through 7 give panic, -8 and below give quiet, and 56, above debug, stays
  // debug.
  const std::pair<int, TLogLevel> table[] = {
      {-100, TLogLevel::llQuiet}, {-8, TLogLevel::llQuiet},   {-7, TLogLevel::llPanic},  {7, TLogLevel::llPanic},
      {8, TLogLevel::llFatal},    {16, TLogLevel::llError},   {23, TLogLevel::llError},  {24, TLogLevel::llWarning},
      {32, TLogLevel::llInfo},    {40, TLogLevel::llVerbose}, {48, TLogLevel::llDebug},  {56, TLogLevel::llDebug}};
  for (const auto& [lib, level] : table) EXPECT_EQ(LibToLogLevel(lib), level) << lib;
  // The reverse is linear: component level i gives 8*i-8, so level 0 gives -8 and level 7 gives
  // 48.
  for (int i = 0; i <= 7; ++i) EXPECT_EQ(LogLevelToLib(static_cast<TLogLevel>(i)), 8 * i - 8);
}

TEST_F(LogTest, AssemblesPiecesIntoLinesWithTheLevelOfTheLastPiece) {
  av::av_log(nullptr, AV_LOG_INFO, "abc");
  // A piece with no newline is held until its line ends.
  EXPECT_TRUE(lines.empty());
  av::av_log(nullptr, AV_LOG_WARNING, "def\n");
  // One piece with two newlines yields two lines.
  av::av_log(nullptr, AV_LOG_INFO, "a\nb\n");
  av::av_log(nullptr, AV_LOG_INFO, "%s", static_cast<const char*>(nullptr));  // adds nothing
  av::av_log(nullptr, AV_LOG_INFO, "%d%s\n", 42, "x");
  ASSERT_EQ(Texts(), (std::vector<std::string>{"abcdef", "a", "b", "42x"}));
  // The joined line takes the level of its last piece, warning, not the info level of "abc".
  EXPECT_EQ(lines[0].Level, TLogLevel::llWarning);
  // Lines from the library name the logger itself as sender.
  EXPECT_EQ(lines[0].Sender, &logger);
  EXPECT_EQ(lines[0].ThreadId, CurrentThreadId());
}

TEST_F(LogTest, LongMessagesArriveWhole) {
  const std::string text(5000, 'x');
  // A 5000-character message must arrive as one line, neither split nor cut short.
  av::av_log(nullptr, AV_LOG_INFO, "%s\n", text.c_str());
  ASSERT_EQ(Texts(), std::vector<std::string>{text});
}

TEST_F(LogTest, SuppressesRepeatedLines) {
  for (int i = 0; i < 4; ++i) av::av_log(nullptr, AV_LOG_INFO, "same\n");
  av::av_log(nullptr, AV_LOG_INFO, "other\n");
  av::av_log(nullptr, AV_LOG_INFO, "other\n");
  av::av_log(nullptr, AV_LOG_INFO, "last\n");
  // Four "same" lines give one line plus a note counting the three suppressed copies; the second
  // "other" produces no note at all.
  EXPECT_EQ(Texts(), (std::vector<std::string>{"same", "    Last message repeated 3 times", "other", "last"}));
}

TEST_F(LogTest, PrefixesLinesOfALibraryContext) {
  AVCodecContext* ctx = av::avcodec_alloc_context3(av::avcodec_find_encoder_by_name("mpeg4"));
  ASSERT_NE(ctx, nullptr);
  av::av_log(ctx, AV_LOG_ERROR, "first ");
  av::av_log(ctx, AV_LOG_ERROR, "piece\n");  // continues the line: no second prefix
  // The prefix holds the context's item name and its address as 16 upper-case hex digits,
  // formatted before the context is freed.
  const std::string expected = Format("[mpeg4 @ %016" PRIXPTR "]first piece", reinterpret_cast<std::uintptr_t>(ctx));
  av::avcodec_free_context(&ctx);
  EXPECT_EQ(Texts(), std::vector<std::string>{expected});
}

TEST_F(LogTest, KeepsEachThreadsPartialLineApart) {
  test::Latch aStarted(1), bStarted(1), aEnded(1);
  std::uint64_t aId = 0, bId = 0;
  // Lines are handed over on the worker threads, so nothing has to pump the main thread.
  logger.SetTriggerEventInMainThread(false);
  // The latches force A's line to stay open while B starts and finishes its first piece, so each
  // thread's partial line has to be kept apart.
  std::thread a([&] {
    aId = CurrentThreadId();
    av::av_log(nullptr, AV_LOG_INFO, "A1 ");
    aStarted.count_down();
    bStarted.wait();
    av::av_log(nullptr, AV_LOG_INFO, "A2\n");
    aEnded.count_down();
  });
  std::thread b([&] {
    bId = CurrentThreadId();
    aStarted.wait();
    av::av_log(nullptr, AV_LOG_INFO, "B1 ");
    bStarted.count_down();
    aEnded.wait();
    av::av_log(nullptr, AV_LOG_INFO, "B2\n");
  });
  a.join();
  b.join();
  ASSERT_EQ(Texts(), (std::vector<std::string>{"A1 A2", "B1 B2"}));
  EXPECT_EQ(lines[0].ThreadId, aId);
  EXPECT_EQ(lines[1].ThreadId, bId);
}

TEST_F(LogTest, FiltersByLevel) {
  logger.SetLogLevel(TLogLevel::llError);
  av::av_log(nullptr, AV_LOG_WARNING, "library warning\n");
  // Direct Log calls are filtered by the same level as library lines.
  logger.Log(nullptr, TLogLevel::llWarning, "direct warning");
  av::av_log(nullptr, AV_LOG_ERROR, "library error\n");
  logger.LogFmt(nullptr, TLogLevel::llError, "direct %s", "error");
  EXPECT_EQ(Texts(), (std::vector<std::string>{"library error", "direct error"}));
  // Setting the logger's level also sets the library's own level.
  EXPECT_EQ(av::av_log_get_level(), AV_LOG_ERROR);
}

TEST_F(LogTest, OptLogLevelTakesNamesAndNumbers) {
  // Names match in any case; numbers are library levels converted as above, so 20 gives error, -1
  // panic and 99 debug.
  const std::pair<const char*, TLogLevel> table[] = {
      {"Warning", TLogLevel::llWarning}, {"QUIET", TLogLevel::llQuiet}, {"debug", TLogLevel::llDebug},
      {"20", TLogLevel::llError},        {"-1", TLogLevel::llPanic},    {"99", TLogLevel::llDebug}};
  for (const auto& [text, level] : table) {
    logger.OptLogLevel(text);
    EXPECT_EQ(logger.LogLevel(), level) << text;
  }
  logger.SetLogLevel(TLogLevel::llInfo);
  // An unknown name, or a number with text after it, throws and leaves the level as it was.
  EXPECT_THROW(logger.OptLogLevel("loud"), std::runtime_error);
  EXPECT_THROW(logger.OptLogLevel("12abc"), std::runtime_error);
  EXPECT_EQ(logger.LogLevel(), TLogLevel::llInfo);
}

TEST_F(LogTest, WorkerLinesRunOnTheMainThreadWhileTheWorkerWaits) {
  std::atomic<bool> returned{false};
  bool workerWaited = false;
  logger.SetOnLog([&](const TLogSender*, std::uint64_t, TLogLevel, const std::string& msg) {
    {
      std::lock_guard lock(mutex);
      lines.push_back({nullptr, 0, TLogLevel::llInfo, msg, MainThread::IsMainThread()});
    }
    if (msg == "from worker") {
      // True only if the worker had not yet returned, which shows it waits while the main thread
      // runs the handler.
      workerWaited = !returned;
      // The handler reaches the library log itself; it must not deadlock.
      av::av_log(nullptr, AV_LOG_INFO, "from handler\n");
    }
  });
  std::thread worker([&] {
    av::av_log(nullptr, AV_LOG_INFO, "from worker\n");
    returned = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The worker stays blocked until this loop pumps its line on the main thread; the deadline only
  // ends a hang.
  while (!returned && std::chrono::steady_clock::now() < deadline) {
    MainThread::CheckSynchronize();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  worker.join();
  ASSERT_EQ(Texts(), (std::vector<std::string>{"from worker", "from handler"}));
  EXPECT_TRUE(lines[0].OnMain);
  EXPECT_TRUE(workerWaited);
}

TEST(LoggerLifetimeTest, ApplicationLoggerReplacesTheAutomaticOne) {
  TFFLogger& automatic = FFLogger();
  EXPECT_TRUE(automatic.AutoCreated());
  {
    // Making a logger turns it into the one FFLogger returns; a second one throws logic_error, and
    // once this one is destroyed FFLogger falls back to an automatic logger.
    TFFLogger app;
    EXPECT_FALSE(app.AutoCreated());
    EXPECT_EQ(&FFLogger(), &app);
    try {
      TFFLogger second;
      ADD_FAILURE() << "a second application logger was accepted";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "Allow creating only one instance of TFFLogger.");
    }
    EXPECT_EQ(&FFLogger(), &app);
  }
  EXPECT_TRUE(FFLogger().AutoCreated());
}

TEST(LoggerLifetimeTest, LoadingAvutilInstallsTheCallbackOnlyWhenAsked) {
  std::vector<std::string> got;
  TFFLogger logger;
  logger.SetOnLog([&](const TLogSender*, std::uint64_t, TLogLevel, const std::string& m) { got.push_back(m); });
  // With installation off, loading avutil keeps the library's default output to stderr.
  FFLoader().SetInstallLogger(false);
  ASSERT_TRUE(test::LoadSystemLibraries());
  testing::internal::CaptureStderr();
  av::av_log(nullptr, AV_LOG_ERROR, "to stderr\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr\n");
  EXPECT_TRUE(got.empty());
  // The setting takes effect at the next load, so the libraries are unloaded and loaded again.
  FFLoader().Unload(TLibraries::All());
  FFLoader().SetInstallLogger(true);
  ASSERT_TRUE(test::LoadSystemLibraries());
  av::av_log(nullptr, AV_LOG_ERROR, "to the logger\n");
  EXPECT_EQ(got, std::vector<std::string>{"to the logger"});
  FFLoader().Unload(TLibraries::All());
}

}  // namespace
}  // namespace qv
