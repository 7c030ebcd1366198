// Video frames, seeking and bitmaps of the decoding component.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <strings.h>

#include "probe/FFDecoder.h"
#include "runtime/AVCodecStubs.h"
#include "runtime/AVFormatStubs.h"
#include "runtime/AVUtilStubs.h"
#include "runtime/Format.h"

namespace qv {

TFFDecoder::TFFDecoder() = default;

// The members free the decoders and buffers before the base closes the file.
TFFDecoder::~TFFDecoder() = default;

// Empties both decoder contexts and sets their stream numbers to -1, so the next OpenDecoder call
// for either stream builds a fresh context.
void TFFDecoder::ReleaseDecoders() {
  FCodec.reset();
  FCodecStream = -1;
  FAudioCodec.reset();
  FAudioCodecStream = -1;
  FAudioSwrCtx.reset();
}

// Clears every piece of per-file decoding state before the file itself closes. ReleaseDecoders
// runs just before TCustomDecoder::CloseFile, so the codec contexts go before the base closes the
// file.
void TFFDecoder::CloseFile() {
  FSeekIndex = FDesireVideoIndex = FDesireAudioIndex = -1;
  FFrameRate = AVRational{0, 0};
  FEOF = FEOFpkt = false;
  ResetPicture();
  FLastPTS = kNoPts;
  ResetWave();
  FResampleChannels = FResampleSampleRate = -1;
  FResampleSampleFormat = AV_SAMPLE_FMT_NONE;
  FAudioChannelLayout = 0;
  FRemainsAudioSize = 0;
  ReleaseDecoders();
  TCustomDecoder::CloseFile();
}

// Clears the frame info but keeps two things. The last known PTS is moved into FLastPTS first. The
// pixel buffer and its plane pointers are carried over, and moving a vector keeps its storage, so
// those pointers stay valid and FillPicture can reuse the memory.
void TFFDecoder::ResetPicture() {
  if (FPicture.PTS != kNoPts) FLastPTS = FPicture.PTS;
  std::vector<std::uint8_t> buffer = std::move(FPicture.Buffer);
  const TPicture picture = FPicture.Picture;
  FPicture = TFrameInfo{};
  FPicture.Buffer = std::move(buffer);
  FPicture.Picture = picture;
}

// Returns false when no file is loaded. A loaded file whose handle is not owned is not reported by
// return value: it is logged and then thrown as std::runtime_error.
bool TFFDecoder::AccessCheck() {
  if (!CheckFileLoaded()) return false;
  if (!OwnsHandle()) {
    ReportError("file cannot be seeked, handle is readonly.", TLogLevel::llError);
    throw std::runtime_error("file cannot be seeked, handle is readonly.");
  }
  return true;
}

// Compares the demuxer name without regard to case; a handle without an input format is never
// image2.
bool TFFDecoder::IsImage2() const {
  return FFileHandle->iformat != nullptr && strcasecmp(FFileHandle->iformat->name, "image2") == 0;
}

bool TFFDecoder::ChooseVideoStream(int index) {
  // A negative index means the stream chosen earlier or, failing that, the first video stream.
  if (index < 0) index = FDesireVideoIndex >= 0 ? FDesireVideoIndex : FirstVideoStreamIndex();
  if (index < 0) {
    ReportError("no video stream.", TLogLevel::llError);
    return false;
  }
  if (index >= StreamCount()) {
    ReportError(Format("stream index #%d is invalid.", index), TLogLevel::llError);
    return false;
  }
  const AVStream* st = FFileHandle->streams[index];
  if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) {
    ReportError(Format("stream #%d is not video stream.", index), TLogLevel::llError);
    return false;
  }
  // Only a change of stream drops the held picture and recomputes the frame rate. The average rate
  // is used unless its numerator or denominator is zero; then r_frame_rate is used.
  if (index != FDesireVideoIndex) {
    ResetPicture();
    // Decoder contexts carry no frame rate here; the stream's rates are the source.
    FFrameRate = st->avg_frame_rate.num != 0 && st->avg_frame_rate.den != 0 ? st->avg_frame_rate : st->r_frame_rate;
  }
  // FSeekIndex follows the chosen stream, so SeekTo converts targets into this stream's time base.
  FDesireVideoIndex = FSeekIndex = index;
  return true;
}

