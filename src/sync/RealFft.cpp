/*
 * Allocates 64-byte-aligned, zero-filled buffers and wraps two av_tx real-FFT contexts, one
 * forward and one inverse, of a single power-of-two size. The constructor checks the size and sets
 * up both contexts with a scale of 1. Forward and Inverse then only call the function pointers
 * that the library handed back, passing the element size of their input as the stride. FftSizeFor
 * picks the size that callers pass to the constructor.
 */
#include "sync/RealFft.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "engine/FFUtils.h"
#include "runtime/platform/Memory.h"

namespace qv::sync {
namespace {

constexpr std::size_t kAlign = 64;

void* AlignedZeros(std::size_t bytes) {
  // Rounds up to a whole multiple of 64, e.g. 100 bytes to 128. A request of zero still allocates
  // 64 bytes, and the memset then clears nothing.
  const std::size_t rounded = (bytes + kAlign - 1) / kAlign * kAlign;
  void* p = platform::AlignedAlloc(kAlign, rounded == 0 ? kAlign : rounded);
  if (!p) throw std::bad_alloc();
  // Clears the rounded size, so the padding past `bytes` is zero too.
  std::memset(p, 0, rounded);
  return p;
}

AvTxContext MakeTx(int size, bool inverse, av_tx_fn& fn) {
  AvTxContext ctx;
  // A scale of 1 leaves both directions unnormalized.
  const float scale = 1.0f;
  const int ret = av::av_tx_init(Out(ctx), &fn, AV_TX_FLOAT_RDFT, inverse ? 1 : 0, size, &scale, 0);
  // Errors are thrown, not returned, so every TRealFft construction can throw.
  if (ret < 0 || !ctx) throw std::runtime_error(ErrorText("Cannot set up an FFT of " + std::to_string(size), ret));
  return ctx;
}

}  // namespace

void TAlignedFree::operator()(void* p) const noexcept { platform::AlignedFree(p); }

TFftBuffer<float> NewRealBuffer(std::size_t count) {
  return TFftBuffer<float>(static_cast<float*>(AlignedZeros(count * sizeof(float))));
}

TFftBuffer<AVComplexFloat> NewComplexBuffer(std::size_t count) {
  return TFftBuffer<AVComplexFloat>(static_cast<AVComplexFloat*>(AlignedZeros(count * sizeof(AVComplexFloat))));
}

TRealFft::TRealFft(int size) : FSize(size) {
  // `size & (size - 1)` is zero only for powers of two. For example, 48 & 47 = 32, so 48 is
  // rejected; 8 passes that test but is below 16.
  if (size < 16 || (size & (size - 1)) != 0)
    throw std::runtime_error("FFT size " + std::to_string(size) + " is not a power of two");
  FForward = MakeTx(size, false, FForwardFn);
  FInverse = MakeTx(size, true, FInverseFn);
}

void TRealFft::Forward(float* in, AVComplexFloat* out) noexcept { FForwardFn(FForward.get(), out, in, sizeof(float)); }

void TRealFft::Inverse(AVComplexFloat* in, float* out) noexcept {
  FInverseFn(FInverse.get(), out, in, sizeof(AVComplexFloat));
}

int FftSizeFor(std::size_t n) {
  // Starting at 16 keeps the result valid for the constructor: FftSizeFor(0) is 16 and
  // FftSizeFor(1000) is 1024.
  int size = 16;
  while (static_cast<std::size_t>(size) < n) size *= 2;
  return size;
}

}  // namespace qv::sync
