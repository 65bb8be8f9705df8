// A value, or a Python error that is already set.
//
// The C API signals failure out of band (the error indicator); this carries
// that signal for results that are not Python objects, so a conversion can
// return a plain C++ value without inventing a sentinel.
#pragma once

#include <optional>
#include <utility>

namespace tambrelon::py {

// Marks the failure; the Python error indicator holds the exception.
struct Raised {};
inline constexpr Raised raised{};

template <class T>
class [[nodiscard]] PyResult {
 public:
  PyResult(Raised) noexcept {}
  template <class U = T>
  PyResult(U&& value) : value_(std::in_place, std::forward<U>(value)) {}

  bool ok() const noexcept { return value_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  T& operator*() & { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  const T& operator*() const& { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
};

}  // namespace tambrelon::py
