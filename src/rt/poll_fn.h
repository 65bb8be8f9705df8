// poll_fn(f): a future whose every poll is a call of f(cx).
//
// f answers a Poll<T>; when it is pending it must have stored the waker of
// the context, as a leaf does. The single-poll operations of a port (one
// backend poll under its mutex) become awaitable this way.
#pragma once

#include <type_traits>
#include <utility>

#include "rt/waker.h"

namespace tambrelon::rt {

template <class F>
class [[nodiscard]] PollFn {
 public:
  explicit PollFn(F f) : f_(std::move(f)) {}
  auto poll(Context& cx) { return f_(cx); }

 private:
  F f_;
};

template <class F>
PollFn<std::decay_t<F>> poll_fn(F&& f) {
  return PollFn<std::decay_t<F>>(std::forward<F>(f));
}

}  // namespace tambrelon::rt
