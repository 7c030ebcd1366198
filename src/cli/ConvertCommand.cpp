// quorvane convert: one job in the engine's option language.
//   quorvane convert [options] -i INPUT [[options] -i INPUT]... [options] OUTPUT
// The options before an input apply to that input (global ones as well), the
// options after the last input to the output, as the encoder builds a task:
// per file its options are parsed, then the file is opened.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/Commands.h"
#include "engine/FFmpeg.h"
#include "runtime/FFLoad.h"
#include "runtime/FFLog.h"
#include "runtime/Format.h"
#include "runtime/MainThread.h"
#include "cli/MainLoop.h"
#include "runtime/platform/Console.h"

namespace qv::cli {
namespace {

constexpr const char* kUsage =
    "usage: quorvane convert [options] -i INPUT [[options] -i INPUT]... [options] OUTPUT\n"
    "       quorvane convert --help   list the options\n";

// The engine's tokenizer reads quotes and backslashes: quote every token so
// that file names and filter texts reach it unchanged.
std::string QuoteToken(const std::string& token) {
  // A non-empty token with no space, tab, quote or backslash goes through bare; an empty token is
  // quoted, so it still counts as a token.
  if (!token.empty() && token.find_first_of(" \t\"\\") == std::string::npos) return token;
  std::string out = "\"";
  // Backslashes are counted rather than copied, because how many get written depends on what
  // follows them.
  std::size_t backslashes = 0;
  for (char c : token) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Before a quote, each backslash is doubled and one more escapes the quote: the token a\"b
      // is written as "a\\\"b".
      out.append(backslashes * 2 + 1, '\\');
    } else {
      // Backslashes not followed by a quote are literal and are kept as they are.
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Trailing backslashes are doubled so that they do not escape the closing quote.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string JoinTokens(const std::vector<std::string>& tokens) {
  std::string text;
  for (const std::string& t : tokens) {
    if (!text.empty()) text += ' ';
    text += QuoteToken(t);
  }
  return text;
}

// Whether option token (with its dash) takes the next token as its argument.
bool TakesArgument(const std::string& token) {
  // The name is looked up without its dash.
  const std::string name = token.substr(1);
  if (const TOptionDef* row = TCustomFFmpeg::FindOption(name)) return row->flags.Has(TOptionFlag::HasArg);
  // The noNAME form of a boolean option takes no argument.
  if (name.starts_with("no"))
    if (const TOptionDef* row = TCustomFFmpeg::FindOption(name.substr(2)); row != nullptr && row->flags.Has(TOptionFlag::Bool)) return false;
  return true;  // a library option: name value
}

void PrintHelp() {
  std::printf("%s\noptions:\n", kUsage);
  for (const TOptionDef& row : TCustomFFmpeg::OptionTable()) {
    if (row.name == nullptr || *row.name == '\0') continue;
    std::string head = std::string("-") + row.name;
    if (row.argname != nullptr) head += std::string(" <") + row.argname + ">";
    // Heads are padded to 28 columns so that the help texts line up.
    std::printf("  %-28s %s\n", head.c_str(), row.help != nullptr ? row.help : "");
  }
  std::printf("\nCodec, format and scaler options of the libraries are accepted as -name value.\n");
}

struct TInput {
  std::vector<std::string> options;
  std::string file;
};

// The console: log lines and the progress line share the terminal.
class TConsole {
 public:
  explicit TConsole(bool terminal) : FTerminal(terminal) {}
  void Log(const std::string& line) {
    std::lock_guard lock(FLock);
    // An unfinished progress line is erased first, so the log line does not run into it.
    ClearProgress();
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  // On a terminal the line is redrawn in place: a carriage return, the text, then an erase to the
  // end of the line to remove leftovers of a longer earlier line. FShown records that a partial
  // line is on screen. Off a terminal only the last line is written, so redirected output gets no
  // intermediate lines.
  void Progress(const std::string& line, bool last) {
    std::lock_guard lock(FLock);
    if (FTerminal) {
      std::fprintf(stderr, "\r%s\033[K%s", line.c_str(), last ? "\n" : "");
      FShown = !last;
    } else if (last) {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
    std::fflush(stderr);
  }
  void Finish() {
    std::lock_guard lock(FLock);
    ClearProgress();
  }

 private:
  void ClearProgress() {
    if (FShown) std::fprintf(stderr, "\r\033[K");
    FShown = false;
  }
  std::mutex FLock;  // guards FShown and the order of what reaches stderr
  bool FTerminal;
  bool FShown = false;
};

// Formats microseconds as hh:mm:ss.cc: 3,723,450,000 us gives 01:02:03.45. A negative time shows
// as zero.
std::string Clock(std::int64_t us) {
  if (us < 0) us = 0;
  const std::int64_t s = us / 1000000;
  return Format("%02lld:%02lld:%02lld.%02lld", static_cast<long long>(s / 3600), static_cast<long long>(s / 60 % 60),
                static_cast<long long>(s % 60), static_cast<long long>(us % 1000000 / 10000));
}

}  // namespace

int RunConvert(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::fprintf(stderr, "%s", kUsage);
    return kExitUsage;
  }
  // Help is recognised only as the first argument.
  if (args[0] == "-h" || args[0] == "--help") {
    PrintHelp();
    return kExitOk;
  }

  // Split the command line into inputs, output options and the output.
  std::vector<TInput> inputs;
  std::vector<std::string> pending;
  std::string output;
  std::string logLevel;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Each -i closes a group: the options gathered since the previous -i belong to this input, and
    // pending starts over.
    if (a == "-i") {
      if (i + 1 >= args.size()) {
        std::fprintf(stderr, "quorvane convert: -i needs a file name\n%s", kUsage);
        return kExitUsage;
      }
      inputs.push_back({std::move(pending), args[++i]});
      pending.clear();
    } else if (a.size() > 1 && a[0] == '-') {
      pending.push_back(a);
      // An option that takes a value swallows the next word even when it begins with a dash; an
      // option in last place keeps no value.
      if (TakesArgument(a) && i + 1 < args.size()) {
        // The log level is noted here so that it is set on the logger before the engine parses
        // anything.
        if (a == "-loglevel" || a == "-v") logLevel = args[i + 1];
        pending.push_back(args[++i]);
      }
    } else if (i + 1 == args.size()) {
      output = a;
    } else {
      std::fprintf(stderr, "quorvane convert: unexpected argument \"%s\"\n%s", a.c_str(), kUsage);
      return kExitUsage;
    }
  }
  // After the loop, pending holds the output's options.
  if (inputs.empty() || output.empty()) {
    std::fprintf(stderr, "quorvane convert: %s\n%s", inputs.empty() ? "no input file" : "no output file", kUsage);
    return kExitUsage;
  }

  TFFLoader& loader = FFLoader();
  loader.SetLibraryPath(LibraryFolder());
  // The libraries are loaded from LibraryFolder() before any engine exists; a failure there is
  // exit 1, not a usage error.
  if (!loader.Load(kEncoderLibraries)) {
    std::fprintf(stderr, "quorvane convert: %s\n", loader.LastErrMsg().c_str());
    return kExitFailed;
  }

  MainThread::BindToCurrentThread();
  TConsole console(platform::StderrIsTerminal());
  FFLogger().SetTriggerEventInMainThread(false);
  // Info is the level unless -loglevel or -v was given, in which case that value replaces it.
  FFLogger().SetLogLevel(TLogLevel::llInfo);
  if (!logLevel.empty()) {
    try {
      // A level the logger does not accept throws, and this is reported as a usage error.
      FFLogger().OptLogLevel(logLevel);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "quorvane convert: %s\n", e.what());
      return kExitUsage;
    }
  }
  FFLogger().SetOnLog([&console](const TLogSender*, std::uint64_t, TLogLevel, const std::string& msg) {
    // The library ends some lines itself; the bridge hands them over whole.
    std::string line = msg;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    console.Log(line);
  });

