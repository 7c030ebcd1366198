// A value one thread writes while others read it (a muxer's positions, a
// reader's end): relaxed atomic, yet copied and moved like a plain value
// while the records are built and the tables grow.
#pragma once

#include <atomic>
#include <cstdint>

namespace qv {

class TSharedCount {
 public:
  TSharedCount(std::int64_t v = 0) noexcept : FValue(v) {}  // NOLINT: stands for an int64
  TSharedCount(const TSharedCount& o) noexcept : FValue(o.Get()) {}
  TSharedCount& operator=(const TSharedCount& o) noexcept {
    Set(o.Get());
    return *this;
  }
  TSharedCount& operator=(std::int64_t v) noexcept {
    Set(v);
    return *this;
  }
  operator std::int64_t() const noexcept { return Get(); }  // NOLINT
  std::int64_t Get() const noexcept { return FValue.load(std::memory_order_relaxed); }
  void Set(std::int64_t v) noexcept { FValue.store(v, std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> FValue;
};

}  // namespace qv
