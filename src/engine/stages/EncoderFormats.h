// The encoder's formats checked against what the codec takes: a value the
// codec does not list is replaced by the nearest it does, with a line in the
// log (sender: the job's). Set-up runs them before the encoder opens.
#pragma once

#include "runtime/FFBaseComponent.h"
#include "runtime/FFmpegApi.h"

namespace qv {

void pick_sample_rate(AVCodecContext* enc, const AVCodec* codec, const TLogSender* sender);
// The source's layout when the encoder takes it, else the same number of
// channels, else stereo (mono for mono), else the encoder's first.
void pick_channel_layout(AVCodecContext* enc, const AVCodec* codec, const TLogSender* sender);
void pick_sample_format(AVCodecContext* enc, const AVCodec* codec, const TLogSender* sender);
void pick_pixel_format(AVCodecContext* enc, const AVCodec* codec, const TLogSender* sender);

}  // namespace qv
