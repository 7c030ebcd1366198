// Construction, the engine reset, the option context reset and the release of
// what the engine holds.
#include "engine/FFmpeg.h"

#include <cassert>
#include <cerrno>
#include <cstdarg>

#include "runtime/FFLoad.h"
#include "runtime/FFLog.h"
#include "runtime/Format.h"

namespace qv {

TCustomFFmpeg::TCustomFFmpeg() { ResetEngine(); }

TCustomFFmpeg::~TCustomFFmpeg() {
  // The worker uses every member: it ends before anything is released.
  Stop(true);
  if (FTermThread.joinable()) FTermThread.join();
  FreeTables();
  FreeOptionHolders(FOptions);
}

void TCustomFFmpeg::FreeTables() noexcept {
  // Outputs refer to inputs by index only; closing outputs first keeps the
  // muxers from outliving the packets' sources anyway.
  DropOutputs(0, 0);
  FComplexGraphs.clear();
  Finput_streams.clear();
  Finput_files.clear();
}

void TCustomFFmpeg::Cleanup() {
  assert(FFLoader().Loaded(kEncoderLibraries));
  FreeTables();
  Fvstats_file.reset();
  Fvstats_filename.reset();
  ResetOptionsContext(false);
  FPictureHooks.DropPreviewer();
}

void TCustomFFmpeg::ResetEngine() {
  assert(FFLoader().Loaded(kEncoderLibraries));
  FreeTables();
  static_cast<TEngineSettings&>(*this) = TEngineSettings{};
  ResetOptionsContext(false);
  Fusing_vhook = 0;
  FFrameHooks.Release();
  FJoinMode = false;
  Fnb_output_streams_join = 0;
  FFatalMessage.clear();
  FLastErrMsg.clear();
  FInputWarning.clear();
  FInputDuration = -1;
  FOutputDuration = -1;
}

void TCustomFFmpeg::ResetOptionsContext(bool input) {
  const std::int64_t recordingTime = optctx.recording_time;
  optctx = TOptionsContext{};
  // A -t given with an input also limits the output opened next.
  if (input) optctx.recording_time = recordingTime;
  ResetOptionHolders(FOptions, SWS_BICUBIC);
}

void TCustomFFmpeg::FatalError(const std::string& text) {
  {
    std::lock_guard hold(FErrLock);
    FLastErrMsg = text;
  }
  FFLogger().Log(this, TLogLevel::llFatal, text);
  throw FFmpegException(text);
}

void TCustomFFmpeg::FatalErrorFmt(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = FormatV(fmt, args);
  va_end(args);
  FatalError(text);
}

int TCustomFFmpeg::AddVideoHook(const std::vector<std::string>& words) {
  if (words.empty()) return AVERROR(EINVAL);
  return FFrameHooks.Add(words);
}

}  // namespace qv