// Serves both video and audio through the caller's context and stream slot. The zero-size check
// comes before the reuse test, so even an already open video context fails on a stream without
// dimensions.
bool TFFDecoder::OpenDecoder(AvCodecContext& ctx, int& ctxStream, int index, bool video) {
  const AVStream* st = FFileHandle->streams[index];
  if (video && (st->codecpar->width == 0 || st->codecpar->height == 0)) {
    ReportError("frame size of codec is invalid.", TLogLevel::llError);
    return false;
  }
  // Already open for this stream: reuse it.
  if (ctx && ctxStream == index) return true;
  // Any other context is dropped first, so on a later failure the slot stays empty with stream -1.
  ctx.reset();
  ctxStream = -1;
  const AVCodec* codec = av::avcodec_find_decoder(st->codecpar->codec_id);
  if (codec == nullptr) {
    ReportError(Format("Unsupported codec (id=%d) for input file stream #%d", st->codecpar->codec_id, index),
                TLogLevel::llError);
    return false;
  }
  AvCodecContext c(av::avcodec_alloc_context3(codec));
  if (!c || av::avcodec_parameters_to_context(c.get(), st->codecpar) < 0 ||
      (c->pkt_timebase = st->time_base, av::avcodec_open2(c.get(), codec, nullptr) < 0)) {
    ReportError(Format("Error while opening codec for input file stream #%d", index), TLogLevel::llError);
    return false;
  }
  ctx = std::move(c);
  ctxStream = index;
  return true;
}

// Returns true in two cases: a packet was read, or the first failed read started a drain,
// signalled by drained. EAGAIN returns false and leaves FEOFpkt unset, so a later call reads
// normally again.
bool TFFDecoder::ReadPacket(AVCodecContext* codec, bool& drained) {
  drained = false;
  if (!FPacket) FPacket.reset(av::av_packet_alloc());
  if (!FPacket) {
    ReportError(Format("unknown error #%d.", AVERROR(ENOMEM)), TLogLevel::llInfo);
    return false;
  }
  // The time of the read attempt is stored before av_read_frame can block.
  FLastRead = av::av_gettime();
  const int ret = av::av_read_frame(FFileHandle, FPacket.get());
  if (ret >= 0) return true;
  if (ret == AVERROR(EAGAIN)) {
    ReportError("no data, please try again.", TLogLevel::llInfo);
    return false;
  }
  // A second failure after the drain has started. Only end-of-stream style codes, or avio_feof on
  // the IO context, set FEOF.
  if (FEOFpkt) {
    if (ret == AVERROR_EOF || ret == AVERROR(EPIPE) || (FFileHandle->pb != nullptr && av::avio_feof(FFileHandle->pb))) {
      ReportError("stream eof reached.", TLogLevel::llInfo);
      FEOF = true;
    } else {
      ReportError(Format("unknown error #%d.", ret), TLogLevel::llInfo);
    }
    return false;
  }
  // The first failed read: let the decoder hand out what it holds back.
  FEOFpkt = true;
  av::avcodec_send_packet(codec, nullptr);
  drained = true;
  return true;
}

