// A reference to something callable, for callbacks that run before the call that takes them
// returns. Unlike std::function it never copies the callable nor allocates for its captures:
// the JSON reader calls one per member of every request it reads.
#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace vantorell {

template <typename Signature>
class FunctionRef;

template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
 public:
  // A function, by name or by pointer.
  FunctionRef(R (*function)(Args...)) noexcept  // NOLINT(google-explicit-constructor)
      : target_{.function = reinterpret_cast<void (*)()>(function)},
        call_([](Target target, Args... args) -> R {
          return reinterpret_cast<R (*)(Args...)>(target.function)(std::forward<Args>(args)...);
        }) {}

  // Any other callable, which must outlive every call through this reference: a lambda
  // written as the argument lives until the call it is passed to has returned.
  template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
             !std::is_function_v<std::remove_reference_t<F>> &&
             std::is_invocable_r_v<R, std::remove_reference_t<F>&, Args...>)
  FunctionRef(F&& callable) noexcept  // NOLINT(google-explicit-constructor)
      : target_{.object = const_cast<void*>(static_cast<const void*>(std::addressof(callable)))},
        call_([](Target target, Args... args) -> R {
          return std::invoke(*static_cast<std::remove_reference_t<F>*>(target.object),
                             std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(target_, std::forward<Args>(args)...); }

 private:
  // A pointer to a function may not be stored in a void*.
  union Target {
    void* object;
    void (*function)();
  };

  Target target_;
  R (*call_)(Target, Args...);
};

}  // namespace vantorell
