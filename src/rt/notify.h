// Notify: a notification that wakes tasks waiting on it.
//
// Two ways to fire it:
// - notify_waiters() wakes every wait registered at that moment and stores
//   nothing: a wait registered afterwards does not see it. (A port's
//   closing.)
// - notify_one() hands one notification to the oldest registered wait
//   (FIFO); with none registered it stores one permit, never more than one,
//   and the next wait that polls takes the permit and completes at once.
//   (A cancellation of a port's read or write.)
//
// A wait is a Notified, from notified(). It is registered (queued) at its
// first poll, or earlier by enable(), so that a notify_waiters() from that
// moment on reaches it although it has not been polled yet.
//
// Corner cases:
// - Creating or enabling a wait never takes a stored permit; only a poll
//   does. So a wait that is created and then dropped unpolled leaves the
//   permit for the next one.
// - A notify_one() that reached a wait which is then dropped before a poll
//   observed it is not lost: the dropped wait hands it on, to the next
//   registered wait or, with none, back as the stored permit. (A
//   cancellation that reached a read which ended with data instead must
//   still cancel the next read.) A notify_waiters() is not handed on: it was
//   meant for the waits of that moment only.
// - has_permit() peeks at the stored permit without taking it or the lock:
//   an answer that is stale by the time it is used is one that a notify
//   made just after the look would also have given.
// - A wait stores the waker of its latest poll, so a wait begun under
//   Waker::noop() is taken over by the task's waker at its next poll.
// - A Notified can be moved only while it is not registered: once queued
//   its node is linked into the list and moving it aborts.
// - The Notify must outlive its waits. Wakers are called with no lock held.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>

#include "rt/wait_list.h"
#include "rt/waker.h"

namespace tambrelon::rt {

class Notified;

class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;
  ~Notify();

  void notify_waiters();
  void notify_one();
  Notified notified() noexcept;
  bool has_permit() const noexcept { return permit_.load(std::memory_order_acquire); }

 private:
  friend class Notified;

  // Gives one notification to the oldest wait, or stores the permit; answers
  // the waker to call once the lock is released.
  std::optional<Waker> give_one_locked();

  std::mutex mutex_;
  WaitList waiters_;
  std::atomic<bool> permit_{false};  // written under mutex_ only
};

class [[nodiscard]] Notified : WaitNode {
 public:
  explicit Notified(Notify& notify) noexcept : notify_(&notify) {}
  Notified(Notified&& other) noexcept;
  Notified& operator=(Notified&&) = delete;
  ~Notified();

  // Registers the wait without polling it; from now on it is not movable.
  void enable();

  // Ready once a notification reached this wait (or it took the permit).
  Poll<Unit> poll(Context& cx);

 private:
  friend class Notify;
  enum class State : unsigned char {
    Idle,      // not registered
    Waiting,   // queued
    WokenOne,  // dequeued by notify_one, not yet observed by a poll
    WokenAll,  // dequeued by notify_waiters, not yet observed by a poll
    Done,      // completed
  };

  Notify* notify_;
  bool registered_ = false;     // touched by the owner only
  State state_ = State::Idle;   // guarded by notify_->mutex_
  std::optional<Waker> waker_;  // guarded by notify_->mutex_
};

inline Notified Notify::notified() noexcept { return Notified(*this); }

}  // namespace tambrelon::rt
