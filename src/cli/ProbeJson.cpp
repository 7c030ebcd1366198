#include "cli/ProbeJson.h"

#include "runtime/AVUtilStubs.h"
#include "runtime/Format.h"

namespace qv::cli {
namespace {

// Times in microseconds, null when the library has none.
std::string Micro(std::int64_t t, AVRational tb) {
  if (t == kNoPts) return "null";
  return std::to_string(av::av_rescale_q(t, tb, kTimeBaseQ));
}

std::string Rational(AVRational r) { return Format("\"%d/%d\"", r.num, r.den); }

std::string Tags(const AVDictionary* dict) {
  std::string out = "{";
  const char* sep = "";
  for (const AVDictionaryEntry* e = nullptr; (e = av::av_dict_get(dict, "", e, AV_DICT_IGNORE_SUFFIX)) != nullptr;) {
    out += sep + JsonString(e->key) + ": " + JsonString(e->value);
    sep = ", ";
  }
  return out + "}";
}

const char* TypeName(AVMediaType t) {
  const char* name = av::av_get_media_type_string(t);
  return name != nullptr ? name : "unknown";
}

std::string StreamJson(const AVStream* st) {
  const AVCodecParameters* par = st->codecpar;
  std::string out = Format("{\"index\": %d, \"type\": %s, \"codec\": %s", st->index, JsonString(TypeName(par->codec_type)).c_str(),
                           JsonString(CodecDescription(par, false)).c_str());
  out += ", \"time_base\": " + Rational(st->time_base);
  out += ", \"start_time_us\": " + Micro(st->start_time, st->time_base);
  out += ", \"duration_us\": " + Micro(st->duration, st->time_base);
  out += Format(", \"bit_rate\": %lld", static_cast<long long>(par->bit_rate));
  if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
    const char* pix = av::av_get_pix_fmt_name(static_cast<AVPixelFormat>(par->format));
    out += Format(", \"width\": %d, \"height\": %d, \"pix_fmt\": %s", par->width, par->height,
                  pix ? JsonString(pix).c_str() : "null");
    out += ", \"avg_frame_rate\": " + Rational(st->avg_frame_rate) + ", \"r_frame_rate\": " + Rational(st->r_frame_rate);
    out += Format(", \"rotation\": %d", DisplayRotation(st));
  } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
    const char* fmt = av::av_get_sample_fmt_name(static_cast<AVSampleFormat>(par->format));
    out += Format(", \"sample_rate\": %d, \"channels\": %d, \"sample_fmt\": %s", par->sample_rate,
                  par->ch_layout.nb_channels, fmt ? JsonString(fmt).c_str() : "null");
  }
  out += Format(", \"disposition\": %d", st->disposition);
  return out + ", \"tags\": " + Tags(st->metadata) + "}";
}

}  // namespace

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20)
          out += Format("\\u%04x", c);
        else
          out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string ProbeErrorJson(const std::string& file, const std::string& error) {
  return "{\"file\": " + JsonString(file) + ", \"error\": " + JsonString(error) + "}";
}

std::string ProbeJson(TCustomDecoder& decoder) {
  AVFormatContext* ic = decoder.FileHandle();
  std::string out = "{\"file\": " + JsonString(decoder.FileName());
  out += ", \"format_name\": " + JsonString(decoder.FormatName());
  out += ", \"format_long_name\": " + JsonString(decoder.FormatLongName());
  out += Format(", \"size\": %lld", static_cast<long long>(decoder.FileSize()));
  out += ", \"duration_us\": " + Micro(ic->duration, kTimeBaseQ);
  out += ", \"start_time_us\": " + Micro(ic->start_time, kTimeBaseQ);
  out += Format(", \"bit_rate\": %lld", static_cast<long long>(ic->bit_rate));
  out += Format(", \"first_video_stream\": %d, \"first_audio_stream\": %d, \"first_subtitle_stream\": %d",
                decoder.FirstVideoStreamIndex(), decoder.FirstAudioStreamIndex(), decoder.FirstSubtitleStreamIndex());
  out += ", \"tags\": " + Tags(ic->metadata);
  out += ", \"chapters\": [";
  for (unsigned i = 0; i < ic->nb_chapters; ++i) {
    const AVChapter* ch = ic->chapters[i];
    out += (i ? ", " : "") + std::string("{\"start_us\": ") + Micro(ch->start, ch->time_base) +
           ", \"end_us\": " + Micro(ch->end, ch->time_base) + ", \"tags\": " + Tags(ch->metadata) + "}";
  }
  out += "], \"programs\": [";
  for (unsigned j = 0; j < ic->nb_programs; ++j) {
    const AVProgram* p = ic->programs[j];
    out += (j ? ", " : "") + Format("{\"id\": %d, \"streams\": [", p->id);
    for (unsigned k = 0; k < p->nb_stream_indexes; ++k) out += (k ? ", " : "") + std::to_string(p->stream_index[k]);
    out += "], \"tags\": " + Tags(p->metadata) + "}";
  }
  out += "], \"streams\": [";
  for (unsigned i = 0; i < ic->nb_streams; ++i) out += (i ? ", " : "") + StreamJson(ic->streams[i]);
  return out + "]}";
}

}  // namespace qv::cli
