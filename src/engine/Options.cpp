// The option language: tokens, the option lookup, one option, an option
// string, presets, and the library option handler.
#include "engine/Options.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <type_traits>
#include <variant>

#include "engine/FFmpeg.h"
#include "runtime/FFLog.h"
#include "runtime/Format.h"

namespace qv {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string Trim(const std::string& s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

const AVOption* FindClassOption(const AVClass* cls, const char* name, int searchFlags) {
  if (!cls) return nullptr;
  return av::av_opt_find(&cls, name, nullptr, 0, searchFlags);
}

}  // namespace

std::string& LastOptionError() {
  static std::string text;
  return text;
}

void LogOptionMessage(int level, const std::string& msg) { av::av_log(nullptr, level, "%s\n", msg.c_str()); }

std::vector<std::string> TokenizeOptions(const std::string& text) {
  std::vector<std::string> tokens;
  const std::size_t len = text.size();
  std::size_t pos = 0;
  for (;;) {
    while (pos < len && IsBlank(text[pos])) ++pos;
    if (pos >= len) break;
    std::string token;
    bool inQuotes = false;
    for (;;) {
      std::size_t n = 0;
      while (pos < len && text[pos] == '\\') {
        ++n;
        ++pos;
      }
      bool delimiter = false;
      if (pos < len && text[pos] == '"') {
        if (n % 2 == 0) {
          delimiter = true;
          // Inside quotes, a quote followed by exactly one last quote: the
          // last one is kept as a character.
          if (inQuotes && pos + 2 == len && text[pos + 1] == '"') {
            ++pos;
            delimiter = false;
          }
          inQuotes = !inQuotes;
        }
        n /= 2;
      }
      token.append(n, '\\');
      if (pos >= len || (IsBlank(text[pos]) && !inQuotes)) break;
      // UTF-8 continuation bytes never look like a quote, backslash or blank,
      // so multi-byte characters come through byte by byte.
      if (!delimiter) token += text[pos];
      ++pos;
    }
    tokens.push_back(std::move(token));
  }
  return tokens;
}

int SetDefaultOption(TFFOptions& holders, const std::string& opt, const std::string& arg) {
  constexpr int kSearch = AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ;
  // The codec classes know names without the stream specifier (cut to 127 characters).
  const std::string bare = opt.substr(0, std::min<std::size_t>(opt.find(':'), 127));
  bool found = false;

  const AVOption* o = FindClassOption(av::avcodec_get_class(), bare.c_str(), kSearch);
  if (!o && !bare.empty() && (bare[0] == 'v' || bare[0] == 'a' || bare[0] == 's'))
    o = FindClassOption(av::avcodec_get_class(), bare.c_str() + 1, kSearch);
  if (o) {
    av::av_dict_set(Out(holders.codec_opts), opt.c_str(), arg.c_str(),
                    o->type == AV_OPT_TYPE_FLAGS ? AV_DICT_APPEND : 0);
    found = true;
  }

  o = FindClassOption(av::avformat_get_class(), opt.c_str(), kSearch);
  if (o) {
    av::av_dict_set(Out(holders.format_opts), opt.c_str(), arg.c_str(),
                    o->type == AV_OPT_TYPE_FLAGS ? AV_DICT_APPEND : 0);
    found = true;
  }

  o = FindClassOption(av::sws_get_class(), opt.c_str(), kSearch);
  if (o) {
    const int ret = holders.sws_opts ? av::av_opt_set(holders.sws_opts.get(), opt.c_str(), arg.c_str(), 0)
                                     : AVERROR(ENOMEM);
    if (ret < 0) {
      LastOptionError() = Format("Error setting option \"%s\"", opt.c_str());
      LogOptionMessage(AV_LOG_ERROR, LastOptionError());
      return ret;
    }
    found = true;
  }

  if (found) return 0;
  LastOptionError() = Format("Unrecognized option \"%s\"", opt.c_str());
  LogOptionMessage(AV_LOG_ERROR, LastOptionError());
  return AVERROR_OPTION_NOT_FOUND;
}

const TOptionDef* TCustomFFmpeg::FindOption(const std::string& opt) {
  const std::string_view name = std::string_view(opt).substr(0, opt.find(':'));
  for (const TOptionDef& po : OptionTable())
    if (name == po.name) return &po;
  return nullptr;
}

int TCustomFFmpeg::LocateOption(const std::vector<std::string>& tokens, const std::string& name) const {
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string& token = tokens[i];
    if (token.empty() || token[0] != '-') continue;
    const std::string opt = token.substr(1);
    const TOptionDef* po = FindOption(opt);
    if (!po && opt.starts_with("no")) {
      po = FindOption(opt.substr(2));
      if (po && !(po->flags & OPT_BOOL)) po = nullptr;
    }
    if (opt == name || (po && name == po->name)) return static_cast<int>(i);
    if (po && (po->flags & OPT_HAS_ARG)) ++i;
  }
  return -1;
}

