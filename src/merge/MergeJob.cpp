/*
 * Prepares and sets up a merge job. ProbeMergeInputs opens the video and then the audio with one
 * decoder, closing each file in turn, and collects the stream facts into TMergeStreams.
 * BuildMergeRecipe turns the settings and those facts into the plan, option strings and track
 * texts, asking ContainerHolds which codecs a container can take as copies. BuildMergeTask then
 * gives the encoder a task with the video as first input, the audio as second, and the output. It
 * returns the task's number, or -1 with the reason logged.
 */
#include "merge/MergeJob.h"

#include <algorithm>
#include <filesystem>

#include "encoder/FFEncode.h"
#include "merge/MergeInput.h"
#include "merge/MergeMix.h"
#include "merge/MusicChain.h"
#include "probe/CustomDecoder.h"
#include "runtime/AVCodecStubs.h"
#include "runtime/AVFormatStubs.h"
#include "runtime/AVUtilStubs.h"

namespace qv {
namespace {

// Blank lines set an error or status line apart in the log.
void LogBlock(const TMergeLog& log, const std::string& line) {
  log("");
  log(line);
  log("");
}

// The picture's own rate, else (Matroska and others do not store it) the
// file's rate less the other streams' known rates; 0 when unknown.
std::int64_t PictureBitRate(const AVFormatContext* ic, int video) {
  // For example, a 5000 kb/s file whose audio stream is 192 kb/s leaves 4808 kb/s for the picture.
  // Streams with no known rate subtract nothing, and the loop stops once the remainder reaches
  // zero.
  if (const std::int64_t own = ic->streams[video]->codecpar->bit_rate; own > 0) return own;
  std::int64_t rest = ic->bit_rate;
  for (unsigned i = 0; i < ic->nb_streams && rest > 0; ++i)
    if (static_cast<int>(i) != video) rest -= std::max<std::int64_t>(ic->streams[i]->codecpar->bit_rate, 0);
  return std::max<std::int64_t>(rest, 0);
}

std::string Tag(const AVStream* st, const char* key) {
  const AVDictionaryEntry* e = av::av_dict_get(st->metadata, key, nullptr, 0);
  // Empty when the tag is missing, so callers need no null checks.
  return e != nullptr && e->value != nullptr ? e->value : "";
}

}  // namespace

std::optional<TMergeStreams> ProbeMergeInputs(TCustomDecoder& decoder, const std::string& video,
                                              const std::string& audio, const TMergeLog& log) {
  TMergeStreams streams;
  // The video is closed before the audio is opened, so one decoder serves both and every return
  // leaves it closed.
  if (!decoder.LoadFile(video, "")) {
    LogBlock(log, "***Video file open error: " + decoder.LastErrMsg());
    return std::nullopt;
  }
  log(decoder.FileInfoText());
  streams.V = decoder.FirstVideoStreamIndex();
  streams.VA = decoder.FirstAudioStreamIndex();
  if (const AVFormatContext* ic = decoder.FileHandle()) {
    if (streams.V >= 0) {
      streams.VCodec = ic->streams[streams.V]->codecpar->codec_id;
      streams.VTurn = DisplayRotation(ic->streams[streams.V]);
      streams.VBitRate = PictureBitRate(ic, streams.V);
      const AVFieldOrder fields = ic->streams[streams.V]->codecpar->field_order;
      streams.VInterlaced = fields != AV_FIELD_UNKNOWN && fields != AV_FIELD_PROGRESSIVE;
    }
    if (streams.VA >= 0) streams.VACodec = ic->streams[streams.VA]->codecpar->codec_id;
    if (streams.VA >= 0) streams.VAChannels = ic->streams[streams.VA]->codecpar->ch_layout.nb_channels;
    if (streams.VA >= 0) streams.VALanguage = LanguageTag(Tag(ic->streams[streams.VA], "language"));
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
      const AVCodecParameters* par = ic->streams[i]->codecpar;
      const bool sound = par->codec_type == AVMEDIA_TYPE_AUDIO, subtitle = par->codec_type == AVMEDIA_TYPE_SUBTITLE;
      // A track of unknown codec can be neither copied nor decoded.
      if (static_cast<int>(i) == streams.VA || (!sound && !subtitle) || par->codec_id == AV_CODEC_ID_NONE) continue;
      const AVCodecDescriptor* d = av::avcodec_descriptor_get(par->codec_id);
      streams.Extras.push_back({.Index = static_cast<int>(i), .Subtitle = subtitle, .Codec = par->codec_id,
                                .TextSubtitle = d != nullptr && (d->props & AV_CODEC_PROP_TEXT_SUB) != 0,
                                .Title = Tag(ic->streams[i], "title"), .Language = Tag(ic->streams[i], "language")});
    }
    // -1 marks an unknown length.
    streams.VDurationUs = ic->duration != kNoPts ? ic->duration : -1;
  }
  decoder.CloseFile();
  if (streams.V < 0) {
    LogBlock(log, "***No video stream");
    return std::nullopt;
  }

