// The result slot of one operation and the runtime task that fills it,
// without any Python: the state machine that aio.Future, the blocking calls
// and the transport's jobs share.
//
// Slot<V, Parties> holds, under one leaf mutex:
// - `result`: empty while pending; set once, never changed or cleared;
// - `parties`: whoever must be served at completion (for Python, the awaiting
//   loops and the done-callbacks); it only grows while pending;
// - `abort`: the abort handle of the task running the operation, stored only
//   while pending and cleared by the completion that sets the result.
// Every thread waiting on `done` is woken after the completion. Nothing runs
// under the mutex but copies and swaps: whoever completes gets the parties
// out and serves them after unlocking.
//
// A slot type S (a Slot, or a class built on one) is completed through
// `complete(const std::shared_ptr<S>&, Result<V>)`, found by argument-
// dependent lookup, so that each kind of slot decides how its parties are
// served. On it rest:
// - cancel(s): stores Cancelled, then aborts the task (never the other way
//   round, so an aborted operation cannot overwrite the cancellation);
// - CompleteOnDrop<S>: completes with "the operation panicked" when it goes,
//   which changes nothing once the slot is resolved;
// - OpTask<S, Op>: the body of the runtime task. It drops the operation
//   before the result becomes visible, whichever way it ends:
//     finished: drop op, complete, drop guard, release the slot;
//     dropped unfinished (aborted, or a panic unwinding out of the poll):
//     drop op (its guards run here, on a runtime thread), drop guard
//     (completing as panicked unless resolved), release the slot;
//     dropped unpolled: no guard exists yet, nothing is completed (the only
//     abort comes after a cancellation, which resolved the slot already);
// - spawn_on(handle, op): a pending slot with the op running as a detached
//   task, the abort handle stored only if the task has not finished yet;
//   spawn_attended_on(handle, op) likewise, the task's runs held for the
//   calling thread, which attends it while it waits (rt/attend.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/errors.h"
#include "rt/attend.h"
#include "rt/handle.h"
#include "rt/join_handle.h"
#include "rt/pollable.h"

namespace tambrelon::future {

template <class V, class Parties>
class Slot {
 public:
  using Value = V;
  using Output = Result<V>;

  struct State {
    std::optional<Output> result;
    Parties parties;
    std::optional<rt::AbortHandle> abort;
  };

  Slot() = default;
  explicit Slot(Output resolved) { state_.result.emplace(std::move(resolved)); }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  // Stores a copy of `r` if the slot is pending, and hands back the parties
  // to serve; nothing when it was resolved already (then nothing changes).
  std::optional<Parties> resolve(const Output& r) {
    std::optional<rt::AbortHandle> released;  // dropped after unlocking
    std::optional<Parties> taken;
    {
      std::lock_guard lock(mutex_);
      if (state_.result) return std::nullopt;
      released = std::move(state_.abort);
      state_.abort.reset();
      state_.result.emplace(r);
      taken.emplace(std::exchange(state_.parties, Parties{}));
    }
    done_.notify_all();
    return taken;
  }

  // Stores the task's abort handle unless the result is in already.
  void store_abort(rt::AbortHandle handle) {
    std::optional<rt::AbortHandle> unused(std::move(handle));
    std::lock_guard lock(mutex_);
    if (!state_.result) state_.abort = std::move(unused);
  }

  std::optional<rt::AbortHandle> abort_handle() const {
    std::lock_guard lock(mutex_);
    return state_.abort;
  }

  std::optional<Output> result() const {
    std::lock_guard lock(mutex_);
    return state_.result;
  }

  bool is_resolved() const {
    std::lock_guard lock(mutex_);
    return state_.result.has_value();
  }

  // Runs f(State&) under the mutex: f must only copy, append or swap.
  template <class F>
  decltype(auto) with_state(F&& f) {
    std::lock_guard lock(mutex_);
    return f(state_);
  }

  // Waits until the slot is resolved or the deadline passes; true when
  // resolved.
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return done_.wait_until(lock, deadline, [&] { return state_.result.has_value(); });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable done_;
  State state_;
};

inline SerialError panicked() { return SerialError::io("the operation panicked"); }

template <class S>
bool cancel(const std::shared_ptr<S>& slot) {
  std::optional<rt::AbortHandle> handle = slot->abort_handle();
  bool cancelled = complete(slot, typename S::Output(SerialError::cancelled()));
  if (cancelled && handle) handle->abort();
  return cancelled;
}

template <class S>
class CompleteOnDrop {
 public:
  explicit CompleteOnDrop(std::shared_ptr<S> slot) noexcept : slot_(std::move(slot)) {}
  CompleteOnDrop(const CompleteOnDrop&) = delete;
  CompleteOnDrop& operator=(const CompleteOnDrop&) = delete;
  ~CompleteOnDrop() { (void)complete(slot_, typename S::Output(panicked())); }

 private:
  std::shared_ptr<S> slot_;
};

template <class S, class Op>
  requires rt::Pollable<Op>
class OpTask {
 public:
  OpTask(std::shared_ptr<S> slot, Op op) : slot_(std::move(slot)), op_(std::move(op)) {}
  // Moved only into the task, before its first poll: no guard yet.
  OpTask(OpTask&& other) noexcept : slot_(std::move(other.slot_)), op_(std::move(other.op_)) {}
  OpTask& operator=(OpTask&&) = delete;
  // The operation first, then the guard, then the slot.
  ~OpTask() {
    op_.reset();
    guard_.reset();
  }

  rt::Poll<rt::Unit> poll(rt::Context& cx) {
    if (!guard_) guard_.emplace(slot_);
    auto p = op_->poll(cx);
    if (p.is_pending()) return rt::Pending;
    typename S::Output r = std::move(p).value();
    op_.reset();
    (void)complete(slot_, std::move(r));
    guard_.reset();
    slot_.reset();
    return rt::Unit{};
  }

 private:
  std::shared_ptr<S> slot_;
  std::optional<Op> op_;
  std::optional<CompleteOnDrop<S>> guard_;
};

// Makes a pending slot and runs `op` on the scheduler as a detached task.
template <class S, class Op>
std::shared_ptr<S> spawn_on(const rt::Handle& handle, Op op) {
  auto slot = std::make_shared<S>();
  auto join = handle.spawn(OpTask<S, Op>(slot, std::move(op)));
  // The task may have finished already; then the slot keeps no handle.
  slot->store_abort(join.abort_handle());
  return slot;
}

template <class S>
struct AttendedSlot {
  std::shared_ptr<S> slot;
  rt::Attended attended;
};

template <class S, class Op>
AttendedSlot<S> spawn_attended_on(const rt::Handle& handle, Op op) {
  auto slot = std::make_shared<S>();
  auto spawned = rt::spawn_attended(handle, OpTask<S, Op>(slot, std::move(op)));
  slot->store_abort(spawned.first.abort_handle());
  return {std::move(slot), std::move(spawned.second)};
}

}  // namespace tambrelon::future
