// TFunctionRef: a callable borrowed for one call, for the per-packet paths.
#pragma once

#include <type_traits>

namespace qv {

// A callable borrowed for the length of one call: unlike std::function it
// never allocates, which matters on the per-packet path.
template <class Sig>
class TFunctionRef;
template <class R, class... Args>
class TFunctionRef<R(Args...)> {
 public:
  template <class F>
  TFunctionRef(F&& f) noexcept  // NOLINT: converts like std::function
      : FObject(const_cast<void*>(static_cast<const void*>(&f))),
        FCall([](void* o, Args... a) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(a...); }) {}
  R operator()(Args... a) const { return FCall(FObject, a...); }

 private:
  void* FObject;
  R (*FCall)(void*, Args...);
};

}  // namespace qv
