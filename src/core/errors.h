// The port code's one error value, and the result types that carry it.
//
// SerialError is a plain value: it owns its message, copies are independent
// and it moves freely between threads. It becomes a Python exception only
// at the Python boundary; everywhere below that it travels inside a Result.
//
// IoError is what a failed system call gives: an errno, or a text of our own
// when there is no number. SerialError::from_io_error turns it into the Io
// kind, keeping the number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/backend/access_error.h"

namespace tambrelon {

// An OS I/O error as the platform reports it.
struct IoError {
  std::optional<int> os_errno;
  std::string message;  // the text when there is no errno

  static IoError from_errno(int e);
  static IoError last_os_error();  // from the current errno
  static IoError custom(std::string text);

  // strerror(e) + " (os error e)" with an errno, else the message.
  std::string display() const;

  friend bool operator==(const IoError&, const IoError&) = default;
};

class SerialError {
 public:
  // The order is the one the Python boundary maps; do not reorder.
  enum class Kind : uint8_t {
    Io,
    Timeout,
    PortNotOpen,
    AlreadyOpen,
    NotConfigured,
    InvalidValue,
    Cancelled,
    Forked,
  };

  static SerialError io(std::string message, std::optional<int32_t> os_errno = std::nullopt);
  static SerialError timeout(std::string message);
  static SerialError port_not_open();
  static SerialError already_open();
  static SerialError not_configured();
  static SerialError invalid_value(std::string message);
  static SerialError cancelled();
  static SerialError forked();

  static SerialError from_io_error(const IoError& error);
  static SerialError from_errno(int e);
  // Invalid input becomes InvalidValue; anything else is Io, with the errno
  // recovered from the description when it can be.
  static SerialError from_port_error(const backend::PortAccessError& error);
  // Wraps the failure of a device open; the result is always Io.
  static SerialError open_failed(std::string_view port, SerialError error);

  Kind kind() const noexcept { return kind_; }
  std::optional<int32_t> os_errno() const noexcept { return errno_; }
  std::string display() const;

  friend bool operator==(const SerialError&, const SerialError&) = default;

 private:
  SerialError(Kind kind, std::string message, std::optional<int32_t> e = std::nullopt)
      : kind_(kind), message_(std::move(message)), errno_(e) {}

  Kind kind_;
  std::string message_;  // empty for the kinds with a fixed text
  std::optional<int32_t> errno_;
};

// The description of a system errno in the access layer's wording; any
// number the table does not know gives "Unknown errno".
std::string_view errno_description(int n);

// The errno that a description text stands for: the number after the last
// "(os error ", else the smallest errno whose description is the text.
std::optional<int32_t> errno_from_description(std::string_view description);

// A T or an E. BasicResult<void, E> is "nothing or E".
template <class T, class E>
class [[nodiscard]] BasicResult {
 public:
  template <class U = T>
    requires(std::is_constructible_v<T, U &&> &&
             !std::is_same_v<std::remove_cvref_t<U>, BasicResult> &&
             !std::is_same_v<std::remove_cvref_t<U>, E>)
  BasicResult(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  BasicResult(E error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  bool has_value() const noexcept { return ok(); }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] BasicResult<void, E> {
 public:
  BasicResult() noexcept = default;
  BasicResult(E error) : error_(std::move(error)) {}

  bool ok() const noexcept { return !error_; }
  bool has_value() const noexcept { return ok(); }
  explicit operator bool() const noexcept { return ok(); }

  void value() const noexcept {}

  E& error() & { return *error_; }
  const E& error() const& { return *error_; }
  E&& error() && { return std::move(*error_); }

 private:
  std::optional<E> error_;
};

template <class T>
using Result = BasicResult<T, SerialError>;

}  // namespace tambrelon