namespace {

// The field a global or context row writes; a row whose target does not fit
// its flags is a defect of the table.
template <class T, class Owner>
T& RowField(const TOptionDef& po, Owner& owner) {
  T* field = nullptr;
  std::visit(
      [&](auto member) {
        if constexpr (std::is_same_v<decltype(member), T Owner::*>) field = &(owner.*member);
      },
      po.u);
  if (field) return *field;
  throw std::logic_error(std::string("option table row has the wrong target: ") + po.name);
}

template <class Owner>
void StoreValue(const TOptionDef& po, Owner& owner, const std::string& opt, const std::string& arg, int boolVal) {
  const int f = po.flags;
  if (f & OPT_STRING)
    RowField<std::optional<std::string>>(po, owner) = arg;
  else if (f & OPT_BOOL)
    RowField<int>(po, owner) = boolVal;
  else if (f & OPT_INT)
    RowField<int>(po, owner) = ParseInt(opt, arg);
  else if (f & OPT_INT64)
    RowField<std::int64_t>(po, owner) = ParseInt64(opt, arg);
  else if (f & OPT_TIME)
    RowField<std::int64_t>(po, owner) = ParseTimeValue(opt, arg, true);
  else if (f & OPT_FLOAT)
    RowField<float>(po, owner) = ParseFloat(opt, arg);
  else
    throw std::logic_error(std::string("option table row without a value type: ") + po.name);
}

}  // namespace

int TCustomFFmpeg::ParseOption(TOptionsContext& o, const std::string& opt, const std::optional<std::string>& arg) {
  std::string name = opt;
  int boolVal = 1;
  const TOptionDef* po = FindOption(name);
  if (!po && name.starts_with("no")) {
    po = FindOption(name.substr(2));
    if (!po || !(po->flags & OPT_BOOL)) {
      LastOptionError() = Format("Unrecognized option \"%s\"", opt.c_str());
      LogOptionMessage(AV_LOG_ERROR, LastOptionError());
      return AVERROR_OPTION_NOT_FOUND;
    }
    name = name.substr(2);
    boolVal = 0;
  }
  if (!po) po = FindOption("default");

  if ((po->flags & OPT_HAS_ARG) && !arg) {
    LastOptionError() = Format("Missing argument for option \"%s\"", opt.c_str());
    LogOptionMessage(AV_LOG_ERROR, LastOptionError());
    return AVERROR(EINVAL);
  }
  const std::string value = arg.value_or(std::string());
  const int taken = (po->flags & OPT_HAS_ARG) ? 1 : 0;

  if (po->flags & OPT_SPEC) {
    auto member = std::get_if<std::vector<TSpecifierOpt> TOptionsContext::*>(&po->u);
    if (!member) throw std::logic_error(std::string("option table row has the wrong target: ") + po->name);
    TSpecifierOpt entry;
    const std::size_t colon = name.find(':');
    if (colon != std::string::npos) entry.specifier = name.substr(colon + 1);
    const int f = po->flags;
    if (f & OPT_STRING)
      entry.u.str = value;
    else if (f & OPT_BOOL)
      entry.u.i = boolVal;
    else if (f & OPT_INT)
      entry.u.i = ParseInt(opt, value);
    else if (f & OPT_INT64)
      entry.u.i64 = ParseInt64(opt, value);
    else if (f & OPT_TIME)
      entry.u.i64 = ParseTimeValue(opt, value, true);
    else if (f & OPT_FLOAT)
      entry.u.f = ParseFloat(opt, value);
    else if (f & OPT_DOUBLE)
      entry.u.dbl = ParseDouble(opt, value);
    std::vector<TSpecifierOpt>& array = o.**member;
    GrowArray(array, static_cast<int>(array.size()) + 1);
    array.back() = std::move(entry);
    return taken;
  }
  if (po->flags & OPT_OFFSET) {
    StoreValue(*po, o, opt, value, boolVal);
    return taken;
  }
  const bool handler = std::holds_alternative<TOptFuncArg>(po->u) || std::holds_alternative<TOptFunc2Arg>(po->u);
  // A row may carry a value bit and still have a handler (-pre).
  if ((po->flags & kOptValueBits) && !handler) {
    StoreValue(*po, static_cast<TEngineSettings&>(*this), opt, value, boolVal);
    return taken;
  }

  LastOptionError().clear();
  int ret;
  if (auto f2 = std::get_if<TOptFunc2Arg>(&po->u))
    ret = (this->**f2)(o, opt, value);
  else if (auto f1 = std::get_if<TOptFuncArg>(&po->u))
    ret = (this->**f1)(opt, value);
  else
    throw std::logic_error(std::string("option table row without a handler: ") + po->name);
  if (ret < 0) {
    const std::string msg = Format("Failed to set value \"%s\" for option \"%s\"", value.c_str(), opt.c_str());
    LastOptionError() = LastOptionError().empty() ? msg : LastOptionError() + "\r\n" + msg;
    LogOptionMessage(AV_LOG_ERROR, msg);
    return ret;
  }
  return taken;
}

