// What a task or a blocking job gives instead of its output when it did not
// finish on its own.
//
// - panicked: an exception escaped a poll (or the blocking function); only its
//   what() text survives, since exceptions never cross threads. Callers turn
//   it into "the operation panicked".
// - aborted: the task was aborted (or the scheduler shut down) before it
//   finished; its future has been dropped.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace tambrelon::rt {

struct JoinError {
  enum class Kind { panicked, aborted };
  Kind kind;
  std::string message;  // the exception's what() for a panic, empty otherwise

  static JoinError panicked(std::string what) { return {Kind::panicked, std::move(what)}; }
  static JoinError aborted() { return {Kind::aborted, {}}; }
  bool is_panic() const noexcept { return kind == Kind::panicked; }
  bool is_aborted() const noexcept { return kind == Kind::aborted; }
};

template <class T>
using JoinResult = std::variant<T, JoinError>;

namespace detail {
// Runs `body`, turning an escaping exception into a panicked JoinError.
template <class T, class Body>
JoinResult<T> catch_panic(Body&& body) {
  try {
    return JoinResult<T>(std::in_place_index<0>, body());
  } catch (const std::exception& e) {
    return JoinResult<T>(std::in_place_index<1>, JoinError::panicked(e.what()));
  } catch (...) {
    return JoinResult<T>(std::in_place_index<1>, JoinError::panicked("unknown exception"));
  }
}
}  // namespace detail

}  // namespace tambrelon::rt
