/*
 * Routes the media libraries' log output and the system's own messages to the handler of a single
 * TFFLogger. The library callback formats each call, adds a context prefix at the start of a line,
 * keeps unfinished lines per thread and folds identical repeated lines into a count, all under the
 * log lock, then delivers the finished lines outside it. The current logger lives in process-wide
 * state: an application TFFLogger registers itself on construction and displaces an automatic one
 * that FFLogger() creates on demand. The level is held twice, as the logger's FLogLevel and as the
 * library-scale LibLevel that the callback filters by.
 */
#include "runtime/FFLog.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "runtime/AVUtilStubs.h"
#include "runtime/Format.h"
#include "runtime/platform/Threads.h"
#include "runtime/MainThread.h"

namespace qv {
namespace {

// One finished line, collected under the log lock so it can be delivered after the lock is
// released.
struct PendingLine {
  std::uint64_t ThreadId;
  TLogLevel Level;
  std::string Text;
};

// Process-wide state of the bridge.
struct LogState {
  std::mutex LoggerLock;  // guards Current and AutoLogger
  // Either a registered application logger, which is not owned here, or AutoLogger.get().
  TFFLogger* Current = nullptr;
  std::unique_ptr<TFFLogger> AutoLogger;

  // Read by the callback without a lock; AV_LOG_INFO (32) maps to llInfo, the logger's default.
  std::atomic<int> LibLevel{AV_LOG_INFO};

