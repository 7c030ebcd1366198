// Audio blocks of the decoding component, in the wanted output layout.
#include <bit>
#include <climits>
#include <cstring>

#include "probe/FFDecoder.h"
#include "runtime/AVCodecStubs.h"
#include "runtime/AVFormatStubs.h"
#include "runtime/AVUtilStubs.h"
#include "runtime/Format.h"
#include "runtime/SwResampleStubs.h"

namespace qv {
namespace {

// Builds a native layout only when mask is set and has exactly one bit per channel, such as 0x3
// with 2 channels; otherwise it builds the default layout for that channel count.
AVChannelLayout LayoutOf(std::uint64_t mask, int channels) {
  AVChannelLayout l{};
  if (mask != 0 && std::popcount(mask) == channels) {
    l.order = AV_CHANNEL_ORDER_NATIVE;
    l.nb_channels = channels;
    l.u.mask = mask;
  } else {
    av::av_channel_layout_default(&l, channels);
  }
  return l;
}

// A channel layout copied from a frame; a custom order owns its channel map.
class TLayoutCopy {
 public:
  TLayoutCopy() = default;
  // Frees any channel map the copied layout allocated; copying is deleted so that two objects
  // never free the same map.
  ~TLayoutCopy() { av::av_channel_layout_uninit(&FLayout); }
  TLayoutCopy(const TLayoutCopy&) = delete;
  TLayoutCopy& operator=(const TLayoutCopy&) = delete;
  // Releases the previous layout before copying, since each received frame's layout replaces the
  // one collected before it.
  void Assign(const AVChannelLayout& from) {
    av::av_channel_layout_uninit(&FLayout);
    av::av_channel_layout_copy(&FLayout, &from);
  }
  const AVChannelLayout& Get() const { return FLayout; }

