// Sleeping until a steady-clock deadline.
//
// Sleep is a Pollable of std::error_code, ready once the deadline has passed
// (with no error) or once arming the timer has failed (with why: ENOMEM,
// say); the caller ends its operation with that error. A deadline
// at or before now is ready at the first poll and no timer is ever made; the
// timer is made at the first pending poll, so an operation that finishes at
// once costs none. The waker of the latest poll is the one woken.
//
// Corner cases:
// - Without an explicit Handle the scheduler is the one this thread has
//   entered at the first pending poll; polling pending outside any context
//   throws std::logic_error.
// - Polls may come from any thread; the timer's state is shared with its
//   completion handler, so dropping a Sleep with its timer armed is safe.
// - Each poll takes a unit of the task's cooperative budget.
// - A Sleep dropped before its deadline does not cancel its timer: asio's
//   cancel posts the aborted wait, which wakes a worker (a system call on
//   the dropping thread, on the path of every operation that finishes before
//   its timeout). The armed timer is kept, up to a few per scheduler, for
//   the next Sleep whose deadline is no earlier than its expiry: when it
//   fires it moves itself on to that deadline. An idle kept timer fires
//   once into nothing and waits unarmed to be reused. Beyond the few, and
//   after shutdown, a dropped timer is cancelled as before.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <system_error>

#include "rt/handle.h"
#include "rt/waker.h"

namespace tambrelon::rt {

namespace detail {
struct SleepTimer;
}

class Sleep {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Sleep(Clock::time_point deadline) noexcept : deadline_(deadline) {}
  Sleep(const Handle& h, Clock::time_point deadline) : handle_(h), deadline_(deadline) {}
  Sleep(Sleep&&) noexcept = default;
  Sleep& operator=(Sleep&&) noexcept;
  ~Sleep();

  Poll<std::error_code> poll(Context& cx);

  Clock::time_point deadline() const noexcept { return deadline_; }
  bool has_timer() const noexcept { return state_ != nullptr; }

 private:
  void cancel() noexcept;
  void arm(Context& cx);

  std::optional<Handle> handle_;
  Clock::time_point deadline_;
  std::shared_ptr<detail::SleepTimer> state_;
};

inline Sleep sleep_for(Sleep::Clock::duration d) { return Sleep(Sleep::Clock::now() + d); }

}  // namespace tambrelon::rt
