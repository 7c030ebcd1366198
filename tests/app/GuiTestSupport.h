// Shared by the window tests: one offscreen application per test process, a
// loop that serves its events while waiting, and the long clip they merge.
#pragma once

#include <QApplication>
#include <QList>
#include <QThread>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "TestSupport.h"
#include "app/GuiApplication.h"
#include "app/Previewer.h"
#include "app/QtMainThread.h"

namespace qv::test {

inline std::filesystem::path MakeTempDir(const char* tag) {
  std::string templ = (std::filesystem::temp_directory_path() / (std::string("qv-gui-") + tag + "-XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return templ;
}

// The application, made on first use with a home, run-time and configuration
// folder of its own; name is the program name it reports.
inline QApplication& App(const char* name) {
  static std::filesystem::path home = MakeTempDir("home");
  static bool env = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", MakeTempDir("run").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    return true;
  }();
  (void)env;
  static int argc = 1;
  static std::string program = name;
  static char* argv[] = {program.data(), nullptr};
  // Never destroyed: the media libraries and the loader outlive every test body.
  static QApplication* app = new TGuardedApplication(argc, argv);
  static bool hooked = [] {
    InstallQtMainThreadHook();
    return true;
  }();
  (void)hooked;
  return *app;
}

// Serves the event loop (and so the encoder's events) until cond holds or ms pass.
template <class F>
bool WaitFor(F cond, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

// Serves every event posted before the call (queued calls run in order):
// what a worker has posted by now has been handled when it returns true.
inline bool ServePostedEvents() {
  bool served = false;
  QMetaObject::invokeMethod(QCoreApplication::instance(), [&served] { served = true; }, Qt::QueuedConnection);
  return WaitFor([&] { return served; }, 60000);
}

// A 40-second clip, long enough to pause, stop and close during its merge.
// Made once per build folder; test binaries may race to make it.
inline std::string LongVideo() {
  const std::string path = TestDataDir() + "/media/gui_long.mp4";
  if (!std::filesystem::exists(path)) {
    const std::string tmp = path + "." + std::to_string(::getpid()) + ".tmp.mp4";
    Capture("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=25:duration=40 -f lavfi -i "
             "sine=frequency=440:duration=40 -c:v mpeg4 -q:v 6 -c:a aac -shortest '" + tmp + "' && mv '" + tmp +
             "' '" + path + "'");
  }
  return path;
}

// Every preview window alive, shown or not.
inline QList<TPreviewWindow*> PreviewWindows() {
  QList<TPreviewWindow*> found;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* p = qobject_cast<TPreviewWindow*>(w)) found << p;
  return found;
}

}  // namespace qv::test
