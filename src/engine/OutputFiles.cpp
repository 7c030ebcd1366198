// Output files and stream mapping: creating the muxer, mapped and
// automatically chosen streams, attachments, chapters, metadata, opening the
// file, join preparation, and closing outputs again (an output file that
// stayed empty is deleted).
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "engine/FFmpeg.h"
#include "runtime/FFLog.h"
#include "runtime/Format.h"
#include "runtime/platform/Files.h"

namespace qv {

namespace {

// True when the options turn off the given media type; attachments and any other type are never
// disabled here.
bool IsDisabled(const TOptionsContext& o, AVMediaType type) {
  return (type == AVMEDIA_TYPE_SUBTITLE && o.subtitle_disable) || (type == AVMEDIA_TYPE_AUDIO && o.audio_disable) ||
         (type == AVMEDIA_TYPE_VIDEO && o.video_disable) || (type == AVMEDIA_TYPE_DATA && o.data_disable);
}

// These are the same five types NewStreamLike can build a stream for; for any other type it
// returns null.
bool IsMappable(AVMediaType type) {
  return type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_SUBTITLE ||
         type == AVMEDIA_TYPE_DATA || type == AVMEDIA_TYPE_ATTACHMENT;
}

// The local file a name stands for; empty for a name of another protocol.
std::string LocalPath(std::string name) {
  // Both prefixes are stripped in this order, so "unicode:file:C:/a.mp4" becomes "C:/a.mp4".
  if (name.starts_with("unicode:")) name.erase(0, 8);
  if (name.starts_with("file:")) name.erase(0, 5);
  const std::size_t colon = name.find(':');
  if (colon != std::string::npos && colon > 1 && name.find('/') > colon) return {};
  return name;
}

// Closes the muxer's file and frees the muxer; a regular file it left at 0
// bytes, begun and never ended (a failed job) or ended without a packet (a
// job stopped at once) is deleted. Join copies only borrow the muxer. I/O of
// our own stays with the record (it is no file the muxer opened by name) and
// goes after it.
void CloseOutputFile(TOutputFile& of) noexcept {
  // Worked out before anything is freed: a job whose header was begun but which lacks the trailer
  // or any packet counts as unfinished, and its file is deleted even when it is not empty.
  const bool unfinished = of.header_started && (!of.trailer_written || !of.packet_written);
  // Clearing the borrowed pointer first lets join copies, whose owned_ctx is empty, return on the
  // next line without touching the muxer.
  of.ctx = nullptr;
  if (!of.owned_ctx) return;
  AVFormatContext* oc = of.owned_ctx.get();
  // A format without a file, or a muxer on I/O set up here (custom I/O flag), is never deleted
  // below.
  const bool writesFile =
      oc->oformat != nullptr && !(oc->oformat->flags & AVFMT_NOFILE) && !(oc->flags & AVFMT_FLAG_CUSTOM_IO);
  // The URL is copied now because the reset two lines down frees the muxer and its url string.
  const std::string path = LocalPath(oc->url != nullptr ? oc->url : "");
  // The muxer goes before our I/O object because its pb points into that object's context.
  of.owned_ctx.reset();
  of.io.reset();
  if (!writesFile || path.empty()) return;
  std::error_code ec;
  const std::filesystem::path p = platform::FsPath(path);
  // A missing path, a directory or a device is left alone; with ec set, is_regular_file returns
  // false.
  if (!std::filesystem::is_regular_file(p, ec)) return;
  // If file_size fails, ec is set and a finished file is kept.
  if (unfinished || (std::filesystem::file_size(p, ec) == 0 && !ec)) std::filesystem::remove(p, ec);
}

}  // namespace

// Truncates the stream list to its first `stream` entries and the file list to its first `file`
// entries. Files are closed from the last to the first before the list is erased; indexes at or
// past the current sizes change nothing.
void TCustomFFmpeg::DropOutputs(int file, int stream) noexcept {
  if (stream < Fnb_output_streams())
    Foutput_streams.erase(Foutput_streams.begin() + stream, Foutput_streams.end());
  for (int i = Fnb_output_files() - 1; i >= file; --i) CloseOutputFile(Foutput_files[static_cast<std::size_t>(i)]);
  if (file < Fnb_output_files()) Foutput_files.erase(Foutput_files.begin() + file, Foutput_files.end());
}

// Picks at most one input stream of each kind. Video goes to the largest width times height, with
// the first stream winning ties because the test is strict; audio goes to the most channels;
// subtitles go to the first stream. onlyFile >= 0 limits the search to that input file. Each pick
// is kept only when its type is not disabled and the muxer has a default codec for that type. The
// result is in video, audio, subtitle order.
std::vector<int> TCustomFFmpeg::SelectStreams(const TOptionsContext& o, AVFormatContext* oc, int onlyFile) {
  const auto hasDefault = [oc](AVMediaType type) {
    return av::av_guess_codec(oc->oformat, nullptr, oc->url, nullptr, type) != AV_CODEC_ID_NONE;
  };
  int video = -1, audio = -1, subtitle = -1;
  std::int64_t bestArea = -1;
  int bestChannels = -1;
  for (int i = 0; i < Fnb_input_streams(); ++i) {
    const TInputStream& ist = Finput_streams[static_cast<std::size_t>(i)];
    if (onlyFile >= 0 && ist.file_index != onlyFile) continue;
    const AVCodecParameters* par = ist.st->codecpar;
    switch (par->codec_type) {
      case AVMEDIA_TYPE_VIDEO:
        // The product is taken in 64 bits so large frame sizes cannot overflow int. With bestArea
        // starting at -1, even a 0x0 stream can be chosen.
        if (const std::int64_t area = static_cast<std::int64_t>(par->width) * par->height; area > bestArea) {
          bestArea = area;
          video = i;
        }
        break;
      case AVMEDIA_TYPE_AUDIO:
        if (par->ch_layout.nb_channels > bestChannels) {
          bestChannels = par->ch_layout.nb_channels;
          audio = i;
        }
        break;
      case AVMEDIA_TYPE_SUBTITLE:
        if (subtitle < 0) subtitle = i;
        break;
      default: break;
    }
  }
  std::vector<int> chosen;
  if (video >= 0 && !o.video_disable && hasDefault(AVMEDIA_TYPE_VIDEO)) chosen.push_back(video);
  if (audio >= 0 && !o.audio_disable && hasDefault(AVMEDIA_TYPE_AUDIO)) chosen.push_back(audio);
  // Subtitles also pass when a subtitle codec was named, even if the muxer has no default for
  // them.
  if (subtitle >= 0 && !o.subtitle_disable && (hasDefault(AVMEDIA_TYPE_SUBTITLE) || Fsubtitle_codec_name))
    chosen.push_back(subtitle);
  return chosen;
}

// Returns the new output file's index, or -1 with FLastErrMsg set. Fatal errors from the filling
// step are rethrown after the same undo.
int TCustomFFmpeg::OpenOutputFile(const std::string& fileName, bool join) {
  TOptionsContext& o = optctx;
  // A join must be the only output, and it must be the first one.
  if (FJoinMode || (join && Fnb_input_files() > 1 && Fnb_output_files() > 0)) {
    FLastErrMsg = "Cannot join more than one output file.";
    return -1;
  }
  // With one input, a join request is an ordinary output.
  const bool joinSelect = join && Fnb_input_files() > 1;
  if (!FileNameFits(fileName)) return -1;
  // Opening a file for writing empties it: an input would be gone before it is read.
  if (const std::string out = LocalPath(fileName); !out.empty()) {
    for (int i = 0; i < Fnb_input_files(); ++i) {
      const AVFormatContext* ic = Finput_files[static_cast<std::size_t>(i)].ctx.get();
      const std::string in = ic != nullptr && ic->url != nullptr ? LocalPath(ic->url) : std::string();
      std::error_code ec;
      // equivalent() compares the files themselves, so links and other spellings of the same path
      // are caught. It fails with ec set when the output does not exist yet, which is no conflict.
      if (!in.empty() && std::filesystem::equivalent(platform::FsPath(out), platform::FsPath(in), ec) && !ec) {
        FLastErrMsg = Format("%s is input #%d: writing it would destroy that input", fileName.c_str(), i);
        return -1;
      }
    }
  }

  AVFormatContext* raw = nullptr;
  // The muxer is the one forced by the format option, or else guessed from the file name.
  int err = av::avformat_alloc_output_context2(&raw, nullptr, o.format ? o.format->c_str() : nullptr,
                                               fileName.c_str());
  // Wrapped at once, so every later return frees the muxer.
  AvOutputContext oc(raw);
  if (err < 0 || !oc) {
    FLastErrMsg = ErrorText(fileName, err < 0 ? err : AVERROR(ENOMEM));
    return -1;
  }

  // Both counts are taken before filling, so the undo removes exactly what this call added.
  const int file = Fnb_output_files();
  const int firstStream = Fnb_output_streams();
  // One clean-up for failures and fatal errors alike: no record, no open
  // file and no empty file stay behind.
  const auto undo = [&] {
    // DropOutputs frees a record that already took the muxer over. oc.reset() frees the muxer if
    // the failure came before that hand-over. The per-file options are cleared in both cases.
    DropOutputs(file, firstStream);
    oc.reset();
    ResetOptionsContext(false);
  };
  int ret;
  try {
    ret = FillOutputFile(o, fileName, oc, joinSelect);
  } catch (...) {
    undo();
    throw;
  }
  if (ret < 0) {
    undo();
    return -1;
  }
  return file;
}

// The order of steps matters. Streams are made first, and the file's record is appended only after
// them and the attachments. From then on the record owns the muxer, so a later failure is cleaned
// up through DropOutputs. Returns 0 or -1 with FLastErrMsg set.
int TCustomFFmpeg::FillOutputFile(TOptionsContext& o, const std::string& fileName, AvOutputContext& ocHandle,
                                  bool joinSelect) {
  AVFormatContext* oc = ocHandle.get();
  auto watch = std::make_shared<TIoWatch>(*this, true);
  oc->interrupt_callback = watch->Callback();
  // FOutputDuration holds the longest limited recording time among the outputs.
  if (o.recording_time != kUnlimited && o.recording_time > FOutputDuration) FOutputDuration = o.recording_time;

  const int firstStream = Fnb_output_streams();
  // Unlabelled outputs of the filter graphs go to the first output file.
  if (FComplexGraphs.bind_complex_graphs(joinSelect) < 0 ||
      (Fnb_output_files() == 0 && FComplexGraphs.map_graph_outputs(o, oc, "") < 0))
    return -1;
  if (!o.stream_maps.empty()) {
    for (const TStreamMap& m : o.stream_maps) {
      if (!m.label.empty()) {
        if (FComplexGraphs.map_graph_outputs(o, oc, m.label) < 0) return -1;
        continue;
      }
      // In join mode only maps of input 0 are used here; PrepareJoin handles the other inputs.
      if (m.disabled || (joinSelect && m.file_index != 0)) continue;
      // The global input stream index is the file's first stream index plus the map's stream
      // index. For example, if file 1 starts at stream 3, map 1:2 gives stream 5.
      const int src = Finput_files[static_cast<std::size_t>(m.file_index)].ist_index + m.stream_index;
      TInputStream& ist = Finput_streams[static_cast<std::size_t>(src)];
      if (IsDisabled(o, ist.st->codecpar->codec_type)) continue;
      TOutputStream* ost = NewStreamLike(o, oc, src);
      if (ost == nullptr) {
        FLastErrMsg = Format("Cannot map stream #%d:%d - unsupported type.", m.file_index, m.stream_index);
        return -1;
      }
      // The sync stream is resolved to a global index the same way.
      ost->sync_ist = Finput_files[static_cast<std::size_t>(m.sync_file_index)].ist_index + m.sync_stream_index;
      // A discard of 0 marks the input stream as needed, so it is read.
      ist.discard = 0;
    }
  } else {
    for (int src : SelectStreams(o, oc, joinSelect ? 0 : -1)) {
      // For the first output, a type that a complex graph already provides is not selected again.
      if (Fnb_output_files() == 0 &&
          FComplexGraphs.graph_gives(Finput_streams[static_cast<std::size_t>(src)].st->codecpar->codec_type))
        continue;
      NewStreamLike(o, oc, src);
      Finput_streams[static_cast<std::size_t>(src)].discard = 0;
    }
  }

  if (AddAttachments(o, oc) < 0) return -1;

  GrowArray(Foutput_files, Fnb_output_files() + 1);
  TOutputFile& of = Foutput_files.back();
  of.watch = std::move(watch);
  of.owned_ctx = std::move(ocHandle);
  of.ctx = oc;
  // This file's streams are the last nb_streams records. With 5 records and 2 muxer streams, the
  // first of them is index 3.
  of.ost_index = Fnb_output_streams() - static_cast<int>(oc->nb_streams);
  of.recording_time = o.recording_time;
  of.start_time = o.start_time;
  of.limit_filesize = o.limit_filesize;
  // The format options are copied per file, so that opening the I/O can consume entries without
  // altering the shared set.
  if (FOptions.format_opts) av::av_dict_copy(Out(of.opts), FOptions.format_opts.get(), 0);

  // Formats with AVFMT_NEEDNUMBER (image sequences) need a frame-number pattern in the name.
  if ((oc->oformat->flags & AVFMT_NEEDNUMBER) && !av::av_filename_number_test(fileName.c_str())) {
    FLastErrMsg = ErrorText(fileName, AVERROR(EINVAL));
    return -1;
  }
  if (!(oc->oformat->flags & AVFMT_NOFILE)) {
    of.watch->Stamp();
    int err = 0;
    // Our own I/O is tried first. If it gives no object and err is 0, the library opens the name;
    // if it gives no object and a negative err, that is the failure.
    of.io = OpenOwnIO(fileName, of.watch, err);
    if (of.io) {
      oc->pb = of.io->Context();
      // The custom I/O flag makes the library leave pb to us, and it tells CloseOutputFile not to
      // delete this file.
      oc->flags |= AVFMT_FLAG_CUSTOM_IO;
    } else if (err == 0) {
      err = av::avio_open2(&oc->pb, fileName.c_str(), AVIO_FLAG_WRITE, &oc->interrupt_callback, Out(of.opts));
    }
    if (err < 0) {
      FLastErrMsg = ErrorText(fileName, err);
      return -1;
    }
  }

  // Widened before truncating: 0.7 held as a float gives 699999.
  if (o.mux_preload != 0)
    av::av_dict_set(Out(of.opts), "preload",
                    std::to_string(static_cast<int>(static_cast<double>(o.mux_preload) * AV_TIME_BASE)).c_str(), 0);
  // Converted from seconds to microseconds through double, as with the preload value above.
  oc->max_delay = static_cast<int>(static_cast<double>(o.mux_max_delay) * AV_TIME_BASE);

  if (Floop_output >= 0) {
    FFLogger().Log(this, TLogLevel::llWarning, "-loop_output is deprecated, use -loop");
    // The context field is gone: muxers that loop have a "loop" option; the others ignore it.
    av::av_opt_set_int(oc, "loop", Floop_output, AV_OPT_SEARCH_CHILDREN);
  }

  // INT_MAX means automatic. In that case chapters come from the first input that has any, or from
  // none when no input has chapters. Any other index past the inputs is an error.
  int chaptersFrom = o.chapters_input_file;
  if (chaptersFrom >= Fnb_input_files()) {
    if (chaptersFrom != INT_MAX) {
      FLastErrMsg = Format("Invalid input file index %d in chapter mapping.", chaptersFrom);
      return -1;
    }
    chaptersFrom = -1;
    for (int i = 0; i < Fnb_input_files() && chaptersFrom < 0; ++i)
      if (Finput_files[static_cast<std::size_t>(i)].ctx->nb_chapters > 0) chaptersFrom = i;
  }
  if (chaptersFrom >= 0) {
    // Chapter metadata is copied unless chapter metadata was set by hand.
    if (int err = CopyChapters(Finput_files[static_cast<std::size_t>(chaptersFrom)], of, !o.metadata_chapters_manual);
        err < 0) {
      FLastErrMsg = ErrorText(fileName, err);
      return -1;
    }
  }

  // Runs after the chapters are copied, because metadata specifiers of type 'c' index the output's
  // chapters.
  if (ApplyMetadata(o, oc, firstStream) < 0) return -1;

  // In join mode the options are kept for PrepareJoin, which resets them itself.
  if (joinSelect)
    FJoinMode = true;  // the maps stay for PrepareJoin
  else
    ResetOptionsContext(false);
  return 0;
}

// Reads each attachment whole into the extradata of a new attachment stream. The first failure
// returns -1 with FLastErrMsg set; streams made before it stay for the caller's undo.
int TCustomFFmpeg::AddAttachments(TOptionsContext& o, AVFormatContext* oc) {
  for (const std::string& name : o.attachments) {
    TIoWatch watch(*this, false);
    watch.Stamp();
    AVIOInterruptCB cb = watch.Callback();
    AVIOContext* raw = nullptr;
    if (!FileNameFits(name) || av::avio_open2(&raw, name.c_str(), AVIO_FLAG_READ, &cb, nullptr) < 0) {
      FLastErrMsg = Format("Could not open attachment file %s.", name.c_str());
      return -1;
    }
    AvIo pb(raw);
    const std::int64_t len = av::avio_size(pb.get());
    // A negative size (unknown length) and an empty file are both refused.
    if (len <= 0) {
      FLastErrMsg = Format("Could not get size of the attachment %s.", name.c_str());
      return -1;
    }
    AvMem<std::uint8_t> data;
    // The bound keeps len plus the padding within int, since extradata_size and avio_read's count
    // are int. A larger size leaves data null and is reported as too large. av_mallocz zeroes the
    // padding.
    if (len <= INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE)
      data.reset(static_cast<std::uint8_t*>(
          av::av_mallocz(static_cast<std::size_t>(len) + AV_INPUT_BUFFER_PADDING_SIZE)));
    if (!data) {
      FLastErrMsg = Format("Attachment %s too large to fit into memory.", name.c_str());
      return -1;
    }
    watch.Stamp();
    // avio_read stops early at an error or at an end the size did not foretell.
    if (const int got = av::avio_read(pb.get(), data.get(), static_cast<int>(len)); got != len) {
      FLastErrMsg = got < 0 ? ErrorText(Format("Could not read attachment file %s", name.c_str()), got)
                            : Format("Could not read attachment file %s: %d of %lld bytes.", name.c_str(), got,
                                     static_cast<long long>(len));
      return -1;
    }

    TOutputStream& ost = NewAttachmentStream(o, oc, -1);
    ost.stream_copy = 0;
    ost.source_index = -1;
    ost.sync_ist = -1;
    ost.attachment_filename = name;
    // The buffer's ownership passes to the encoder context.
    ost.coder->enc_ctx->extradata = data.release();
    ost.coder->enc_ctx->extradata_size = static_cast<int>(len);
    // Copies the extradata from the encoder context onto the stream's parameters.
    av::avcodec_parameters_from_context(ost.st->codecpar, ost.coder->enc_ctx.get());

    // The base name comes after the last '/' or, when there is none, after the last '\'.
    // "fonts\a.ttf" gives "a.ttf".
    std::size_t cut = name.rfind('/');
    if (cut == std::string::npos) cut = name.rfind('\\');
    const std::string base = cut == std::string::npos ? name : name.substr(cut + 1);
    av::av_dict_set(&ost.st->metadata, "filename", base.c_str(), AV_DICT_DONT_OVERWRITE);
  }
  return 0;
}

// Chapter times are shifted by output start minus the input's timestamp offset, in each chapter's
// own time base, and clipped to the recording window. For example, with time base 1/1000, start 10
// s and limit 30 s, the offset is 10000 and the limit 30000. A chapter from 5000 to 25000 becomes
// 0 to 15000, and one starting at 45000 (more than 40000) ends the loop.
int TCustomFFmpeg::CopyChapters(const TInputFile& ifile, const TOutputFile& ofile, bool copyMetadata) {
  AVFormatContext* is = ifile.ctx.get();
  AVFormatContext* os = ofile.ctx;
  for (unsigned i = 0; i < is->nb_chapters; ++i) {
    const AVChapter* in = is->chapters[i];
    const std::int64_t offset = av::av_rescale_q(ofile.start_time - ifile.ts_offset, kTimeBaseQ, in->time_base);
    const std::int64_t limit =
        ofile.recording_time == kUnlimited ? kUnlimited : av::av_rescale_q(ofile.recording_time, kTimeBaseQ, in->time_base);
    if (in->end < offset) continue;
    // break instead of continue: every chapter after this one is also skipped.
    if (limit != kUnlimited && in->start > limit + offset) break;

    // Owned by the handle until the array takes it, so early returns free it.
    AvChapter out(static_cast<AVChapter*>(av::av_mallocz(sizeof(AVChapter))));
    if (!out) return AVERROR(ENOMEM);
    out->id = in->id;
    out->time_base = in->time_base;
    out->start = std::max<std::int64_t>(0, in->start - offset);
    out->end = std::min(limit, in->end - offset);
    if (copyMetadata && av::av_dict_copy(&out->metadata, in->metadata, 0) < 0) return AVERROR(ENOMEM);
    // The count goes through an int because av_dynarray_add_nofree takes int*; it is written back
    // only on success.
    int count = static_cast<int>(os->nb_chapters);
    if (av::av_dynarray_add_nofree(&os->chapters, &count, out.get()) < 0) return AVERROR(ENOMEM);
    out.release();  // the muxer frees its chapters
    os->nb_chapters = static_cast<unsigned>(count);
  }
  return 0;
}

// The side's type selects the stream ('s'), chapter ('c') or program ('p') dictionary, with its
// index range checked; any other type gives the global one. Returns null with FLastErrMsg set on a
// bad index.
AVDictionary** TCustomFFmpeg::MetadataOf(AVFormatContext* ctx, const TMetadataMap& side) {
  const auto invalid = [this](const char* what, int index) -> AVDictionary** {
    FLastErrMsg = Format("Invalid %s index %d while processing metadata maps", what, index);
    return nullptr;
  };
  const int i = side.index;
  switch (side.type_) {
    case 's':
      if (i < 0 || i >= static_cast<int>(ctx->nb_streams)) return invalid("stream", i);
      return &ctx->streams[i]->metadata;
    case 'c':
      if (i < 0 || i >= static_cast<int>(ctx->nb_chapters)) return invalid("chapter", i);
      return &ctx->chapters[i]->metadata;
    case 'p':
      if (i < 0 || i >= static_cast<int>(ctx->nb_programs)) return invalid("program", i);
      return &ctx->programs[i]->metadata;
    default:
      return &ctx->metadata;
  }
}

// The order sets precedence. Explicit maps go first; automatic copies use AV_DICT_DONT_OVERWRITE,
// so mapped entries win over them. The metadata values are set last with no flag, so they override
// both.
int TCustomFFmpeg::ApplyMetadata(TOptionsContext& o, AVFormatContext* oc, int firstStream) {
  for (const TAMetadataMap& m : o.meta_data_maps) {
    const int inFile = m[1].file_idx;
    // A negative input file index skips that map.
    if (inFile < 0) continue;
    if (inFile >= Fnb_input_files()) {
      FLastErrMsg = Format("Invalid %s index %d while processing metadata maps", "input file", inFile);
      return -1;
    }
    // m[0] is the output side and m[1] the input side.
    AVDictionary** dst = MetadataOf(oc, m[0]);
    if (dst == nullptr) return -1;
    AVDictionary** src = MetadataOf(Finput_files[static_cast<std::size_t>(inFile)].ctx.get(), m[1]);
    if (src == nullptr) return -1;
    av::av_dict_copy(dst, *src, AV_DICT_DONT_OVERWRITE);
  }

  if (!o.metadata_global_manual && Fnb_input_files() > 0) {
    av::av_dict_copy(&oc->metadata, Finput_files[0].ctx->metadata, AV_DICT_DONT_OVERWRITE);
    // When the output is limited in time, the duration entry copied from input 0 is removed.
    if (o.recording_time != kUnlimited) av::av_dict_set(&oc->metadata, "duration", nullptr, 0);
  }
  if (!o.metadata_streams_manual) {
    for (int i = firstStream; i < Fnb_output_streams(); ++i) {
      const TOutputStream& ost = Foutput_streams[static_cast<std::size_t>(i)];
      // Attachments and join copies have no source stream.
      if (ost.source_index < 0) continue;
      av::av_dict_copy(&ost.st->metadata, Finput_streams[static_cast<std::size_t>(ost.source_index)].st->metadata,
                       AV_DICT_DONT_OVERWRITE);
    }
  }

  for (const TSpecifierOpt& e : o.metadata) {
    const std::string& text = std::get<std::string>(e.u);
    const std::size_t eq = text.find('=');
    if (eq == std::string::npos) {
      FLastErrMsg = Format("No \"=\" character in metadata string %s.", text.c_str());
      return -1;
    }
    char type = 0;
    int index = 0;
    if (ParseMetaType(e.specifier, type, index) < 0) return -1;
    AVDictionary** dict = nullptr;
    switch (type) {
      case 'g':
        dict = &oc->metadata;
        break;
      case 's':
        if (index < 0 || index >= static_cast<int>(oc->nb_streams)) {
          FLastErrMsg = Format("Invalid stream index %d in metadata specifier.", index);
          return -1;
        }
        dict = &oc->streams[index]->metadata;
        break;
      case 'c':
        if (index < 0 || index >= static_cast<int>(oc->nb_chapters)) {
          FLastErrMsg = Format("Invalid chapter index %d in metadata specifier.", index);
          return -1;
        }
        dict = &oc->chapters[index]->metadata;
        break;
      default:
        FLastErrMsg = Format("Invalid metadata specifier %s.", e.specifier.c_str());
        return -1;
    }
    const std::string key = text.substr(0, eq);
    const std::string value = text.substr(eq + 1);
    // An empty value deletes the key, so "title=" removes the title.
    av::av_dict_set(dict, key.c_str(), value.empty() ? nullptr : value.c_str(), 0);
  }
  return 0;
}

// For each input from 1 on, adds one output file that borrows output 0's muxer, together with a
// copy of each of output 0's streams. Each copy is then bound to a stream of that input. Requires
// join mode; only output 0 exists beforehand, so its streams are the first Fnb_output_streams_join
// records, which the copy loop relies on.
int TCustomFFmpeg::PrepareJoin() {
  assert(FJoinMode);
  TOptionsContext& o = optctx;
  const auto fail = [this] {
    ResetOptionsContext(false);
    return -1;
  };

  Fnb_output_streams_join = 0;
  for (const TOutputStream& ost : Foutput_streams)
    if (ost.file_index == 0) ++Fnb_output_streams_join;

  for (int i = 1; i < Fnb_input_files(); ++i) {
    const int newFile = Fnb_output_files();
    const int first = Fnb_output_streams();
    // Any references to stream records are taken after the array grows, since growing may move the
    // records.
    GrowArray(Foutput_streams, first + Fnb_output_streams_join);
    for (int j = 0; j < Fnb_output_streams_join; ++j) {
      const TOutputStream& src = Foutput_streams[static_cast<std::size_t>(j)];
      TOutputStream& ost = Foutput_streams[static_cast<std::size_t>(first + j)];
      // The muxer stream and the encoder stay with the first group's record.
      ost.file_index = newFile;
      ost.index = src.index;
      // -1 marks the copy as unbound until takeCopy assigns it.
      ost.source_index = -1;
      ost.sync_ist = -1;
      ost.st = src.st;
      ost.join_of = j;
      ost.coder = src.coder;
      ost.enc = src.enc;
      ost.stream_copy = src.stream_copy;
      ost.max_frames = src.max_frames;
      ost.frame_rate = src.frame_rate;
      ost.force_fps = src.force_fps;
      ost.top_field_first = src.top_field_first;
      ost.frame_aspect_ratio = src.frame_aspect_ratio;
      ost.forced_kf_pts = src.forced_kf_pts;
      ost.audio_channels_map = src.audio_channels_map;
      ost.audio_channels_mapped = src.audio_channels_mapped;
      ost.rematrix_volume = src.rematrix_volume;
      ost.avfilter = src.avfilter;
      ost.sws_flags = src.sws_flags;
      ost.copy_initial_nonkeyframes = src.copy_initial_nonkeyframes;
      ost.attachment_filename = src.attachment_filename;
      ost.last_dts = src.last_dts;
      // Each copy gets a new context for each of the source's filters, in the same order.
      for (const AvBsfContext& bsf : src.bitstream_filters) {
        AVBSFContext* copy = nullptr;
        if (int err = av::av_bsf_alloc(bsf->filter, &copy); err < 0) FatalError(ErrorText("av_bsf_alloc", err));
        ost.bitstream_filters.emplace_back(copy);
      }
    }

    // Binds src to the first still-unbound copy of the same media type in this group. When there
    // is none, the input stream is left out and stays discarded.
    const auto takeCopy = [&](int src, int sync) {
      const AVMediaType type = Finput_streams[static_cast<std::size_t>(src)].st->codecpar->codec_type;
      for (int k = first; k < Fnb_output_streams(); ++k) {
        TOutputStream& ost = Foutput_streams[static_cast<std::size_t>(k)];
        if (ost.source_index >= 0 || ost.st->codecpar->codec_type != type) continue;
        ost.source_index = src;
        ost.sync_ist = sync;
        Finput_streams[static_cast<std::size_t>(src)].discard = 0;
        return;
      }
    };
    if (!o.stream_maps.empty()) {
      for (const TStreamMap& m : o.stream_maps) {
        if (m.disabled || m.file_index != i) continue;
        const int src = Finput_files[static_cast<std::size_t>(i)].ist_index + m.stream_index;
        const AVMediaType type = Finput_streams[static_cast<std::size_t>(src)].st->codecpar->codec_type;
        if (IsDisabled(o, type)) continue;
        if (!IsMappable(type)) {
          FLastErrMsg = Format("Cannot map stream #%d:%d - unsupported type.", m.file_index, m.stream_index);
          return fail();
        }
        takeCopy(src, Finput_files[static_cast<std::size_t>(m.sync_file_index)].ist_index + m.sync_stream_index);
      }
    } else {
      // Selection is made against the shared muxer and limited to input i; each stream syncs to
      // itself.
      for (int src : SelectStreams(o, Foutput_files[0].ctx, i)) takeCopy(src, src);
    }

    GrowArray(Foutput_files, newFile + 1);
    const TOutputFile& head = Foutput_files[0];
    TOutputFile& of = Foutput_files.back();
    of.ctx = head.ctx;  // borrowed: output 0 owns the muxer
    of.ost_index = first;
    of.recording_time = head.recording_time;
    of.start_time = head.start_time;
    of.limit_filesize = head.limit_filesize;
    if (head.opts) av::av_dict_copy(Out(of.opts), head.opts.get(), 0);
  }

  // The join's duration is the sum of the known input durations. For example, 60 s, unknown and 30
  // s give 90 s; a zero total gives -1.
  std::int64_t total = 0;
  for (const TInputFile& f : Finput_files)
    if (f.ctx->duration != kNoPts) total += f.ctx->duration;
  FOutputDuration = total != 0 ? total : -1;
  ResetOptionsContext(false);
  return 0;
}

}  // namespace qv