// Returns true once FPicture holds a new frame. An image2 file that already holds a ready picture
// returns it again without reading.
bool TFFDecoder::Decode(int AStreamIndex) {
  if (!AccessCheck() || !ChooseVideoStream(AStreamIndex)) return false;
  if (FPicture.Ready && IsImage2()) return true;
  // Both flags set means the drain has ended and no frame is left.
  if (FEOF && FEOFpkt) {
    ReportError("stream eof reached.", TLogLevel::llInfo);
    return false;
  }
  if (!OpenDecoder(FCodec, FCodecStream, FDesireVideoIndex, true)) return false;
  if (!FFrame) FFrame.reset(av::av_frame_alloc());
  for (;;) {
    // Frames the decoder already holds come before the next packet.
    if (av::avcodec_receive_frame(FCodec.get(), FFrame.get()) == 0) {
      const char type = av::av_get_picture_type_char(FFrame->pict_type);
      FFLogger().LogFmt(this, TLogLevel::llDebug, "pkt.st_idx=%d, dts=%lld, pts=%lld, flags=%d, pict_type=%d(%c)",
                        FDesireVideoIndex, static_cast<long long>(FFrame->pkt_dts), static_cast<long long>(FFrame->pts),
                        FFrame->key_frame, FFrame->pict_type, type);
      if (FDeinterlace) DeinterlaceFrame();
      FillPicture();
      av::av_frame_unref(FFrame.get());
      return true;
    }
    bool drained = false;
    if (!ReadPacket(FCodec.get(), drained)) return false;
    // After a flush packet the loop goes back to collect the frames the decoder still holds.
    if (drained) continue;
    // Packets of other streams are dropped unsent; the send result is not checked.
    if (FPacket->stream_index == FDesireVideoIndex) av::avcodec_send_packet(FCodec.get(), FPacket.get());
    av::av_packet_unref(FPacket.get());
  }
}

void TFFDecoder::DeinterlaceFrame() {
  // Each 8-bit plane keeps its top field (even lines); every bottom-field line
  // is rebuilt from its neighbours with a vertical (-1 4 2 4 -1)/8 blend, so a
  // comb between the fields is smoothed. Other formats stay as they are.
  const AVPixelFormat fmt = static_cast<AVPixelFormat>(FFrame->format);
  const AVPixFmtDescriptor* desc = av::av_pix_fmt_desc_get(fmt);
  const bool planar8 = desc != nullptr && (desc->flags & AV_PIX_FMT_FLAG_PLANAR) != 0 &&
                       (desc->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_ALPHA | AV_PIX_FMT_FLAG_HWACCEL)) == 0 &&
                       desc->comp[0].depth == 8;
  // An unsupported format or a frame that cannot be made writable also switches FDeinterlace off,
  // so later frames are not tried again.
  if (!planar8 || av::av_frame_make_writable(FFrame.get()) < 0) {
    FFLogger().Log(this, TLogLevel::llError, "deinterlacing failed.");
    FDeinterlace = false;
    return;
  }
  for (int p = 0; p < desc->nb_components && FFrame->data[p] != nullptr; ++p) {
    // Chroma sizes are rounded up: width 5 with log2_chroma_w 1 gives 3.
    const int w = p == 0 ? FFrame->width : AV_CEIL_RSHIFT(FFrame->width, desc->log2_chroma_w);
    const int h = p == 0 ? FFrame->height : AV_CEIL_RSHIFT(FFrame->height, desc->log2_chroma_h);
    std::uint8_t* plane = FFrame->data[p];
    const int ls = FFrame->linesize[p];
    // The source lines, as the blend must not read lines it has already rebuilt.
    FDeintBuf.resize(static_cast<std::size_t>(w) * h);
    // Only w bytes of each line are copied, so the line padding in linesize is left out.
    for (int y = 0; y < h; ++y) std::memcpy(&FDeintBuf[static_cast<std::size_t>(y) * w], plane + y * ls, w);
    // Lines beyond an edge are mirrored at it, which keeps them in their field.
    auto at = [&](int x, int y) {
      if (y < 0) y = -y;
      if (y > h - 1) y = std::max(2 * (h - 1) - y, 0);
      return static_cast<int>(FDeintBuf[static_cast<std::size_t>(std::min(y, h - 1)) * w + x]);
    };
    for (int y = 1; y < h; y += 2)
      for (int x = 0; x < w; ++x) {
        // The weights sum to 8 and the +4 rounds to nearest, so a flat 100 area stays 100. The
        // negative taps can overshoot: 0, 255, 255, 255, 0 gives 2554>>3 = 319, which is clamped
        // to 255.
        const int v = (-at(x, y - 2) + 4 * at(x, y - 1) + 2 * at(x, y) + 4 * at(x, y + 1) - at(x, y + 2) + 4) >> 3;
        plane[y * ls + x] = static_cast<std::uint8_t>(std::clamp(v, 0, 255));
      }
  }
}

