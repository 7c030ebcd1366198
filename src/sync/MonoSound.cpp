/*
 * Decodes one audio stream of a file into mono float samples at a chosen rate. DecodeMonoSound
 * pulls frames from a TSoundReader, passes each through TToMono, and appends the result to one
 * vector. TToMono wraps a resampler that is rebuilt whenever the frame format changes. Stopping is
 * polled through TStopState, which StopInterrupt also exposes as a C callback. Progress is
 * reported in steps of at least a hundredth.
 */
#include "sync/MonoSound.h"

#include <algorithm>
#include <cstdint>
#include <exception>

#include "engine/FFUtils.h"
#include "runtime/AvHandles.h"
#include "sync/SoundReader.h"

namespace qv::sync {

// Latches: once the poll reports a stop, it is not called again and Stopped stays true.
bool TStopState::Check() {
  if (!Stopped && *Poll) Stopped = (*Poll)();
  return Stopped;
}

// Returns 1 to interrupt and 0 to go on; an exception from the poll also interrupts, because none
// may leave this noexcept function.
int StopInterrupt(void* opaque) noexcept {
  try {
    return static_cast<TStopState*>(opaque)->Check() ? 1 : 0;
  } catch (...) {
    return 1;
  }
}

namespace {

// Mono float at the wanted rate, from whatever the decoder gives; made again
// when the frames change format mid-stream.
class TToMono {
 public:
  explicit TToMono(int rate) : FRate(rate) {}
  bool Convert(const AVFrame* frame, std::vector<float>& out) {
    // A change of sample format, rate or channel layout first drains the old resampler into out,
    // so its buffered samples are not lost.
    if (!FSwr || frame->format != FFormat || frame->sample_rate != FInRate ||
        av::av_channel_layout_compare(&frame->ch_layout, &FLayout) != 0) {
      Flush(out);
      if (!Setup(frame)) return false;
    }
    return Run(const_cast<const std::uint8_t**>(frame->extended_data), frame->nb_samples, out);
  }
  void Flush(std::vector<float>& out) {
    if (FSwr) Run(nullptr, 0, out);
  }
  ~TToMono() { av::av_channel_layout_uninit(&FLayout); }
  TToMono(const TToMono&) = delete;
  TToMono& operator=(const TToMono&) = delete;

 private:
  bool Setup(const AVFrame* frame) {
    FSwr.reset();
    av::av_channel_layout_uninit(&FLayout);
    if (av::av_channel_layout_copy(&FLayout, &frame->ch_layout) < 0) return false;
    FFormat = frame->format;
    FInRate = frame->sample_rate;
    AVChannelLayout mono{};
    av::av_channel_layout_default(&mono, 1);
    SwrContext* swr = nullptr;
    if (av::swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_FLT, FRate, &FLayout, static_cast<AVSampleFormat>(FFormat),
                                FInRate, 0, nullptr) < 0)
      return false;
    FSwr.reset(swr);
    return av::swr_init(FSwr.get()) >= 0;
  }
  bool Run(const std::uint8_t** in, int count, std::vector<float>& out) {
    const std::int64_t pending = av::swr_get_delay(FSwr.get(), FInRate) + count;
    // Room is the buffered input plus the new input, scaled by the rate ratio, with 16 spare: 1024
    // samples from 48000 to 16000 with nothing buffered gives 341 + 16 = 357.
    const int room = static_cast<int>(pending * FRate / FInRate + 16);
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(room));
    auto* dst = reinterpret_cast<std::uint8_t*>(out.data() + at);
    const int got = av::swr_convert(FSwr.get(), &dst, room, in, count);
    // Trimmed to what was produced; a negative result adds nothing.
    out.resize(at + static_cast<std::size_t>(std::max(got, 0)));
    return got >= 0;
  }

  int FRate;
  int FFormat = -1;
  int FInRate = 0;
  AVChannelLayout FLayout{};
  AvSwrContext FSwr;
};

}  // namespace

TMonoSound DecodeMonoSound(const std::string& file, int streamIndex, int sampleRate, const TStopPoll& stopped,
                           const TFractionEvent& progress) {
  TMonoSound sound;
  sound.SampleRate = sampleRate;
  TStopState stop{&stopped};
  auto fail = [&](const std::string& text) {
    sound.Samples.clear();
    sound.Stopped = stop.Stopped;
    sound.Error = stop.Stopped ? "Stopped." : text;
    return std::move(sound);
  };

  TSoundReader reader;
  if (std::string e = reader.Open(file, streamIndex, stop); !e.empty()) {
    sound.NoAudio = reader.NoAudio();
    return fail(e);
  }
  sound.StreamIndex = reader.Index();
  const double length = reader.Length();
  double lastReported = -1;
  // Reserves the whole length plus 1024 samples, or 1 << 20 samples when the length is unknown.
  sound.Samples.reserve(length > 0 ? static_cast<std::size_t>(length * sampleRate) + 1024 : 1 << 20);
  TToMono toMono(sampleRate);
  AvFrame frame = NewFrame();
  bool haveStart = false;
  std::string error;
  while (reader.Next(frame.get(), error)) {
    const double at = reader.Seconds(frame.get(), sound.Start);
    if (!haveStart) {
      sound.Start = at;
      haveStart = true;
    }
    if (progress && length > 0) {
      const double f = std::clamp(at / length, 0.0, 1.0);
      // Reports only after a gain of at least 0.01; because lastReported starts at -1, the first
      // frame always reports.
      if (f - lastReported >= 0.01) {
        lastReported = f;
        progress(f);
      }
    }
    if (!toMono.Convert(frame.get(), sound.Samples)) return fail(file + ": cannot convert the sound.");
    av::av_frame_unref(frame.get());
  }
  // A stop or a reader error discards the samples; Flush runs only when the stream ends cleanly.
  if (stop.Stopped || !error.empty()) return fail(error);
  toMono.Flush(sound.Samples);
  if (progress) progress(1.0);
  return sound;
}

}  // namespace qv::sync
