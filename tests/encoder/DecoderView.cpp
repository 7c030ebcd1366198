/*
 * Passes a decoder's file handle and stream count to tests through its own accessors.
 */
#include "DecoderView.h"

#include "probe/FFDecoder.h"

namespace qv::test {

AVFormatContext* DecoderFileHandle(const TFFDecoder& ADecoder) { return ADecoder.FileHandle(); }

int DecoderStreamCount(const TFFDecoder& ADecoder) { return ADecoder.StreamCount(); }

}  // namespace qv::test