void TFFDecoder::FillPicture() {
  const AVFrame* f = FFrame.get();
  const AVStream* st = FFileHandle->streams[FDesireVideoIndex];
  const AVPixelFormat fmt = static_cast<AVPixelFormat>(f->format);
  const int size = av::av_image_get_buffer_size(fmt, f->width, f->height, 1);
  // The buffer only grows. Its size is the tightly packed image size (alignment 1), so a smaller
  // frame reuses the larger buffer.
  if (size > 0 && static_cast<std::size_t>(size) > FPicture.Buffer.size()) FPicture.Buffer.resize(size);
  FPicture.PixFmt = fmt;
  FPicture.Width = f->width;
  FPicture.Height = f->height;
  FPicture.IsKeyFrame = f->key_frame == 1;
  FPicture.PictureType = f->pict_type;

  // The stamp of the packet that produced the frame, its reordered stamp otherwise.
  const std::int64_t source = f->pkt_dts != kNoPts ? f->pkt_dts : f->pts;
  std::int64_t estimate = kNoPts;
  // With no stamp during the end-of-file drain, the last step is repeated: FLastPTS 1000000 and
  // PTS 1040000 give 1080000.
  if (source == kNoPts && FEOFpkt && FLastPTS != kNoPts && FPicture.PTS != kNoPts)
    estimate = 2 * FPicture.PTS - FLastPTS;
  // Must follow the estimate, which still needs the older FLastPTS.
  if (FPicture.PTS != kNoPts) FLastPTS = FPicture.PTS;
  if (source == kNoPts) {
    FPicture.PTS = estimate;
  } else {
    // The stamp becomes relative to the stream start, then is rescaled into kTimeBaseQ. With a
    // 1/90000 base, a source 90000 ticks past start_time is one second, which the log prints as
    // 1.000.
    const std::int64_t rel = st->start_time != kNoPts ? source - st->start_time : source;
    FPicture.PTS = av::av_rescale_q(rel, st->time_base, kTimeBaseQ);
    FFLogger().LogFmt(this, TLogLevel::llDebug, "decode PTS: %0.3f", FPicture.PTS / 1000000.0);
  }
  FPicture.OriginalDTS = f->pkt_dts;
  FPicture.OriginalPTS = f->pts;
  FPicture.StreamIndex = FDesireVideoIndex;
  FPicture.Position = f->pkt_pos;
  // A format with no computable size keeps the old plane pointers and leaves Ready false.
  if (size > 0) {
    av::av_image_fill_arrays(FPicture.Picture.data, FPicture.Picture.linesize, FPicture.Buffer.data(), fmt, f->width,
                             f->height, 1);
    av::av_image_copy(FPicture.Picture.data, FPicture.Picture.linesize, const_cast<const std::uint8_t**>(f->data),
                      f->linesize, fmt, f->width, f->height);
  }
  FPicture.Ready = size > 0;
}

// Byte offset of the IO context, read with a zero SEEK_CUR seek; -1 when there is no file or no IO
// context.
std::int64_t TFFDecoder::Position() {
  if (FFileHandle == nullptr) {
    ReportError("file not loaded.", TLogLevel::llWarning);
    return -1;
  }
  if (FFileHandle->pb == nullptr) {
    ReportError("cannot get position", TLogLevel::llWarning);
    return -1;
  }
  return av::avio_seek(FFileHandle->pb, 0, SEEK_CUR);
}

bool TFFDecoder::Seek(std::int64_t APTS, TSeekFlags ASeekFlags) { return SeekTo(APTS, ASeekFlags, false); }

