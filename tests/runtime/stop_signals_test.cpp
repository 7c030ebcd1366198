// The user's stop requests reach a command-line job instead of ending the process.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "runtime/platform/StopSignals.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace qv::platform {
namespace {

// Ctrl-C as the console delivers it. false: there is no console to press it in.
bool PressCtrlC() {
#ifdef _WIN32
  // A process started without one (a service, a headless run) gets its own.
  if (GetConsoleWindow() == nullptr) AllocConsole();
  return GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
#else
  return std::raise(SIGINT) == 0;
#endif
}

void WaitForCount(const TStopSignals& signals, int count) {
  // Windows runs console handlers on a thread of their own.
  while (signals.Count() < count) std::this_thread::yield();
}

TEST(StopSignals, CtrlCAndTerminationRequestsAreCountedNotFatal) {
  TStopSignals signals;
  EXPECT_EQ(signals.Count(), 0);
  ASSERT_EQ(std::raise(SIGTERM), 0);
  WaitForCount(signals, 1);
  if (!PressCtrlC()) GTEST_SKIP() << "no console to send Ctrl-C to";
  WaitForCount(signals, 2);
  EXPECT_EQ(signals.Count(), 2);
}

TEST(StopSignals, EachHolderStartsFromNoRequest) {
  {
    TStopSignals first;
    ASSERT_EQ(std::raise(SIGTERM), 0);
    WaitForCount(first, 1);
  }
  TStopSignals second;
  EXPECT_EQ(second.Count(), 0);
}

}  // namespace
}  // namespace qv::platform
