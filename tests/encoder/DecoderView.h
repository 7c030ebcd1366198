// What a task's probing component sees, for tests that cannot include the
// probing header next to the engine's (both declare their own event type).
#pragma once

#include "runtime/FFmpegApi.h"

namespace qv {
class TFFDecoder;
namespace test {

AVFormatContext* DecoderFileHandle(const TFFDecoder& ADecoder);
int DecoderStreamCount(const TFFDecoder& ADecoder);

}  // namespace test
}  // namespace qv
