/*
 * Routes one named option to every library class that knows it. The codec class is searched with
 * the part before any ':' and, failing that, with a leading v, a or s removed. The format class is
 * searched with the full name. Codec and format values go into their dictionaries under the full
 * name. Scaler options are set at once on the holder, when one exists.
 */
#include "probe/LibraryOption.h"

#include "runtime/AVCodecStubs.h"
#include "runtime/AVFormatStubs.h"
#include "runtime/AVUtilStubs.h"
#include "runtime/FFLog.h"
#include "runtime/Format.h"
#include "runtime/SwScaleStubs.h"

namespace qv {
namespace {

const AVOption* FindOption(const AVClass* cls, const std::string& name, int flags) {
  // av_opt_find takes the address of the class pointer, which AV_OPT_SEARCH_FAKE_OBJ treats as an
  // object.
  return av::av_opt_find(&cls, name.c_str(), nullptr, 0, flags);
}

// Flags-type options add to an earlier value instead of replacing it.
void Store(AvDictionary& dict, const AVOption* o, const std::string& key, const std::string& arg) {
  av::av_dict_set(Out(dict), key.c_str(), arg.c_str(), o->type == AV_OPT_TYPE_FLAGS ? AV_DICT_APPEND : 0);
}

}  // namespace

int SetLibraryOption(TFFOptions& opts, const std::string& name, const std::string& arg, std::string& errorText) {
  // "b:v" gives "b". Without ':', find returns npos, so std::min caps the base at 127 characters.
  const std::string base = name.substr(0, std::min<std::size_t>(name.find(':'), 127));
  constexpr int kSearch = AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ;
  bool found = false;

  const AVOption* o = FindOption(av::avcodec_get_class(), base, kSearch);
  // Example: "vb" is retried as "b".
  if (o == nullptr && !base.empty() && (base[0] == 'v' || base[0] == 'a' || base[0] == 's'))
    o = FindOption(av::avcodec_get_class(), base.substr(1), kSearch);
  if (o != nullptr) {
    Store(opts.codec_opts, o, name, arg);
    found = true;
  }
  if ((o = FindOption(av::avformat_get_class(), name, kSearch)) != nullptr) {
    Store(opts.format_opts, o, name, arg);
    found = true;
  }
  // A scaler error returns at once, even when the codec or format dictionary already holds the
  // value.
  if (opts.sws_opts && FindOption(av::sws_get_class(), name, AV_OPT_SEARCH_FAKE_OBJ) != nullptr) {
    const int ret = av::av_opt_set(opts.sws_opts.get(), name.c_str(), arg.c_str(), 0);
    if (ret < 0) {
      errorText = Format("Error setting option \"%s\"", name.c_str());
      FFLogger().Log(nullptr, TLogLevel::llError, errorText);
      return ret;
    }
    found = true;
  }
  if (found) return 0;
  errorText = Format("Unrecognized option \"%s\"", name.c_str());
  FFLogger().Log(nullptr, TLogLevel::llError, errorText);
  return AVERROR_OPTION_NOT_FOUND;
}

}  // namespace qv