 private:
  AVChannelLayout FLayout{};
};

}  // namespace

void TFFDecoder::ResetWave() { FWaveInfo = TWaveInfo{}; }

// Dropping the resampler makes the next ConvertAudio that needs one rebuild it for the new output;
// an unchanged value keeps the current context.
void TFFDecoder::SetDesireAudioChannels(int Value) {
  if (Value == FDesireAudioChannels) return;
  FDesireAudioChannels = Value;
  FAudioSwrCtx.reset();
}

// As with channels, a new output rate discards the resampler.
void TFFDecoder::SetDesireAudioSampleRate(int Value) {
  if (Value == FDesireAudioSampleRate) return;
  FDesireAudioSampleRate = Value;
  FAudioSwrCtx.reset();
}

// A negative index means the stream chosen before, else the first audio stream. Switching streams
// clears the pending block and the resampler, and the chosen index also becomes the seek stream.
bool TFFDecoder::ChooseAudioStream(int index) {
  if (index < 0) index = FDesireAudioIndex >= 0 ? FDesireAudioIndex : FirstAudioStreamIndex();
  if (index < 0) {
    ReportError("no audio stream.", TLogLevel::llError);
    return false;
  }
  if (index >= StreamCount()) {
    ReportError(Format("stream index #%d is invalid.", index), TLogLevel::llError);
    return false;
  }
  if (FFileHandle->streams[index]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) {
    ReportError(Format("stream #%d is not audio stream.", index), TLogLevel::llError);
    return false;
  }
  if (index != FDesireAudioIndex) {
    ResetWave();
    FAudioSwrCtx.reset();
  }
  FDesireAudioIndex = FSeekIndex = index;
  return true;
}

// Returns after the first packet that yields samples, or false on failure. Packets of other
// streams are released and skipped; on success FWaveInfo describes the converted block.
bool TFFDecoder::DecodeAudio(int AStreamIndex) {
  if (!AccessCheck() || !ChooseAudioStream(AStreamIndex)) return false;
  if (FEOF && FEOFpkt) {
    ReportError("stream eof reached.", TLogLevel::llInfo);
    return false;
  }
  if (!OpenDecoder(FAudioCodec, FAudioCodecStream, FDesireAudioIndex, false)) return false;
  if (!FAudioDecodedFrame) FAudioDecodedFrame.reset(av::av_frame_alloc());
  FLastPTS = kNoPts;
  const AVStream* st = FFileHandle->streams[FDesireAudioIndex];
  AVCodecContext* codec = FAudioCodec.get();
  AVFrame* frame = FAudioDecodedFrame.get();
  for (;;) {
    bool drained = false;
    if (!ReadPacket(codec, drained)) return false;
    if (!drained && FPacket->stream_index != FDesireAudioIndex) {
      av::av_packet_unref(FPacket.get());
      continue;
    }
    // Cleared before each packet, so FWaveInfo.Ready stays false until a block succeeds.
    ResetWave();
    // A failed send is only logged; receiving still runs, so frames already queued in the decoder
    // are collected.
    if (!drained && av::avcodec_send_packet(codec, FPacket.get()) < 0)
      FFLogger().LogFmt(this, TLogLevel::llError, "%s",
                        ErrorText(Format("Error while decoding audio stream #%d", FDesireAudioIndex), -22).c_str());
    // Collected as packed samples of the decoder's format, in the layout of the
    // frames; the rate is the decoder's: the mp3 decoder stamps each frame with
    // the rate of the frame before it, and updates the context in time.
    std::size_t n = 0;
    int frames = 0;
    AVSampleFormat fmt = AV_SAMPLE_FMT_NONE;
    TLayoutCopy layout;
    int ret;
    // Every frame from the packet is appended to FDecodedAudioBuffer, which only grows. Planar
    // samples are interleaved: 1024 stereo planar float samples give bytes = 4 * 2 * 1024 = 8192,
    // and each sample copies 4 bytes per channel in channel order. The format and layout kept are
    // the last frame's.
    while ((ret = av::avcodec_receive_frame(codec, frame)) == 0) {
      if (frames++ > 0)
        FFLogger().LogFmt(this, TLogLevel::llWarning, "Multiple frames in a packet from stream %d", FDesireAudioIndex);
      fmt = static_cast<AVSampleFormat>(frame->format);
      const int channels = frame->ch_layout.nb_channels;
      const int bps = av::av_get_bytes_per_sample(fmt);
      const std::size_t bytes = static_cast<std::size_t>(bps) * channels * frame->nb_samples;
      if (FDecodedAudioBuffer.size() < n + bytes) FDecodedAudioBuffer.resize(n + bytes);
      std::uint8_t* out = FDecodedAudioBuffer.data() + n;
      if (av::av_sample_fmt_is_planar(fmt)) {
        for (int s = 0; s < frame->nb_samples; ++s)
          for (int c = 0; c < channels; ++c, out += bps) std::memcpy(out, frame->extended_data[c] + s * bps, bps);
      } else {
        std::memcpy(out, frame->data[0], bytes);
      }
      n += bytes;
      layout.Assign(frame->ch_layout);
    }
    if (ret < 0 && ret != AVERROR(EAGAIN) && ret != AVERROR_EOF)
      FFLogger().LogFmt(this, TLogLevel::llError, "%s",
                        ErrorText(Format("Error while decoding audio stream #%d", FDesireAudioIndex), ret).c_str());
    if (n == 0) {
      if (!drained) av::av_packet_unref(FPacket.get());
      continue;  // after the end this reads again and reports it
    }
    FFLogger().LogFmt(this, TLogLevel::llDebug, "pkt.st_idx=%d, dts=%lld, pts=%lld, flags=%d, samples data size=%d",
                      FDesireAudioIndex, static_cast<long long>(drained ? kNoPts : FPacket->dts),
                      static_cast<long long>(drained ? kNoPts : FPacket->pts), drained ? 0 : FPacket->flags,
                      static_cast<int>(n));
    if (!ConvertAudio(static_cast<int>(n), layout.Get(), codec->sample_rate, fmt)) {
      av::av_packet_unref(FPacket.get());
      return false;
    }
    // ConvertAudio either passed samples that already matched these settings or resampled them to
    // these settings, so the block is described in the desired format.
    FWaveInfo.Channels = FDesireAudioChannels;
    FWaveInfo.SampleRate = FDesireAudioSampleRate;
    FWaveInfo.SampleFormat = FDesireAudioSampleFormat;
    FWaveInfo.BytesPerSample = av::av_get_bytes_per_sample(FDesireAudioSampleFormat);
    FWaveInfo.BytesPerSecond = FWaveInfo.SampleRate * FWaveInfo.Channels * FWaveInfo.BytesPerSample;
    const std::int64_t dts = drained ? kNoPts : FPacket->dts;
    const std::int64_t pts = drained ? kNoPts : FPacket->pts;
    // Prefers dts over pts and measures it from the stream's start time when that is known; with
    // neither stamp, PTS keeps the value ResetWave gave it.
    const std::int64_t source = dts != kNoPts ? dts : pts;
    if (source != kNoPts) {
      const std::int64_t rel = st->start_time != kNoPts ? source - st->start_time : source;
      FWaveInfo.PTS = av::av_rescale_q(rel, st->time_base, kTimeBaseQ);
      FFLogger().LogFmt(this, TLogLevel::llDebug, "decode PTS: %0.3f", FWaveInfo.PTS / 1000000.0);
    }
    FWaveInfo.OriginalDTS = dts;
    FWaveInfo.OriginalPTS = pts;
    FWaveInfo.StreamIndex = FDesireAudioIndex;
    FWaveInfo.Ready = true;
    // For 2-byte samples, 2 channels, 44100 Hz and a Size of 4096, this gives 1000000 / 2 * 4096 /
    // 88200 = 23219.
    FWaveInfo.Duration = static_cast<std::int64_t>(1000000 / FWaveInfo.BytesPerSample) * FWaveInfo.Size /
                         (static_cast<std::int64_t>(FWaveInfo.SampleRate) * FWaveInfo.Channels);
    av::av_packet_unref(FPacket.get());
    return true;
  }
}

bool TFFDecoder::ConvertAudio(int n, const AVChannelLayout& decodedLayout, int inRate, AVSampleFormat decodedFormat) {
  // The collected samples are packed whatever the decoder's format.
  const AVSampleFormat inFmt = av::av_get_packed_sample_fmt(decodedFormat);
  const int inChannels = decodedLayout.nb_channels;
  // The input is remembered in its decoder format, so a planar and a packed variant count as a
  // change; a change after an earlier recorded input (channels not -1) is logged and drops the
  // resampler.
  if (inChannels != FResampleChannels || inRate != FResampleSampleRate || decodedFormat != FResampleSampleFormat) {
    if (FResampleChannels != -1) {
      FFLogger().LogFmt(this, TLogLevel::llInfo,
                        "Audio stream #%d frame changed from rate:%d fmt:%s ch:%d to rate:%d fmt:%s ch:%d",
                        FDesireAudioIndex, FResampleSampleRate, av::av_get_sample_fmt_name(FResampleSampleFormat),
                        FResampleChannels, inRate, av::av_get_sample_fmt_name(decodedFormat), inChannels);
      FAudioSwrCtx.reset();
    }
    FResampleChannels = inChannels;
    FResampleSampleRate = inRate;
    FResampleSampleFormat = decodedFormat;
    // Keeps the input's native mask for the output only when the channel count stays the same;
    // otherwise 0 makes LayoutOf choose the default layout.
    FAudioChannelLayout = decodedLayout.order == AV_CHANNEL_ORDER_NATIVE && inChannels == FDesireAudioChannels
                              ? decodedLayout.u.mask
                              : 0;
  }
  // With nothing to change, the decoded buffer is handed out as it is, with no copy.
  if (inChannels == FDesireAudioChannels && inRate == FDesireAudioSampleRate && inFmt == FDesireAudioSampleFormat) {
    FWaveInfo.Buffer = FDecodedAudioBuffer.data();
    FWaveInfo.Size = n;
    return true;
  }
  const int isz = av::av_get_bytes_per_sample(inFmt);
  const int osz = av::av_get_bytes_per_sample(FDesireAudioSampleFormat);
  // inSamples rounds up to whole samples, and outSamples is the rate-scaled count plus about one.
  // For example, 1152 samples from 44100 to 48000 Hz give (1152 * 48000 + 44100) / 44100 = 1254,
  // so capacity is 2 * 1254 + 10000 = 12508.
  const std::int64_t inSamples = (n + isz * inChannels - 1) / (isz * inChannels);
  const std::int64_t outSamples = (inSamples * FDesireAudioSampleRate + inRate) / inRate;
  std::int64_t capacity = 2 * outSamples + 10000;
  if (n > capacity) capacity = n;
  const std::int64_t capacityBytes = capacity * osz * FDesireAudioChannels;
  // Kept within INT_MAX because the count passed to swr_convert and FWaveInfo.Size are ints.
  if (capacityBytes > INT_MAX) {
    ReportError("Buffer sizes too large in DecodeAudio", TLogLevel::llError);
    return false;
  }
  {
    // av_fast_malloc works on a raw pointer, so ownership leaves the smart pointer for the call
    // and returns afterwards; on failure the pointer comes back null.
    std::uint8_t* raw = FResampledAudioBuffer.release();
    av::av_fast_malloc(&raw, &FResampledAudioSize, static_cast<std::size_t>(capacityBytes));
    FResampledAudioBuffer.reset(raw);
  }
  if (!FResampledAudioBuffer) {
    ReportError("Out of memory in DecodeAudio", TLogLevel::llError);
    return false;
  }
  // The resampler is built lazily. The input layout must be native, so other orders are replaced
  // by the default for the channel count; a failed allocation or init leaves no context and
  // reports an error.
  if (!FAudioSwrCtx) {
    AVChannelLayout outLayout = LayoutOf(FAudioChannelLayout, FDesireAudioChannels);
    AVChannelLayout inLayout =
        decodedLayout.order == AV_CHANNEL_ORDER_NATIVE ? decodedLayout : LayoutOf(0, inChannels);
    SwrContext* swr = nullptr;
    if (av::swr_alloc_set_opts2(&swr, &outLayout, FDesireAudioSampleFormat, FDesireAudioSampleRate, &inLayout, inFmt,
                                inRate, 0, nullptr) >= 0) {
      FAudioSwrCtx.reset(swr);
      if (av::swr_init(swr) < 0) {
        FFLogger().Log(this, TLogLevel::llFatal, "swr_init() failed");
        FAudioSwrCtx.reset();
      }
    }
    if (!FAudioSwrCtx) {
      ReportError(Format("Can not resample %d channels @ %d Hz to %d channels @ %d Hz", inChannels, inRate,
                         FDesireAudioChannels, FDesireAudioSampleRate),
                  TLogLevel::llError);
      return false;
    }
    FFLogger().LogFmt(this, TLogLevel::llInfo, "need resample %d channels @ %d Hz to %d channels @ %d Hz", inChannels,
                      inRate, FDesireAudioChannels, FDesireAudioSampleRate);
  }
  std::uint8_t* out[1] = {FResampledAudioBuffer.get()};
  const std::uint8_t* in[1] = {FDecodedAudioBuffer.data()};
  // The output count is the capacity in samples per channel, and the input count is the whole
  // samples collected; got is the number of samples per channel written.
  const int got = av::swr_convert(FAudioSwrCtx.get(), out, static_cast<int>(capacityBytes / (FDesireAudioChannels * osz)),
                                  in, n / (inChannels * isz));
  if (got < 0) {
    ReportError(Format("Can not resample %d channels @ %d Hz to %d channels @ %d Hz", inChannels, inRate,
                       FDesireAudioChannels, FDesireAudioSampleRate),
                TLogLevel::llError);
    return false;
  }
  FWaveInfo.Buffer = FResampledAudioBuffer.get();
  FWaveInfo.Size = got * FDesireAudioChannels * osz;
  return true;
}

// Serves bytes from the current block and decodes new blocks until one has data; returns -1 when
// decoding fails. Bytes are taken from offset Size minus the remainder, so with Size 4096, two
// reads of 1000 copy bytes 0 to 999, then 1000 to 1999.
int TFFDecoder::ReadAudio(std::uint8_t* ABuffer, int ACount, int AStreamIndex) {
  // A block of 0 bytes carries nothing to read: decode the next one.
  while (FRemainsAudioSize <= 0) {
    if (!DecodeAudio(AStreamIndex)) return -1;
    FRemainsAudioSize = FWaveInfo.Size;
  }
  const int count = std::min(ACount, FRemainsAudioSize);
  // With a null buffer it returns how many bytes would be served, without consuming them.
  if (ABuffer != nullptr && count > 0) {
    std::memcpy(ABuffer, FWaveInfo.Buffer + (FWaveInfo.Size - FRemainsAudioSize), static_cast<std::size_t>(count));
    FRemainsAudioSize -= count;
  }
  return count;
}

}  // namespace qv