  if (!decoder.LoadFile(audio, "")) {
    LogBlock(log, "***Audio file open error: " + decoder.LastErrMsg());
    return std::nullopt;
  }
  log(decoder.FileInfoText());
  streams.A = decoder.FirstAudioStreamIndex();
  if (const AVFormatContext* ic = decoder.FileHandle(); ic != nullptr && streams.A >= 0) {
    const AVStream* st = ic->streams[streams.A];
    streams.ACodec = st->codecpar->codec_id;
    streams.ARate = st->codecpar->sample_rate;
    streams.ALanguage = LanguageTag(Tag(st, "language"));
    // The track's own length where the file says it, else the file's.
    if (st->duration != kNoPts && st->duration > 0)
      streams.ADurationUs = av::av_rescale_q(st->duration, st->time_base, AVRational{1, 1000000});
    else if (ic->duration != kNoPts && ic->duration > 0)
      streams.ADurationUs = ic->duration;
  }
  decoder.CloseFile();
  if (streams.A < 0) {
    LogBlock(log, "***No audio stream");
    return std::nullopt;
  }
  return streams;
}

TCopyFit ContainerHolds(int container, int codecId) {
  // The container index picks a muxer name; indices 0 and 3 both ask the asf muxer.
  static constexpr const char* kMuxers[] = {"asf", "mp4", "avi", "asf", "mov", "matroska"};
  if (container < 0 || container >= 6 || codecId == AV_CODEC_ID_NONE) return TCopyFit::cfNo;
  const AVOutputFormat* format = av::av_guess_format(kMuxers[container], nullptr, nullptr);
  // Only an answer of 1 counts as supported; 0 or a negative result both mean no copy.
  if (format == nullptr ||
      av::avformat_query_codec(format, static_cast<AVCodecID>(codecId), FF_COMPLIANCE_NORMAL) != 1)
    return TCopyFit::cfNo;
  // Where this library generation's muxers do otherwise than they answer,
  // found by writing each codec into each container.
  switch (container) {
    case 1:  // MP4
      if (codecId == AV_CODEC_ID_FLAC) return TCopyFit::cfExperimental;
      // Written, but hardly any player reads Vorbis from MP4.
      if (codecId == AV_CODEC_ID_VORBIS) return TCopyFit::cfNo;
      break;
    case 2:  // AVI takes H.264 only with start codes; MP4 and MKV store lengths.
      if (codecId == AV_CODEC_ID_H264) return TCopyFit::cfStartCodes;
      break;
    case 4:  // MOV: "... only supported in MP4"
      if (codecId == AV_CODEC_ID_FLAC || codecId == AV_CODEC_ID_OPUS || codecId == AV_CODEC_ID_VP8 ||
          codecId == AV_CODEC_ID_VP9 || codecId == AV_CODEC_ID_AV1)
        return TCopyFit::cfNo;
      break;
    default:
      break;
  }
  return TCopyFit::cfYes;
}

TMergeRecipe BuildMergeRecipe(const TMergeSettings& settings, const TMergeStreams& streams,
                              const std::string& programFolder) {
  TMergeRecipe r;
  const std::string logoFolder = WatermarkFolder(programFolder);
  r.Logo = (std::filesystem::path(logoFolder) / "watermark.png").string();
  // The plan is made first, because the options, the audio tracks and the track options all read
  // it.
  r.Plan = PlanMerge(settings, streams, ContainerHolds);
  r.Options = BuildMergeOptions(settings, streams, LibfaacAvailable(), logoFolder, r.Plan);
  r.AudioTracks = OutputAudioTracks(settings, streams, r.Plan, MixesSound(settings, streams));
  // Track options are appended after the main options.
  r.Options += TrackOptions(r.AudioTracks, settings.ComboBox1);
  r.AudioOptions = BuildAudioInputOptions(settings, streams);
  r.Tracks = TracksText(r.AudioTracks, settings.ComboBox1);
  r.Music = MusicText(settings, streams);
  return r;
}

bool LibfaacAvailable() {
  // The first test checks that the encoder lookup is bound at all, so the lookup is only called
  // when the codec library provides it.
  return av::avcodec_find_encoder_by_name != nullptr && av::avcodec_find_encoder_by_name("libfaac") != nullptr;
}

int BuildMergeTask(TFFEncoder& encoder, const std::string& video, const std::string& audio,
                   const std::string& output, const std::string& options, const TMergeLog& log,
                   const std::string& audioOptions) {
  TInputOptions input;
  InitInputOptions(input);
  const int task = encoder.AddTask(video, &input);
  if (task < 0) {
    LogBlock(log, "***Video file open error: " + encoder.LastErrMsg());
    return -1;
  }
  // A later step that fails takes the task away again: no half-made task
  // is left to run.
  const auto fail = [&](const std::string& what) {
    encoder.RemoveTask(task);
    LogBlock(log, what + encoder.LastErrMsg());
    return -1;
  };
  // Resets the structure the video used, so that only audioOptions apply to the second input.
  InitInputOptions(input);
  input.Options = audioOptions;
  if (encoder.AddInput(task, audio, &input) < 0) return fail("***Audio file open error: ");
  TOutputOptions out;
  InitOutputOptions(out);
  out.Options = options;
  // On any failure after AddTask, fail removes the task and the function returns -1, which is also
  // what callers see when the video cannot be opened.
  if (encoder.SetOutput(task, output, &out) < 0) return fail("***Cannot do convert, error: ");
  LogBlock(log, "***Can do convert.");
  return task;
}

}  // namespace qv
