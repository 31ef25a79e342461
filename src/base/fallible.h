// A value, or the words saying why there is none: what the vault and the clients of outside
// services answer, so a caller can pass a fault on with its reason intact.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace vantorell {

template <typename T>
class Fallible {
 public:
  Fallible(T value) : state_(std::move(value)) {}
  static Fallible fault(std::string why) { return Fallible(Fault{std::move(why)}); }

  explicit operator bool() const { return std::holds_alternative<T>(state_); }
  T& value() { return std::get<T>(state_); }
  const T& value() const { return std::get<T>(state_); }
  const std::string& error() const { return std::get<Fault>(state_).why; }

 private:
  struct Fault {
    std::string why;
  };
  explicit Fallible(Fault fault) : state_(std::move(fault)) {}
  std::variant<T, Fault> state_;
};

}  // namespace vantorell