  int exitCode = kExitOk;
  {
    TCustomFFmpeg engine;
    try {
      for (const TInput& in : inputs) {
        // Options are parsed and files opened in turn, one input at a time; the output's options
        // are parsed only once every input is open.
        engine.ParseOptions(JoinTokens(in.options));
        if (engine.OpenInputFile(nullptr, in.file) < 0) throw FFmpegException(engine.LastErrMsg());
      }
      engine.ParseOptions(JoinTokens(pending));
      if (engine.OpenOutputFile(output, false) < 0) throw FFmpegException(engine.LastErrMsg());
    } catch (const std::exception& e) {
      // The log callback holds console by reference, so it is detached before console goes out of
      // scope.
      FFLogger().SetOnLog(nullptr);
      console.Finish();
      std::fprintf(stderr, "quorvane convert: %s\n", e.what());
      return kExitFailed;
    }

    const auto started = std::chrono::steady_clock::now();
    engine.SetOnProgress([&](TCustomFFmpeg&, const TProgressInfo& info) {
      // A negative FileIndex marks the final report, which ends the progress line with a newline.
      const bool last = info.FileIndex < 0;
      const int frame = info.FrameNumber;
      const int fps = info.FPS;
      const float bitrate = info.BitRate;
      const std::int64_t size = info.CurrentSize;
      // A current time of INT64_MAX means it is not known yet and shows as zero.
      const std::int64_t cur = info.CurrentDuration == INT64_MAX ? 0 : info.CurrentDuration;
      const std::int64_t total = info.TotalDuration;
      std::string line;
      if (frame >= 0) line = Format("frame=%5d fps=%3d ", frame, fps);
      line += Format("size=%8.0fkB time=%s bitrate=%6.1fkbits/s", static_cast<double>(size) / 1024.0,
                     Clock(cur).c_str(), static_cast<double>(bitrate));
      // The time left, from the pace so far, when the total is known.
      if (!last && total > 0 && cur > 0) {
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() * 1e6;
        // The elapsed time is scaled by what is left over what is done: 20 s elapsed at 60 s of
        // 240 s gives 60 s left, and 25%.
        const double left = elapsed * static_cast<double>(total - std::min(cur, total)) / static_cast<double>(cur);
        line += Format(" %3d%% left=%s", static_cast<int>(100.0 * static_cast<double>(std::min(cur, total)) / total),
                       Clock(static_cast<std::int64_t>(left)).substr(0, 8).c_str());
      }
      console.Progress(line, last);
    });
    TMainLoop loop;
    // The engine's end wakes Run, whichever thread reports it.
    engine.SetOnTerminate([&](TCustomFFmpeg&) { loop.Finish(); });
    bool stopped = false;
    if (engine.StartConvert(true)) {
      engine.Resume();
      // Run returns once the job ends; on the first stop signal it asks the engine to stop without
      // waiting.
      stopped = loop.Run([&] { engine.Stop(false); });
      engine.Stop(true);
    }
    // The progress line is cleared and the callback detached before the final messages, so engine
    // output cannot interleave with them.
    console.Finish();
    FFLogger().SetOnLog(nullptr);
    // A fatal error outranks a stop, and a stop outranks input warnings; warnings still give exit
    // 1 although the output was written.
    if (engine.FatalException()) {
      std::fprintf(stderr, "quorvane convert: %s\n", engine.FatalMessage().c_str());
      exitCode = kExitFailed;
    } else if (stopped || !engine.Finished()) {
      std::fprintf(stderr, "quorvane convert: stopped; the output holds what was done so far\n");
      exitCode = kExitInterrupted;
    } else if (!engine.InputWarning().empty()) {
      std::istringstream lines(engine.InputWarning());
      // Each warning line gets the program's prefix.
      for (std::string line; std::getline(lines, line);) std::fprintf(stderr, "quorvane convert: %s\n", line.c_str());
      std::fprintf(stderr, "quorvane convert: the output holds what was read\n");
      exitCode = kExitFailed;
    }
  }
  return exitCode;
}

}  // namespace qv::cli
