// The FFmpeg declarations, for types and for the slots' signatures only.
// Nothing here is linked: every call goes through a slot bound by TFFLoader.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/avfft.h>
#include <libavcodec/bsf.h>
#include <libavdevice/avdevice.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/avstring.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/display.h>
#include <libavutil/fifo.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
#include <libavutil/samplefmt.h>
#include <libavutil/time.h>
#include <libavutil/tx.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <cstdint>

namespace qv {

// The libraries' no-timestamp value and the "unlimited" 64-bit value.
inline constexpr std::int64_t kNoPts = INT64_MIN;
inline constexpr std::int64_t kUnlimited = INT64_MAX;
// AV_TIME_BASE_Q is a compound literal, which ISO C++ does not have.
inline constexpr AVRational kTimeBaseQ{1, AV_TIME_BASE};

}  // namespace qv
