/*
 * Turns an open file's facts into an ordered JSON object. ProbeJson reads the decoder's names and
 * the library's format context, then adds chapters, programs and one object per stream built by
 * StreamJson. Times pass through Micro, names the library may lack become null, and metadata
 * dictionaries become objects through Tags. JsonText renders the result as a single line.
 */
#include "cli/ProbeJson.h"

#include "runtime/AVUtilStubs.h"
#include "runtime/Format.h"

namespace qv::cli {
namespace {

// Times in microseconds, null when the library has none.
TJson Micro(std::int64_t t, AVRational tb) {
  // kNoPts gives null rather than a number. Format-level times are already in kTimeBaseQ, so
  // rescaling leaves them unchanged; stream and chapter times are converted from their own time
  // base.
  if (t == kNoPts) return nullptr;
  return av::av_rescale_q(t, tb, kTimeBaseQ);
}

// Kept as a fraction such as "30000/1001" rather than a decimal, so nothing is rounded.
TJson Rational(AVRational r) { return Format("%d/%d", r.num, r.den); }

TJson NameOrNull(const char* name) { return name != nullptr ? TJson(name) : TJson(nullptr); }

TJson Tags(const AVDictionary* dict) {
  TJson tags = TJson::object();
  // The empty key with AV_DICT_IGNORE_SUFFIX matches every entry, and passing the previous entry
  // continues after it. A key that appears twice keeps its later value.
  for (const AVDictionaryEntry* e = nullptr; (e = av::av_dict_get(dict, "", e, AV_DICT_IGNORE_SUFFIX)) != nullptr;)
    tags[e->key] = e->value;
  return tags;
}

const char* TypeName(AVMediaType t) {
  const char* name = av::av_get_media_type_string(t);
  return name != nullptr ? name : "unknown";
}

TJson StreamJson(const AVStream* st) {
  const AVCodecParameters* par = st->codecpar;
  TJson out;
  out["index"] = st->index;
  out["type"] = TypeName(par->codec_type);
  out["codec"] = CodecDescription(par, false);
  out["time_base"] = Rational(st->time_base);
  out["start_time_us"] = Micro(st->start_time, st->time_base);
  out["duration_us"] = Micro(st->duration, st->time_base);
  out["bit_rate"] = par->bit_rate;
  // Only video and audio streams get size, rate and format keys; other stream types carry the
  // common keys alone.
  if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
    out["width"] = par->width;
    out["height"] = par->height;
    // format is read as a pixel format here and as a sample format below; a value with no name
    // gives null.
    out["pix_fmt"] = NameOrNull(av::av_get_pix_fmt_name(static_cast<AVPixelFormat>(par->format)));
    out["avg_frame_rate"] = Rational(st->avg_frame_rate);
    out["r_frame_rate"] = Rational(st->r_frame_rate);
    out["rotation"] = DisplayRotation(st);
  } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
    out["sample_rate"] = par->sample_rate;
    out["channels"] = par->ch_layout.nb_channels;
    out["sample_fmt"] = NameOrNull(av::av_get_sample_fmt_name(static_cast<AVSampleFormat>(par->format)));
  }
  // The disposition flags are written as their raw integer.
  out["disposition"] = st->disposition;
  out["tags"] = Tags(st->metadata);
  return out;
}

}  // namespace

std::string JsonText(const TJson& json) {
  return json.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

TJson ProbeErrorJson(const std::string& file, const std::string& error) {
  TJson out;
  out["file"] = file;
  out["error"] = error;
  return out;
}

TJson ProbeJson(TCustomDecoder& decoder) {
  AVFormatContext* ic = decoder.FileHandle();
  TJson out;
  out["file"] = decoder.FileName();
  out["format_name"] = decoder.FormatName();
  out["format_long_name"] = decoder.FormatLongName();
  out["size"] = decoder.FileSize();
  out["duration_us"] = Micro(ic->duration, kTimeBaseQ);
  out["start_time_us"] = Micro(ic->start_time, kTimeBaseQ);
  out["bit_rate"] = ic->bit_rate;
  out["first_video_stream"] = decoder.FirstVideoStreamIndex();
  out["first_audio_stream"] = decoder.FirstAudioStreamIndex();
  out["first_subtitle_stream"] = decoder.FirstSubtitleStreamIndex();
  out["tags"] = Tags(ic->metadata);
  TJson chapters = TJson::array();
  // Each chapter's times are converted with that chapter's own time base.
  for (unsigned i = 0; i < ic->nb_chapters; ++i) {
    const AVChapter* ch = ic->chapters[i];
    chapters.push_back(TJson{{"start_us", Micro(ch->start, ch->time_base)},
                             {"end_us", Micro(ch->end, ch->time_base)},
                             {"tags", Tags(ch->metadata)}});
  }
  out["chapters"] = std::move(chapters);
  TJson programs = TJson::array();
  for (unsigned j = 0; j < ic->nb_programs; ++j) {
    const AVProgram* p = ic->programs[j];
    TJson streams = TJson::array();
    // The stream indexes refer to the entries of "streams" below.
    for (unsigned k = 0; k < p->nb_stream_indexes; ++k) streams.push_back(p->stream_index[k]);
    programs.push_back(TJson{{"id", p->id}, {"streams", std::move(streams)}, {"tags", Tags(p->metadata)}});
  }
  out["programs"] = std::move(programs);
  TJson streams = TJson::array();
  for (unsigned i = 0; i < ic->nb_streams; ++i) streams.push_back(StreamJson(ic->streams[i]));
  out["streams"] = std::move(streams);
  return out;
}

}  // namespace qv::cli
