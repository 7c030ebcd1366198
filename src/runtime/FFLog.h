// The log bridge: every diagnostic line of the system and of the media
// libraries ends in the OnLog event of the one TFFLogger.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "runtime/FFBaseComponent.h"

namespace qv {

enum class TLogLevel : std::uint8_t { llQuiet, llPanic, llFatal, llError, llWarning, llInfo, llVerbose, llDebug };

// 8 x ordinal - 8: llQuiet -8 ... llDebug 48.
int LogLevelToLib(TLogLevel level) noexcept;
// Library level divided by 8 (truncated) plus 1, limited to llQuiet ... llDebug.
TLogLevel LibToLogLevel(int level) noexcept;

// (Sender, system thread id, level, one line without its line feed)
using TLogEvent = std::function<void(const TLogSender* Sender, std::uint64_t AThreadID, TLogLevel ALogLevel,
                                     const std::string& ALogMsg)>;

// The system thread id of the calling thread.
std::uint64_t CurrentThreadId() noexcept;

class TFFLogger : public TFFBaseComponent {
 public:
  // An application logger. It replaces an automatically created one; a second
  // application logger is a programming error (std::logic_error).
  TFFLogger();
  ~TFFLogger() override;
  TFFLogger(const TFFLogger&) = delete;
  TFFLogger& operator=(const TFFLogger&) = delete;

  bool AutoCreated() const { return FAutoCreated; }
  bool TriggerEventInMainThread() const { return FTriggerEventInMainThread; }
  void SetTriggerEventInMainThread(bool Value) { FTriggerEventInMainThread = Value; }
  TLogLevel LogLevel() const { return FLogLevel; }
  // Also applies the level to the libraries when they are loaded.
  void SetLogLevel(TLogLevel Value);
  // A level name ("quiet" ... "debug", any letter case) or a library level number.
  // Throws std::runtime_error for other text; LogLevel is then unchanged.
  void OptLogLevel(const std::string& arg);
  // Set on the main thread before producers run.
  void SetOnLog(TLogEvent Value) { FOnLog = std::move(Value); }
  const TLogEvent& OnLog() const { return FOnLog; }

  // Delivers when OnLog is set and ALogLevel <= LogLevel. Any thread.
  void Log(const TLogSender* Sender, TLogLevel ALogLevel, const std::string& ALogMsg);
  void LogFmt(const TLogSender* Sender, TLogLevel ALogLevel, const char* fmt, ...)
      __attribute__((format(printf, 4, 5)));

  // Installs the library log callback and applies the level; avutil must be bound.
  void InstallAVLogCallback();

  // Runs the handler with one line, on the main thread when asked to. Any thread.
  void Deliver(const TLogSender* Sender, std::uint64_t threadId, TLogLevel level, const std::string& msg);

 private:
  friend TFFLogger& FFLogger();
  struct AutoTag {};
  explicit TFFLogger(AutoTag);
  void Register();

  bool FAutoCreated = false;
  bool FTriggerEventInMainThread = true;
  TLogLevel FLogLevel = TLogLevel::llInfo;
  TLogEvent FOnLog;
};

// The current logger; creates one automatically when there is none.
TFFLogger& FFLogger();

}  // namespace qv
