// The engine's option parsing: the option lookup, one option, an option
// string, presets and preset files.
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include "engine/FFmpeg.h"
#include "runtime/FFLog.h"
#include "runtime/Format.h"

namespace qv {

namespace {

std::string Trim(const std::string& s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains from is not
  // replaced again.
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

[[noreturn]] void TableDefect(const TOptionDef& po, const char* what) {
  // Raised for option table rows that cannot work, as an exception rather than an AVERROR code.
  throw std::logic_error(std::string("option table row ") + what + ": " + po.name);
}

// The argument as the row's value type: the one conversion for global
// settings, context fields and per-stream entries alike. The number and time
// parsers throw their own messages.
TSpecOptValue ConvertValue(const TOptionDef& po, const std::string& opt, const std::string& arg, int boolVal) {
  using enum TOptionFlag;
  // The first matching flag wins, in the order String, Bool, Int, Int64, Time, Float, Double. Bool
  // ignores the text and uses the value decided by the "no" prefix.
  if (po.flags.Has(String)) return arg;
  if (po.flags.Has(Bool)) return boolVal;
  if (po.flags.Has(Int)) return ParseInt(opt, arg);
  if (po.flags.Has(Int64)) return ParseInt64(opt, arg);
  if (po.flags.Has(Time)) return ParseTimeValue(opt, arg, true);
  if (po.flags.Has(Float)) return ParseFloat(opt, arg);
  if (po.flags.Has(Double)) return ParseDouble(opt, arg);
  TableDefect(po, "without a value type");
}

template <class Field>
void StoreValue(const TOptionDef& po, Field& field, TSpecOptValue&& value) {
  using Stored = std::conditional_t<std::is_same_v<Field, std::optional<std::string>>, std::string, Field>;
  Stored* v = std::get_if<Stored>(&value);
  if (!v) TableDefect(po, "has a value type its target cannot hold");
  field = std::move(*v);
}

// True for the two handler signatures, without and with the options context.
template <class T>
inline constexpr bool kIsHandler = std::is_same_v<T, TOptFuncArg> || std::is_same_v<T, TOptFunc2Arg>;

// Maps a pointer-to-member type to the class that owns the member. ParseOption uses it to tell
// context fields from engine settings.
template <class T>
struct TMemberOf;
template <class Field, class Owner>
struct TMemberOf<Field Owner::*> {
  using owner = Owner;
};

}  // namespace

const TOptionDef* TCustomFFmpeg::FindOption(const std::string& opt) {
  // Only the part before the first ':' is compared, so "codec:v" finds the "codec" row; the first
  // row with that name wins.
  const std::string_view name = std::string_view(opt).substr(0, opt.find(':'));
  for (const TOptionDef& po : OptionTable())
    if (name == po.name) return &po;
  return nullptr;
}

int TCustomFFmpeg::LocateOption(const std::vector<std::string>& tokens, const std::string& name) const {
  // Returns the index of the token naming the option, or -1. The value after an option that takes
  // an argument is skipped, so a value such as "-v" is not read as an option.
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string& token = tokens[i];
    if (token.empty() || token[0] != '-') continue;
    const std::string opt = token.substr(1);
    const TOptionDef* po = FindOption(opt);
    // A "no" prefix counts only when the rest names a boolean option, matching ParseOption.
    if (!po && opt.starts_with("no")) {
      po = FindOption(opt.substr(2));
      if (po && !po->flags.Has(TOptionFlag::Bool)) po = nullptr;
    }
    if (opt == name || (po && name == po->name)) return static_cast<int>(i);
    if (po && po->flags.Has(TOptionFlag::HasArg)) ++i;
  }
  return -1;
}

// Returns the number of extra tokens consumed (0 or 1) on success, or a negative code.
// ParseOptions advances by that count.
int TCustomFFmpeg::ParseOption(TOptionsContext& o, const std::string& opt, const std::optional<std::string>& arg) {
  std::string name = opt;
  int boolVal = 1;
  const TOptionDef* po = FindOption(name);
  // For a boolean row "stdin", "nostdin" sets it to 0. A "no" before a non-boolean name is an
  // error instead of falling back to the default row.
  if (!po && name.starts_with("no")) {
    po = FindOption(name.substr(2));
    if (!po || !po->flags.Has(TOptionFlag::Bool)) {
      FLastOptionError = Format("Unrecognized option \"%s\"", opt.c_str());
      LogOptionMessage(AV_LOG_ERROR, FLastOptionError);
      return AVERROR_OPTION_NOT_FOUND;
    }
    name = name.substr(2);
    boolVal = 0;
  }
  // Any other unknown name goes to the "default" row, which passes the name and value to the
  // library options.
  if (!po) po = FindOption("default");

  const bool takesArg = po->flags.Has(TOptionFlag::HasArg);
  if (takesArg && !arg) {
    FLastOptionError = Format("Missing argument for option \"%s\"", opt.c_str());
    LogOptionMessage(AV_LOG_ERROR, FLastOptionError);
    return AVERROR(EINVAL);
  }
  // Options without an argument get an empty string and report 0 tokens taken, even when a next
  // token was supplied.
  const std::string value = arg.value_or(std::string());
  const int taken = takesArg ? 1 : 0;

  return std::visit(
      [&](auto target) -> int {
        using T = decltype(target);
        if constexpr (kIsHandler<T>) {
          // Cleared so that a message set by the handler can be detected and placed ahead of the
          // generic one.
          FLastOptionError.clear();
          int ret;
          if constexpr (std::is_same_v<T, TOptFunc2Arg>)
            ret = (this->*target)(o, opt, value);
          else
            ret = (this->*target)(opt, value);
          if (ret < 0) {
            const std::string msg =
                Format("Failed to set value \"%s\" for option \"%s\"", value.c_str(), opt.c_str());
            // The handler's own message stays first, and the generic message follows after a line
            // break.
            FLastOptionError = FLastOptionError.empty() ? msg : FLastOptionError + "\r\n" + msg;
            LogOptionMessage(AV_LOG_ERROR, msg);
            return ret;
          }
          return taken;
        } else {
          TSpecOptValue converted = ConvertValue(*po, opt, value, boolVal);
          if constexpr (std::is_same_v<T, std::vector<TSpecifierOpt> TOptionsContext::*>) {
            // A per-stream option appends an entry holding the specifier after the first ':', so
            // "codec:v" stores "v". Repeating the option appends again.
            TSpecifierOpt entry;
            const std::size_t colon = name.find(':');
            if (colon != std::string::npos) entry.specifier = name.substr(colon + 1);
            entry.u = std::move(converted);
            std::vector<TSpecifierOpt>& array = o.*target;
            GrowArray(array, static_cast<int>(array.size()) + 1);
            array.back() = std::move(entry);
          } else if constexpr (std::is_same_v<typename TMemberOf<T>::owner, TOptionsContext>) {
            StoreValue(*po, o.*target, std::move(converted));
          } else {
            StoreValue(*po, static_cast<TEngineSettings&>(*this).*target, std::move(converted));
          }
          return taken;
        }
      },
      po->u);
}

void TCustomFFmpeg::ParseOptions(const std::string& text) {
  if (text.empty()) return;
  FFLogger().Log(this, TLogLevel::llInfo, "ParseOptions: " + text);
  const std::vector<std::string> tokens = TokenizeOptions(text);
  // Past the last token there is no argument: ParseOption reports it missing.
  const auto tokenAt = [&tokens](std::size_t i) -> std::optional<std::string> {
    if (i < tokens.size()) return tokens[i];
    return std::nullopt;
  };

  // The log level is applied before the other options so that it filters their messages; -loglevel
  // takes precedence over -v.
  int idx = LocateOption(tokens, "loglevel");
  if (idx < 0) idx = LocateOption(tokens, "v");
  if (idx >= 0)
    if (const std::optional<std::string> level = tokenAt(static_cast<std::size_t>(idx) + 1))
      opt_loglevel("loglevel", *level);

  int failure = 0;
  std::size_t i = 0;
  while (i < tokens.size()) {
    const std::string& token = tokens[i];
    // A lone "-" or a bare word is not an option and goes to the invalid-token branch below.
    if (token.size() > 1 && token[0] == '-') {
      FLastOptionError.clear();
      const int ret = ParseOption(optctx, token.substr(1), tokenAt(i + 1));
      if (ret >= 0) {
        // Steps past the option and, if it took one, its value.
        i += 1 + static_cast<std::size_t>(ret);
        continue;
      }
      // With HaltOnInvalidOption set, the first failure ends parsing and becomes fatal below.
      // Otherwise only the option token is skipped, and its value is examined next as a token of
      // its own.
      if (HaltOnInvalidOption) {
        if (FLastOptionError.empty()) FLastOptionError = ErrorText("Failed to parse options", ret);
        failure = ret;
        break;
      }
      ++i;
      continue;
    }
    if (HaltOnInvalidOption) {
      FLastOptionError = token.empty() ? std::string("Failed to parse options") : "Failed to parse options on " + token;
      LogOptionMessage(AV_LOG_ERROR, FLastOptionError);
      failure = -1;
      break;
    }
    LogOptionMessage(AV_LOG_ERROR, "Invalid option found while parsing options, ignore");
    ++i;
  }
  if (failure < 0) {
    // A handler's message is preferred; the generic text with the error code is used only when
    // none was set.
    if (!FLastOptionError.empty()) FatalError(FLastOptionError);
    FatalError(ErrorText("Failed to parse options", failure));
  }
}

void TCustomFFmpeg::ParsePresets(const std::string& presets) {
  FFLogger().Log(this, TLogLevel::llInfo, "ParsePresets: " + presets);
  FLastOptionError.clear();
  // Inline preset text is applied to the engine's own context. The empty file name marks it as
  // inline for ApplyPresetLines.
  ApplyPresetLines(optctx, presets, std::string());
}

int TCustomFFmpeg::ApplyPresetLines(TOptionsContext& o, const std::string& text, const std::string& fileName) {
  // Preset files return the first error to the caller. Inline text returns 0 and stops only
  // through FatalError when HaltOnInvalidOption is set.
  const bool fromFile = !fileName.empty();
  const std::string prefix = fromFile ? fileName + ": " : std::string();
  std::string body = Trim(text);
  // Every line ending, including the literal marker "<CRLF>", becomes '\n' for getline. For
  // example, "b=1<CRLF>g=12" yields two lines.
  ReplaceAll(body, "\r\n", "\n");
  ReplaceAll(body, "\r", "\n");
  ReplaceAll(body, "<CRLF>", "\n");

  std::istringstream lines(body);
  std::string raw;
  while (std::getline(lines, raw)) {
    const std::string line = Trim(raw);
    if (line.empty() || line[0] == '#') continue;
    const std::size_t eq = line.find('=');
    const std::string key = eq == std::string::npos ? line : line.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
    // Files stop at the first malformed line; inline text stops only with HaltOnInvalidOption set.
    if (key.empty() || value.empty()) {
      FLastOptionError = prefix + Format("Invalid syntax: \"%s\"", line.c_str());
      if (fromFile) {
        LogOptionMessage(AV_LOG_ERROR, FLastOptionError);
        return AVERROR(EINVAL);
      }
      if (HaltOnInvalidOption) FatalError(FLastOptionError);
      LogOptionMessage(AV_LOG_ERROR, FLastOptionError);
    }

    // Codec keys match case-insensitively and go through the codec handlers. All other keys reach
    // the library options exactly as written.
    const std::string lowerKey = Lower(key);
    int ret;
    if (lowerKey == "acodec")
      ret = opt_audio_codec(o, key, value);
    else if (lowerKey == "vcodec")
      ret = opt_video_codec(o, key, value);
    else if (lowerKey == "scodec")
      ret = opt_subtitle_codec(o, key, value);
    else if (lowerKey == "dcodec")
      ret = opt_data_codec(o, key, value);
    else
      ret = SetDefaultOption(FOptions, key, value, FLastOptionError);
    if (ret < 0) {
      const std::string msg = prefix + Format("Invalid option or argument: \"%s\", parsed as \"%s\" = \"%s\"",
                                              line.c_str(), key.c_str(), value.c_str());
      LogOptionMessage(AV_LOG_ERROR, msg);
      // The library's own message stays first, with this line's text appended after a line break.
      FLastOptionError = FLastOptionError.empty() ? msg : FLastOptionError + "\r\n" + msg;
      if (HaltOnInvalidOption) {
        if (fromFile) return ret;
        FatalError(FLastOptionError);
      }
    }
  }
  return 0;
}

int TCustomFFmpeg::opt_preset(TOptionsContext& o, const std::string& opt, const std::string& arg) {
  (void)opt;
  std::error_code ec;
  std::ifstream file;
  // Only a regular file is opened, so a directory and a missing path both give the not-found
  // error.
  if (std::filesystem::is_regular_file(arg, ec)) file.open(arg, std::ios::binary);
  if (!file.is_open()) {
    FLastOptionError = Format("Preset file \"%s\" not found", arg.c_str());
    LogOptionMessage(AV_LOG_ERROR, FLastOptionError);
    return AVERROR(EINVAL);
  }
  std::ostringstream content;
  content << file.rdbuf();
  // The whole file is read in binary mode and applied as preset lines, with the file name as the
  // prefix for messages.
  return ApplyPresetLines(o, content.str(), arg);
}

}  // namespace qv