bool TFFDecoder::SeekTo(std::int64_t APTS, TSeekFlags ASeekFlags, bool forward) {
  if (!AccessCheck()) return false;
  if (IsImage2()) {
    ReportError("\"image2\" format cannot to be seeked.", TLogLevel::llInfo);
    return false;
  }
  if (FFileHandle->pb != nullptr)
    FFLogger().LogFmt(this, TLogLevel::llDebug, "current position %lld bytes",
                      static_cast<long long>(av::avio_seek(FFileHandle->pb, 0, SEEK_CUR)));
  std::int64_t target = APTS;
  // Half a frame early, so that the first frame itself is found.
  if (APTS == 0 && FFrameRate.den != 0 && FSeekIndex >= 0 &&
      FFileHandle->streams[FSeekIndex]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
    target = -(FrameDurationUs() / 2);
  // Byte seeks pass APTS unchanged. Time seeks are converted to the seek stream's base and offset
  // by its start time, or by the container start time when no stream is chosen.
  if ((ASeekFlags & sfByte) == 0) {
    std::int64_t base = FFileHandle->start_time;
    if (FSeekIndex >= 0) {
      const AVStream* st = FFileHandle->streams[FSeekIndex];
      target = av::av_rescale_q(target, kTimeBaseQ, st->time_base);
      base = st->start_time;
    }
    if (base != kNoPts) target += base;
  }
  // Decoders, EOF flags and held picture and audio are cleared before the seek, and stay cleared
  // even if the seek fails.
  if (FCodec) av::avcodec_flush_buffers(FCodec.get());
  if (FAudioCodec) av::avcodec_flush_buffers(FAudioCodec.get());
  FEOF = FEOFpkt = false;
  ResetPicture();
  ResetWave();
  FRemainsAudioSize = 0;

  // A forward seek sets min_ts to the target, so no earlier key frame is allowed. Otherwise any
  // earlier key frame may be chosen. Then av_seek_frame is tried, and last of all the same with
  // the backward flag flipped.
  int ret = av::avformat_seek_file(FFileHandle, FSeekIndex, forward ? target : INT64_MIN, target, INT64_MAX, ASeekFlags);
  if (ret < 0) ret = av::av_seek_frame(FFileHandle, FSeekIndex, target, ASeekFlags);
  if (ret < 0) ret = av::av_seek_frame(FFileHandle, FSeekIndex, target, ASeekFlags ^ sfBackward);
  if (ret < 0) {
    if ((ASeekFlags & sfByte) != 0)
      ReportError(Format("could not seek to position %lld bytes", static_cast<long long>(APTS)), TLogLevel::llError);
    else
      ReportError(Format("could not seek to position %0.3f seconds", APTS / 1000000.0), TLogLevel::llError);
  }
  if (FFileHandle->pb != nullptr)
    FFLogger().LogFmt(this, TLogLevel::llDebug, "seek to position %lld bytes",
                      static_cast<long long>(av::avio_seek(FFileHandle->pb, 0, SEEK_CUR)));
  return ret >= 0;
}

bool TFFDecoder::DecodeNextKeyFrame(int AStreamIndex) {
  if (!AccessCheck() || !ChooseVideoStream(AStreamIndex)) return false;
  // The target is the current PTS plus one frame. With no PTS, or one at or below 0, it is one
  // frame from the start.
  std::int64_t target = FrameDurationUs();
  if (FPicture.PTS != kNoPts && FPicture.PTS > 0) target += FPicture.PTS;
  // The key frame at or after the target; a plain seek would land on the current one again.
  return SeekTo(target, 0, true) && Decode(AStreamIndex);
}

bool TFFDecoder::DecodePreviousKeyFrame(int AStreamIndex) {
  if (!AccessCheck() || !ChooseVideoStream(AStreamIndex)) return false;
  // The failure text ends with the reason met on the way, not an older one.
  ClearLastErrMsg();
  const std::int64_t d = FrameDurationUs();
  std::int64_t r = 0;
  // Reference order: current PTS, then last PTS, then the container duration, else 0.
  if (FPicture.PTS != kNoPts)
    r = FPicture.PTS;
  else if (FLastPTS != kNoPts)
    r = FLastPTS;
  else if (FFileHandle->duration != kNoPts)
    r = FFileHandle->duration;
  std::int64_t p0 = Position();
  // Each pass seeks k frames before the reference: r 1000000 and d 40000 give 960000, 920000 and
  // so on. The target first lies before the start at k 26.
  for (std::int64_t k = 1;; ++k) {
    const std::int64_t p1 = Position();
    Seek(r - k * d, sfBackward);
    const std::int64_t p = Position();
    // The seek moved, but not back past the starting byte position; step further back without
    // decoding. Seek failures are not checked here.
    if (p >= p0 && p0 > 0 && p != p1 && r >= k * d) continue;
    if (Decode(AStreamIndex)) {
      // Only a frame before the reference is a previous one. Once the seek
      // target lies before the start, nothing earlier exists: on the first
      // key frame this fails instead of handing out the same frame again.
      if (FPicture.PTS < r) return true;
      if (r < k * d) break;
      continue;
    }
    // A failed decode goes on to the next k unless the start was passed or the end of file was
    // met.
    if (r < k * d || FEOF) break;
  }
  ReportError("Could not seek to the previous key-frame. " + LastErrMsg(), TLogLevel::llError);
  return false;
}

bool TFFDecoder::DecodePreviousFrame(int AStreamIndex) {
  if (!AccessCheck() || !ChooseVideoStream(AStreamIndex)) return false;
  const std::int64_t d = FrameDurationUs();
  // The target is two frames before the reference, so the first frame after it is normally the one
  // just before the reference. With no reference, decoding stops at the first frame past -2d.
  std::int64_t r = FPicture.PTS != kNoPts ? FPicture.PTS : FLastPTS;
  std::int64_t target;
  if (r == kNoPts) {
    target = -2 * d;
    r = 0;
  } else {
    target = r - 2 * d;
  }
  // Decoding starts from the key frame before the reference and then steps forward.
  if (!DecodePreviousKeyFrame(AStreamIndex)) return false;
  for (;;) {
    if (FPicture.PTS > target) return true;
    if (!Decode(AStreamIndex)) return false;
    // Decoding has come back to the reference frame itself; the method answers with the previous
    // key frame instead.
    if (FPicture.PTS == r) return DecodePreviousKeyFrame(AStreamIndex);
  }
}

// On a failed conversion the bitmap is still set to the picture's size and filled black, and false
// is returned.
bool TFFDecoder::CopyToBitmap(TBitmap& ABitmap) {
  if (!FPicture.Ready) {
    ReportError("picture not ready, please decode first", TLogLevel::llError);
    return false;
  }
  if (!FFormatConv.PictureToRGB(FPicture.Picture, FPicture.PixFmt, true, FPicture.Height, FPicture.Width)) {
    ABitmap.SetPixelFormat(FFormatConv.BMPPixFmt());
    ABitmap.SetSize(FPicture.Width, FPicture.Height);
    ABitmap.FillBlack();
    ReportError(FFormatConv.LastErrMsg(), TLogLevel::llError);
    return false;
  }
  ABitmap = FFormatConv.Bitmap();
  return true;
}

// Null when no picture is ready or the conversion fails, with the converter's reason reported.
const TDIB* TFFDecoder::GetBitmapPtr() {
  if (!FPicture.Ready) {
    ReportError("picture not ready, please decode first", TLogLevel::llError);
    return nullptr;
  }
  if (!FFormatConv.PictureToRGB(FPicture.Picture, FPicture.PixFmt, false, FPicture.Height, FPicture.Width)) {
    ReportError(FFormatConv.LastErrMsg(), TLogLevel::llError);
    return nullptr;
  }
  return FFormatConv.DIB();
}

}  // namespace qv
