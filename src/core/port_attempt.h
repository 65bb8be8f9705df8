// One attempt of a read or write that may wait: the device poll, under a
// timer when there is a deadline, raced against the user's cancel
// notification.
//
// Each poll first takes a unit of the task's cooperative budget, then a fair
// coin chooses whether the device or the cancellation is looked at first, so
// neither data nor cancellation has priority when both are there. Under a
// timer the device is always polled before the timer: what the device takes
// or gives at once still counts after the deadline. The timer is made only
// when the device is not ready, so an attempt that succeeds at once costs
// none.
//
// A notification that reached the cancel wait but was not observed (the
// device won) is handed on by the wait when it is dropped, so it is not
// lost.
#pragma once

#include <chrono>
#include <optional>

#include "core/errors.h"
#include "rt/budget.h"
#include "rt/notify.h"
#include "rt/race.h"
#include "rt/timer.h"

namespace tambrelon::port {

using Instant = std::chrono::steady_clock::time_point;

inline Instant now() { return std::chrono::steady_clock::now(); }

struct AttemptEnd {
  enum class Kind { Io, TimedOut, Cancelled } kind;
  Result<size_t> io = size_t{0};  // the device's answer, for Io
};

// `io` is a function of the Context answering Poll<Result<size_t>>; `cancel`
// is null when the attempt cannot be cancelled.
template <class Io>
class Attempt {
 public:
  Attempt(Io io, std::optional<Instant> deadline, rt::Notified* cancel)
      : io_(std::move(io)), deadline_(deadline), cancel_(cancel) {}

  rt::Poll<AttemptEnd> poll(rt::Context& cx) {
    if (!rt::coop::poll_proceed(cx)) return rt::Pending;
    if (!cancel_) return poll_io(cx);
    if (rt::detail::coin()) {
      if (auto r = poll_io(cx); r.is_ready()) return r;
      return poll_cancel(cx);
    }
    if (auto r = poll_cancel(cx); r.is_ready()) return r;
    return poll_io(cx);
  }

 private:
  rt::Poll<AttemptEnd> poll_io(rt::Context& cx) {
    auto p = io_(cx);
    if (p.is_ready()) return AttemptEnd{AttemptEnd::Kind::Io, std::move(p).value()};
    if (deadline_) {
      if (!timer_) timer_.emplace(*deadline_);
      if (auto t = timer_->poll(cx); t.is_ready()) {
        // A timer that could not be armed ends the attempt with why.
        if (auto ec = t.value()) return AttemptEnd{AttemptEnd::Kind::Io, SerialError::from_errno(ec.value())};
        return AttemptEnd{AttemptEnd::Kind::TimedOut};
      }
    }
    return rt::Pending;
  }

  rt::Poll<AttemptEnd> poll_cancel(rt::Context& cx) {
    if (cancel_->poll(cx).is_ready()) return AttemptEnd{AttemptEnd::Kind::Cancelled};
    return rt::Pending;
  }

  Io io_;
  std::optional<Instant> deadline_;
  rt::Notified* cancel_;
  std::optional<rt::Sleep> timer_;
};

template <class Io>
Attempt<Io> attempt(Io io, std::optional<Instant> deadline, rt::Notified* cancel) {
  return Attempt<Io>(std::move(io), deadline, cancel);
}

// The earlier of two optional deadlines, absent meaning "never".
inline std::optional<Instant> earlier(std::optional<Instant> a, std::optional<Instant> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace tambrelon::port
