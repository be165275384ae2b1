// FunctionRef: a non-owning reference to a callable, for callbacks that are only invoked during
// the call that receives them (no allocation, unlike std::function).
//
// The referenced callable must outlive every invocation; a FunctionRef built from a temporary
// lambda is valid until the end of the full expression, which is exactly a synchronous call.
// Copying a FunctionRef copies the reference, not the callable.
#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace kyrix {

template <class Sig>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
           std::is_invocable_r_v<R, F&, Args...>) FunctionRef(F&& f)
  noexcept  // NOLINT(google-explicit-constructor): used like a function type
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* obj, Args... args) -> R {
          return std::invoke(*static_cast<std::remove_reference_t<F>*>(obj),
                             std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(obj_, std::forward<Args>(args)...); }

 private:
  void* obj_;
  R (*call_)(void*, Args...);
};

}  // namespace kyrix
