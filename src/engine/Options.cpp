// The option language's free routines: tokens and the library option handler.
#include "engine/Options.h"

#include <algorithm>

#include "runtime/AVCodecStubs.h"
#include "runtime/AVFormatStubs.h"
#include "runtime/AVUtilStubs.h"
#include "runtime/Format.h"
#include "runtime/SwScaleStubs.h"

namespace qv {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

const AVOption* FindClassOption(const AVClass* cls, const char* name, int searchFlags) {
  if (!cls) return nullptr;
  return av::av_opt_find(&cls, name, nullptr, 0, searchFlags);
}

}  // namespace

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

int SetDefaultOption(TFFOptions& holders, const std::string& opt, const std::string& arg, std::string& error) {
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
      error = Format("Error setting option \"%s\"", opt.c_str());
      LogOptionMessage(AV_LOG_ERROR, error);
      return ret;
    }
    found = true;
  }

  if (found) return 0;
  error = Format("Unrecognized option \"%s\"", opt.c_str());
  LogOptionMessage(AV_LOG_ERROR, error);
  return AVERROR_OPTION_NOT_FOUND;
}

}  // namespace qv
