// Letting a worker block.
//
// block_in_place(fn) runs fn on the calling thread. On a worker it first
// starts a helper thread (named "tambrelon") that runs the io_context in the
// worker's stead, so the other tasks, the I/O and the timers keep going while
// fn blocks (typically in a nested block_on). We start a thread rather than
// hand the worker's queue over because an io_context has no per-thread queue
// to hand over: any thread running it is as good as the worker.
//
// For the duration of fn the calling thread is no worker (a nested
// block_in_place runs fn directly) and has no cooperative budget; it stays in
// the scheduler's context. When fn returns the helper finishes the run it is
// in (it checks every few milliseconds) and exits on its own, without making
// the caller wait.
//
// Corner cases:
// - On any other thread fn just runs.
// - If no helper thread can be started, fn runs anyway; the other worker
//   keeps the scheduler going alone.
// - fn's exceptions propagate; the worker is restored on every exit.
//
// InPlace is the same for a scope, for a caller whose blocking part starts
// in one place and ends in another: from the guard's making to its end the
// thread is blocked in place as it is for fn.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "rt/budget.h"
#include "rt/core.h"

namespace tambrelon::rt {

class [[nodiscard]] InPlace {
 public:
  InPlace();
  ~InPlace();
  InPlace(const InPlace&) = delete;
  InPlace& operator=(const InPlace&) = delete;

 private:
  detail::Core* worker_of_ = nullptr;
  std::shared_ptr<std::atomic<bool>> helper_stop_;
  std::optional<coop::Unconstrained> budget_;
};

template <class Fn>
decltype(auto) block_in_place(Fn&& fn) {
  InPlace in_place;
  return std::forward<Fn>(fn)();
}

}  // namespace tambrelon::rt
