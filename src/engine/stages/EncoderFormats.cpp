// The encoder's formats against the codec's lists.
#include "engine/stages/EncoderFormats.h"

#include <climits>
#include <cstdlib>

#include "engine/FFUtils.h"
#include "runtime/FFLog.h"

namespace qv {

namespace {

// Gives "none" when the library has no name for the format, so the log lines below always get a
// string.
const char* PixFmtName(AVPixelFormat fmt) {
  const char* name = av::av_get_pix_fmt_name(fmt);
  return name != nullptr ? name : "none";
}

}  // namespace

// Picks the listed rate nearest the requested one by absolute difference; on a tie the earlier
// entry wins, since only a strictly smaller distance replaces it. For example, 44100 asked of
// {48000, 32000} gives distances 3900 and 12100, so 48000 with a warning. Without a list the rate
// is kept.
void pick_sample_rate(AVCodecContext* enc, const AVCodec* codec, const TLogSender* sender) {
  if (codec == nullptr || codec->supported_samplerates == nullptr) return;
  int best = 0;
  int bestDist = INT_MAX;
  for (const int* p = codec->supported_samplerates; *p != 0; ++p) {
    const int dist = std::abs(enc->sample_rate - *p);
    if (dist < bestDist) {
      bestDist = dist;
      best = *p;
    }
  }
  // An exact match writes back the same rate with no log line.
  if (bestDist != 0)
    FFLogger().LogFmt(sender, TLogLevel::llWarning, "Requested sampling rate unsupported using closest supported (%d)",
                      best);
  enc->sample_rate = best;
}

// The codec's list ends at an entry with no channels. sameCount keeps the first entry with the
// requested count, while hasStereo and hasMono keep the last matching entry.
void pick_channel_layout(AVCodecContext* enc, const AVCodec* codec, const TLogSender* sender) {
  if (codec == nullptr) return;
  AVChannelLayout& want = enc->ch_layout;
  const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  const AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  const AVChannelLayout* chosen = nullptr;
  if (codec->ch_layouts != nullptr) {
    const AVChannelLayout *sameCount = nullptr, *hasStereo = nullptr, *hasMono = nullptr;
    for (const AVChannelLayout* p = codec->ch_layouts; p->nb_channels != 0; ++p) {
      // An exact match leaves the layout untouched and logs nothing.
      if (av::av_channel_layout_compare(p, &want) == 0) return;
      if (sameCount == nullptr && p->nb_channels == want.nb_channels) sameCount = p;
      if (av::av_channel_layout_compare(p, &stereo) == 0) hasStereo = p;
      if (av::av_channel_layout_compare(p, &mono) == 0) hasMono = p;
    }
    // For example, 6 channels asked of {mono, stereo} finds no same count and is not mono, so
    // stereo is chosen. Mono asked of {stereo, mono} takes the mono entry.
    chosen = sameCount != nullptr ? sameCount
             : want.nb_channels == 1 && hasMono != nullptr ? hasMono
             : hasStereo != nullptr ? hasStereo
             : hasMono != nullptr ? hasMono
                                  : codec->ch_layouts;
  } else if (codec->id == AV_CODEC_ID_AAC && (want.nb_channels == 7 || want.nb_channels > 8)) {
    // The AAC encoder lists no layouts but has no configuration for these counts.
    chosen = &stereo;
  }
  if (chosen == nullptr) return;
  char from[128] = "", to[128] = "";
  av::av_channel_layout_describe(&want, from, sizeof from);
  av::av_channel_layout_describe(chosen, to, sizeof to);
  FFLogger().LogFmt(sender, TLogLevel::llInfo, "Channel layout %s is not supported by encoder %s, using %s", from,
                    codec->name, to);
  // The copy is made into a separate struct, so a failed copy leaves the requested layout as it
  // was. Only then are the old layout's own data freed and the new one put in its place.
  AVChannelLayout copy{};
  if (av::av_channel_layout_copy(&copy, chosen) < 0) return;
  av::av_channel_layout_uninit(&want);
  want = copy;
}

// A listed format is kept. Otherwise the codec's first listed format is taken, not the nearest in
// precision.
void pick_sample_format(AVCodecContext* enc, const AVCodec* codec, const TLogSender* sender) {
  if (codec == nullptr || codec->sample_fmts == nullptr) return;
  for (const AVSampleFormat* p = codec->sample_fmts; *p != AV_SAMPLE_FMT_NONE; ++p)
    if (*p == enc->sample_fmt) return;
  const AVSampleFormat first = codec->sample_fmts[0];
  // Fewer bytes per sample than asked for loses precision.
  if ((codec->capabilities & AV_CODEC_CAP_LOSSLESS) &&
      av::av_get_bytes_per_sample(enc->sample_fmt) > av::av_get_bytes_per_sample(first))
    FFLogger().Log(sender, TLogLevel::llError, "Conversion will not be lossless.");
  // The warning is skipped when the requested format has no name.
  if (const char* name = av::av_get_sample_fmt_name(enc->sample_fmt))
    FFLogger().LogFmt(sender, TLogLevel::llWarning,
                      "Incompatible sample format \"%s\" for codec \"%s\", auto-selecting format \"%s\"", name,
                      codec->name, av::av_get_sample_fmt_name(first));
  enc->sample_fmt = first;
}

// Alpha is judged by an even component count, as with gray plus alpha or RGBA.
void pick_pixel_format(AVCodecContext* enc, const AVCodec* codec, const TLogSender* sender) {
  if (codec == nullptr || codec->pix_fmts == nullptr) return;
  const AVPixFmtDescriptor* desc = av::av_pix_fmt_desc_get(enc->pix_fmt);
  const int hasAlpha = desc != nullptr && desc->nb_components % 2 == 0;

  static const AVPixelFormat kMjpeg[] = {AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUV420P,
                                         AV_PIX_FMT_YUV422P, AV_PIX_FMT_NONE};
  static const AVPixelFormat kLjpeg[] = {AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUVJ444P,
                                         AV_PIX_FMT_YUV420P,  AV_PIX_FMT_YUV422P,  AV_PIX_FMT_YUV444P,
                                         AV_PIX_FMT_BGRA,     AV_PIX_FMT_NONE};
  // This library generation's JPEG encoder also lists the limited-range
  // formats, and then refuses them at the usual strictness.
  static const AVPixelFormat kMjpegStrict[] = {AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUVJ444P,
                                               AV_PIX_FMT_NONE};
  const AVPixelFormat* list = codec->pix_fmts;
  // At unofficial strictness or looser, MJPEG and LJPEG use the wider lists above. Stricter MJPEG
  // gets only the full-range formats, and other codecs keep their own lists.
  if (enc->strict_std_compliance <= FF_COMPLIANCE_UNOFFICIAL) {
    if (enc->codec_id == AV_CODEC_ID_MJPEG) list = kMjpeg;
    if (enc->codec_id == AV_CODEC_ID_LJPEG) list = kLjpeg;
  } else if (enc->codec_id == AV_CODEC_ID_MJPEG) {
    list = kMjpegStrict;
  }
  AVPixelFormat best = AV_PIX_FMT_NONE;
  bool found = false;
  // best accumulates the library's preferred format among the entries scanned so far, starting
  // from AV_PIX_FMT_NONE. An exact match stops the scan and keeps the format, so best matters only
  // when nothing matched, and then it covers the whole list.
  for (const AVPixelFormat* p = list; *p != AV_PIX_FMT_NONE; ++p) {
    best = av::av_find_best_pix_fmt_of_2(best, *p, enc->pix_fmt, hasAlpha, nullptr);
    if (*p == enc->pix_fmt) {
      found = true;
      break;
    }
  }
  if (found) return;
  if (enc->pix_fmt != AV_PIX_FMT_NONE)
    FFLogger().LogFmt(sender, TLogLevel::llWarning,
                      "Incompatible pixel format \"%s\" for codec \"%s\", auto-selecting format \"%s\"",
                      PixFmtName(enc->pix_fmt), codec->name, PixFmtName(best));
  enc->pix_fmt = best;
}

}  // namespace qv
