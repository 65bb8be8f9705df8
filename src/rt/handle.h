// A cheap, copyable reference to a scheduler, and entering its context.
//
// Leaves that need the io_context (fd readiness, timers) and spawn_blocking
// take a Handle explicitly, or find the one this thread has entered:
// Handle::current() is set on the workers for their whole life and, on any
// other thread, for the scope of an EnterGuard (guards nest; the previous
// context comes back on exit).
//
// spawn() posts the task at once: it is first polled by a worker without any
// wake-up. The future moves into the task's one allocation; a future that
// must not move after its first poll is spawned through a pointer-like
// Pollable of its own.
#pragma once

#include <memory>
#include <optional>

#include "rt/core.h"
#include "rt/join_handle.h"
#include "rt/pollable.h"

namespace tambrelon::rt {

class Handle {
 public:
  explicit Handle(std::shared_ptr<detail::Core> core) noexcept : core_(std::move(core)) {}

  static std::optional<Handle> current();

  template <Pollable F>
  JoinHandle<poll_output_t<F>> spawn(F f) const {
    auto* task = new detail::Task<F>(std::move(f), core_);
    core_->link(task);
    task->post();
    return JoinHandle<poll_output_t<F>>(task);
  }

  asio::io_context& io_context() const noexcept { return core_->io; }
  // Whether the calling thread runs this scheduler's tasks (and so must go
  // through block_in_place before it blocks).
  bool is_worker_thread() const noexcept { return detail::tl_worker == core_.get(); }
  // Whether the calling thread is one of this scheduler's two workers, which
  // run as long as it does (they enter its context for their whole life);
  // helpers and the blocking pool's threads come and go.
  bool is_own_worker() const noexcept {
    return detail::tl_is_worker_proper && detail::tl_current == core_.get();
  }

  const std::shared_ptr<detail::Core>& core() const noexcept { return core_; }
  friend bool operator==(const Handle& a, const Handle& b) noexcept { return a.core_ == b.core_; }

 private:
  std::shared_ptr<detail::Core> core_;
};

class [[nodiscard]] EnterGuard {
 public:
  explicit EnterGuard(const Handle& h) noexcept
      : saved_(std::exchange(detail::tl_current, h.core().get())) {}
  ~EnterGuard() { detail::tl_current = saved_; }
  EnterGuard(const EnterGuard&) = delete;
  EnterGuard& operator=(const EnterGuard&) = delete;

 private:
  detail::Core* saved_;
};

}  // namespace tambrelon::rt
