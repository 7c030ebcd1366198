// A real-to-complex FFT of one power-of-two size and its inverse, through the
// library's av_tx. Buffers come from NewFftBuffer (aligned for the library's
// SIMD code). Not thread-safe: one object per thread.
#pragma once

#include <cstddef>
#include <memory>

#include "runtime/AvHandles.h"

namespace qv::sync {

struct TAlignedFree {
  void operator()(void* p) const noexcept;
};
template <class T>
using TFftBuffer = std::unique_ptr<T[], TAlignedFree>;
// Zero-filled.
TFftBuffer<float> NewRealBuffer(std::size_t count);
TFftBuffer<AVComplexFloat> NewComplexBuffer(std::size_t count);

class TRealFft {
 public:
  // size: a power of two >= 16. Throws std::runtime_error if the library refuses.
  explicit TRealFft(int size);
  int Size() const noexcept { return FSize; }
  // Size() samples to Size()/2+1 bins; the input is kept.
  void Forward(float* in, AVComplexFloat* out) noexcept;
  // Size()/2+1 bins to Size() samples, not scaled; the input is overwritten.
  void Inverse(AVComplexFloat* in, float* out) noexcept;

 private:
  int FSize;
  AvTxContext FForward;
  av_tx_fn FForwardFn = nullptr;
  AvTxContext FInverse;
  av_tx_fn FInverseFn = nullptr;
};

// The smallest power of two >= n.
int FftSizeFor(std::size_t n);

}  // namespace qv::sync