void TCustomFFmpeg::ParseOptions(const std::string& text) {
  if (text.empty()) return;
  FFLogger().Log(this, TLogLevel::llInfo, "ParseOptions: " + text);
  const std::vector<std::string> tokens = TokenizeOptions(text);
  const auto tokenAt = [&tokens](std::size_t i) { return i < tokens.size() ? tokens[i] : std::string(); };

  int idx = LocateOption(tokens, "loglevel");
  if (idx < 0) idx = LocateOption(tokens, "v");
  if (idx >= 0) opt_loglevel("loglevel", tokenAt(static_cast<std::size_t>(idx) + 1));

  int failure = 0;
  std::size_t i = 0;
  while (i < tokens.size()) {
    const std::string& token = tokens[i];
    if (token.size() > 1 && token[0] == '-') {
      LastOptionError().clear();
      const int ret = ParseOption(optctx, token.substr(1), tokenAt(i + 1));
      if (ret >= 0) {
        i += 1 + static_cast<std::size_t>(ret);
        continue;
      }
      if (HaltOnInvalidOption) {
        if (LastOptionError().empty()) LastOptionError() = ErrorText("Failed to parse options", ret);
        failure = ret;
        break;
      }
      ++i;
      continue;
    }
    if (HaltOnInvalidOption) {
      LastOptionError() = token.empty() ? std::string("Failed to parse options") : "Failed to parse options on " + token;
      LogOptionMessage(AV_LOG_ERROR, LastOptionError());
      failure = -1;
      break;
    }
    LogOptionMessage(AV_LOG_ERROR, "Invalid option found while parsing options, ignore");
    ++i;
  }
  if (failure < 0) {
    if (!LastOptionError().empty()) FatalError(LastOptionError());
    FatalError(ErrorText("Failed to parse options", failure));
  }
}

void TCustomFFmpeg::ParsePresets(const std::string& presets) {
  FFLogger().Log(this, TLogLevel::llInfo, "ParsePresets: " + presets);
  LastOptionError().clear();
  ApplyPresetLines(optctx, presets, std::string());
}

int TCustomFFmpeg::ApplyPresetLines(TOptionsContext& o, const std::string& text, const std::string& fileName) {
  const bool fromFile = !fileName.empty();
  const std::string prefix = fromFile ? fileName + ": " : std::string();
  std::string body = Trim(text);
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
    if (key.empty() || value.empty()) {
      LastOptionError() = prefix + Format("Invalid syntax: \"%s\"", line.c_str());
      if (fromFile) {
        LogOptionMessage(AV_LOG_ERROR, LastOptionError());
        return AVERROR(EINVAL);
      }
      if (HaltOnInvalidOption) FatalError(LastOptionError());
      LogOptionMessage(AV_LOG_ERROR, LastOptionError());
    }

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
      ret = SetDefaultOption(FOptions, key, value);
    if (ret < 0) {
      const std::string msg = prefix + Format("Invalid option or argument: \"%s\", parsed as \"%s\" = \"%s\"",
                                              line.c_str(), key.c_str(), value.c_str());
      LogOptionMessage(AV_LOG_ERROR, msg);
      LastOptionError() = LastOptionError().empty() ? msg : LastOptionError() + "\r\n" + msg;
      if (HaltOnInvalidOption) {
        if (fromFile) return ret;
        FatalError(LastOptionError());
      }
    }
  }
  return 0;
}

int TCustomFFmpeg::opt_preset(TOptionsContext& o, const std::string& opt, const std::string& arg) {
  (void)opt;
  std::error_code ec;
  std::ifstream file;
  if (std::filesystem::is_regular_file(arg, ec)) file.open(arg, std::ios::binary);
  if (!file.is_open()) {
    LastOptionError() = Format("Preset file \"%s\" not found", arg.c_str());
    LogOptionMessage(AV_LOG_ERROR, LastOptionError());
    return AVERROR(EINVAL);
  }
  std::ostringstream content;
  content << file.rdbuf();
  return ApplyPresetLines(o, content.str(), arg);
}

}  // namespace qv