  // The log lock: serialises the library callback. Guards the fields below.
  std::mutex Lock;
  // Entries are emptied once their line is complete, but not removed.
  std::unordered_map<std::uint64_t, std::string> Partial;  // unfinished line per thread
  // Previous and Repeat are shared by all threads, so a repeat is detected across threads, not per
  // thread.
  std::string Previous;                                    // previous composed text
  int Repeat = 0;
};

// A function-local static is built on first use, so the library callback can reach it at any time.
LogState& State() {
  static LogState s;
  return s;
}

// avcl points to a struct whose first member is its AVClass pointer. The result is "[parent @
// address] [name @ address]", or the second part alone, with addresses in 16 zero-padded hex
// digits; it is empty when the class pointer is null.
std::string ContextPrefix(void* avcl) {
  const AVClass* cls = *static_cast<const AVClass* const*>(avcl);
  if (cls == nullptr) return {};
  std::string prefix;
  if (cls->parent_log_context_offset != 0) {
    // The offset locates a pointer to the parent context inside avcl; the parent's first member is
    // its own AVClass pointer, so parent serves both as the item_name context and as the printed
    // address.
    auto* parent = *reinterpret_cast<AVClass***>(static_cast<std::uint8_t*>(avcl) + cls->parent_log_context_offset);
    if (parent != nullptr && *parent != nullptr)
      prefix = Format("[%s @ %016" PRIXPTR "] ", (*parent)->item_name(parent), reinterpret_cast<std::uintptr_t>(parent));
  }
  prefix += Format("[%s @ %016" PRIXPTR "]", cls->item_name(avcl), reinterpret_cast<std::uintptr_t>(avcl));
  return prefix;
}

std::string FormatMessage(const char* fmt, va_list vl) {
  // A lone "%s" copies its argument directly, and a null argument yields empty text instead of
  // being passed to vsnprintf.
  if (std::strcmp(fmt, "%s") == 0) {
    va_list copy;
    va_copy(copy, vl);
    const char* arg = va_arg(copy, const char*);
    va_end(copy);
    return arg ? std::string(arg) : std::string();
  }
  return FormatV(fmt, vl);
}

// Runs on whatever thread calls the library log, possibly several at once; it must not throw.
void LibraryLogCallback(void* avcl, int level, const char* fmt, va_list vl) noexcept {
  LogState& s = State();
  // Higher library levels are more verbose, so anything above the threshold is dropped before the
  // lock is taken.
  if (level > s.LibLevel.load() || fmt == nullptr) return;
  try {
    const std::uint64_t tid = CurrentThreadId();
    std::vector<PendingLine> lines;
    {
      std::lock_guard lock(s.Lock);
      // The first call from a thread creates its empty entry.
      std::string& partial = s.Partial[tid];
      std::string composed;
      // The prefix goes only at the start of a line; a continuation of a thread's unfinished line
      // is appended bare.
      if (avcl != nullptr && partial.empty()) composed = ContextPrefix(avcl);
      composed += FormatMessage(fmt, vl);
      // Only text ending in a line feed counts as a repeat, compared together with its prefix.
      // Three identical "x\n" calls deliver the first and raise Repeat to 2; the next different
      // message is then preceded by "Last message repeated 2 times".
      if (!composed.empty() && composed.back() == '\n' && composed == s.Previous) {
        ++s.Repeat;
        return;
      }
      // The summary line takes the level of the new message; a single suppressed copy (Repeat 1)
      // gets no summary.
      if (s.Repeat > 1) lines.push_back({tid, LibToLogLevel(level), Format("    Last message repeated %d times", s.Repeat)});
      s.Repeat = 0;
      s.Previous = composed;
      partial += composed;
      // A partial "ab" followed by "c\nd" yields the line "abc" and leaves "d" waiting for this
      // thread's next call.
      for (size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
        lines.push_back({tid, LibToLogLevel(level), partial.substr(0, nl)});
        partial.erase(0, nl + 1);
      }
    }
    // Delivered outside the log lock: a handler running on the main thread may
    // itself reach the library log, which needs the lock.
    if (lines.empty()) return;
    // May create the automatic logger. The logger's own level is not checked here; LibLevel has
    // already filtered.
    TFFLogger& logger = FFLogger();
    for (const PendingLine& l : lines) logger.Deliver(&logger, l.ThreadId, l.Level, l.Text);
  } catch (...) {
    // Nothing may cross back into the library.
  }
}

}  // namespace

// llInfo (ordinal 5) gives 32, and llQuiet gives -8.
int LogLevelToLib(TLogLevel level) noexcept { return 8 * static_cast<int>(level) - 8; }

// Division truncates toward zero: -8 gives llQuiet, 24 and 31 give llWarning, 40 gives llVerbose,
// 56 gives 8, which is clamped to llDebug, and -16 gives -1, which is clamped to llQuiet.
TLogLevel LibToLogLevel(int level) noexcept {
  return static_cast<TLogLevel>(std::clamp(level / 8 + 1, 0, static_cast<int>(TLogLevel::llDebug)));
}

std::uint64_t CurrentThreadId() noexcept { return platform::CurrentThreadId(); }

// Register throws when another application logger is current, so the construction fails.
TFFLogger::TFFLogger() { Register(); }

// Does not register: FFLogger() installs it while already holding the non-recursive LoggerLock,
// which Register would take again.
TFFLogger::TFFLogger(AutoTag) : FAutoCreated(true) {}

void TFFLogger::Register() {
  LogState& s = State();
  // The displaced automatic logger's destructor takes LoggerLock, so it must run only after the
  // lock scope ends; by then Current is no longer that logger.
  std::unique_ptr<TFFLogger> replaced;  // freed after the lock is released
  {
    std::lock_guard lock(s.LoggerLock);
    if (s.Current != nullptr) {
      // The state stays unchanged when this throws.
      if (!s.Current->FAutoCreated) throw std::logic_error("Allow creating only one instance of TFFLogger.");
      replaced = std::move(s.AutoLogger);
      s.Current = nullptr;
    }
    // Takes the library-scale level, so a level set earlier through the automatic logger carries
    // over.
    FLogLevel = LibToLogLevel(s.LibLevel.load());
    s.Current = this;
  }
}

// After this, the next FFLogger() call creates a new automatic logger with no handler.
TFFLogger::~TFFLogger() {
  LogState& s = State();
  std::lock_guard lock(s.LoggerLock);
  if (s.Current == this) s.Current = nullptr;
}

TFFLogger& FFLogger() {
  LogState& s = State();
  std::lock_guard lock(s.LoggerLock);
  if (s.Current == nullptr) {
    // The AutoTag constructor is private and reachable only through the friend FFLogger(), so
    // make_unique cannot call it.
    s.AutoLogger.reset(new TFFLogger(TFFLogger::AutoTag{}));
    s.AutoLogger->FLogLevel = LibToLogLevel(s.LibLevel.load());
    s.Current = s.AutoLogger.get();
  }
  return *s.Current;
}

void TFFLogger::SetLogLevel(TLogLevel Value) {
  // An equal level returns early and is not reapplied to the library. While the libraries are
  // unbound, only FLogLevel changes; InstallAVLogCallback applies it later.
  if (Value == FLogLevel) return;
  FLogLevel = Value;
  if (av::av_log_set_level) {
    // Keeps the callback's threshold equal to the level the library is given.
    State().LibLevel = LogLevelToLib(Value);
    av::av_log_set_level(LogLevelToLib(Value));
  }
}

void TFFLogger::OptLogLevel(const std::string& arg) {
  // Each name's index equals its TLogLevel ordinal; the match ignores letter case.
  static const char* const kNames[] = {"quiet", "panic", "fatal", "error", "warning", "info", "verbose", "debug"};
  for (int i = 0; i < 8; ++i) {
    if (strcasecmp(arg.c_str(), kNames[i]) == 0) {
      SetLogLevel(static_cast<TLogLevel>(i));
      return;
    }
  }
  char* end = nullptr;
  errno = 0;
  // Numbers are library levels: "24" gives llWarning, and "99" gives llDebug after clamping. errno
  // is cleared first so that ERANGE reflects this call only.
  const long n = std::strtol(arg.c_str(), &end, 10);
  // Empty text would leave end at the terminator and pass, so it is rejected explicitly; the INT32
  // bounds matter where long is 64 bits.
  if (arg.empty() || *end != '\0' || errno == ERANGE || n < INT32_MIN || n > INT32_MAX)
    throw std::runtime_error(Format("'%s' is not a valid integer value", arg.c_str()));
  SetLogLevel(LibToLogLevel(static_cast<int>(n)));
}

void TFFLogger::InstallAVLogCallback() {
  if (!av::av_log_set_callback || !av::av_log_set_level)
    throw std::logic_error("FFLog: av_log_set_callback and av_log_set_level are not bound");
  av::av_log_set_callback(LibraryLogCallback);
  // Applied after the callback is installed, so the callback and the library start with the same
  // threshold.
  State().LibLevel = LogLevelToLib(FLogLevel);
  av::av_log_set_level(LogLevelToLib(FLogLevel));
}

void TFFLogger::Log(const TLogSender* Sender, TLogLevel ALogLevel, const std::string& ALogMsg) {
  // The handler and level checks happen here because Deliver does neither level filtering.
  if (FOnLog && ALogLevel <= FLogLevel) Deliver(Sender, CurrentThreadId(), ALogLevel, ALogMsg);
}

void TFFLogger::LogFmt(const TLogSender* Sender, TLogLevel ALogLevel, const char* fmt, ...) {
  if (!FOnLog || ALogLevel > FLogLevel) return;
  va_list args;
  va_start(args, fmt);
  // Formatting happens only after the checks, so suppressed messages are never formatted.
  std::string msg = FormatV(fmt, args);
  va_end(args);
  Deliver(Sender, CurrentThreadId(), ALogLevel, msg);
}

// With FTriggerEventInMainThread true (the default), the handler runs through
// MainThread::Synchronize.
void TFFLogger::Deliver(const TLogSender* Sender, std::uint64_t threadId, TLogLevel level, const std::string& msg) {
  if (!FOnLog) return;
  if (FTriggerEventInMainThread)
    MainThread::Synchronize([&] { FOnLog(Sender, threadId, level, msg); });
  else
    FOnLog(Sender, threadId, level, msg);
}

}  // namespace qv
