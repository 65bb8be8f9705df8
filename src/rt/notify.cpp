/*
 * Keeps the wait queue, the stored permit and the waits' states consistent under one mutex.
 * Queueing moves a wait from Idle to Waiting; a notifier pops it and marks it woken, and its next
 * poll turns that into Done. Notifiers take wakers out under the lock and call them after it,
 * since a waker that re-entered the same Notify would deadlock.
 */
#include "rt/notify.h"

#include <vector>

#include "rt/check.h"

namespace tambrelon::rt {

Notify::~Notify() {
  detail::check(waiters_.empty(), "a Notify destroyed while waits are registered");
}

std::optional<Waker> Notify::give_one_locked() {
  if (WaitNode* n = waiters_.pop_front()) {
    auto& w = static_cast<Notified&>(*n);
    w.state_ = Notified::State::WokenOne;
    return std::exchange(w.waker_, std::nullopt);
  }
  permit_.store(true, std::memory_order_release);
  return std::nullopt;
}

void Notify::notify_one() {
  std::optional<Waker> w;
  {
    std::lock_guard lock(mutex_);
    w = give_one_locked();
  }
  if (w) w->wake();
}

void Notify::notify_waiters() {
  // Only a closing fires this, so collecting the wakers may allocate.
  std::vector<Waker> wake;
  {
    std::lock_guard lock(mutex_);
    while (WaitNode* n = waiters_.pop_front()) {
      auto& w = static_cast<Notified&>(*n);
      w.state_ = Notified::State::WokenAll;
      // A wait queued by enable() but not yet polled has no waker; its first poll sees WokenAll
      // instead.
      if (w.waker_) wake.push_back(*std::exchange(w.waker_, std::nullopt));
    }
  }
  for (auto& w : wake) w.wake();
}

Notified::Notified(Notified&& other) noexcept : WaitNode(), notify_(other.notify_) {
  detail::check(!other.registered_, "a registered Notified moved");
}

void Notified::enable() {
  std::lock_guard lock(notify_->mutex_);
  if (state_ == State::Idle) {
    notify_->waiters_.push_back(*this);
    state_ = State::Waiting;
    registered_ = true;
  }
}

Poll<Unit> Notified::poll(Context& cx) {
  std::lock_guard lock(notify_->mutex_);
  switch (state_) {
    case State::Idle:
    case State::Waiting:
      // A permit can coexist with queued waits: notify_one() on an empty queue stores it, then
      // enable() queues without taking it. Hence the unlinking below.
      if (notify_->permit_.load(std::memory_order_relaxed)) {
        notify_->permit_.store(false, std::memory_order_relaxed);
        if (linked) notify_->waiters_.remove(*this);
        state_ = State::Done;
        // Makes a later move abort; the moved-to wait would start over as Idle.
        registered_ = true;
        waker_.reset();
        return Unit{};
      }
      if (state_ == State::Idle) {
        notify_->waiters_.push_back(*this);
        state_ = State::Waiting;
        registered_ = true;
      }
      register_waker(waker_, cx.waker());
      return Pending;
    case State::WokenOne:
    case State::WokenAll:
      state_ = State::Done;
      return Unit{};
    case State::Done:
      break;
  }
  detail::contract_violated("a Notified polled after it completed");
}

Notified::~Notified() {
  if (!registered_) return;  // the notifier never saw this wait
  std::optional<Waker> hand_on;
  {
    std::lock_guard lock(notify_->mutex_);
    if (state_ == State::Waiting) {
      // The list still links this node, so it must come out before its memory goes.
      notify_->waiters_.remove(*this);
    } else if (state_ == State::WokenOne) {
      hand_on = notify_->give_one_locked();
    }
    waker_.reset();
  }
  if (hand_on) hand_on->wake();
}

}  // namespace tambrelon::rt
