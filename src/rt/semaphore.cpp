/*
 * Passes a single permit between holders under mutex_. A first poll takes it or queues the wait; a
 * release marks the oldest wait Granted while held_ stays true, and that wait's next poll turns
 * the mark into a permit object. Release and the destruction of a granted wait share one hand-on
 * step.
 */
#include "rt/semaphore.h"

#include "rt/check.h"

namespace tambrelon::rt {

Semaphore::~Semaphore() {
  detail::check(waiters_.empty() && !held_, "a Semaphore destroyed while held or awaited");
}

std::optional<Waker> Semaphore::hand_on_locked() {
  if (WaitNode* n = waiters_.pop_front()) {
    auto& w = static_cast<SemaphoreAcquire&>(*n);
    w.state_ = SemaphoreAcquire::State::Granted;
    // Taken out under the lock: once that is released, the wait may be destroyed on another
    // thread, waker_ with it.
    return std::exchange(w.waker_, std::nullopt);
  }
  held_ = false;
  return std::nullopt;
}

void Semaphore::release() {
  std::optional<Waker> w;
  {
    std::lock_guard lock(mutex_);
    w = hand_on_locked();
  }
  if (w) w->wake();
}

std::optional<SemaphorePermit> Semaphore::try_acquire() {
  std::lock_guard lock(mutex_);
  if (held_ || !waiters_.empty()) return std::nullopt;
  held_ = true;
  return SemaphorePermit(*this);
}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    release();
    sem_ = std::exchange(other.sem_, nullptr);
  }
  return *this;
}

void SemaphorePermit::release() noexcept {
  // sem_ is cleared first, so a repeated release, or the destructor after one, does nothing.
  if (auto* s = std::exchange(sem_, nullptr)) s->release();
}

SemaphoreAcquire::SemaphoreAcquire(SemaphoreAcquire&& other) noexcept
    : WaitNode(), sem_(other.sem_) {
  detail::check(!other.registered_, "a polled SemaphoreAcquire moved");
}

Poll<SemaphorePermit> SemaphoreAcquire::poll(Context& cx) {
  std::lock_guard lock(sem_->mutex_);
  registered_ = true;
  switch (state_) {
    case State::Idle:
      if (!sem_->held_ && sem_->waiters_.empty()) {
        sem_->held_ = true;
        state_ = State::Done;
        return SemaphorePermit(*sem_);
      }
      sem_->waiters_.push_back(*this);
      state_ = State::Waiting;
      [[fallthrough]];
    case State::Waiting:
      register_waker(waker_, cx.waker());
      return Pending;
    case State::Granted:
      state_ = State::Done;
      return SemaphorePermit(*sem_);
    case State::Done:
      break;
  }
  detail::contract_violated("a SemaphoreAcquire polled after it completed");
}

SemaphoreAcquire::~SemaphoreAcquire() {
  // A wait never polled was never queued, so it needs no lock.
  if (!registered_) return;
  std::optional<Waker> hand_on;
  {
    std::lock_guard lock(sem_->mutex_);
    if (state_ == State::Waiting) {
      sem_->waiters_.remove(*this);
    } else if (state_ == State::Granted) {
      // With A granted and B queued, dropping A grants B; dropping B then finds the queue empty
      // and clears held_.
      hand_on = sem_->hand_on_locked();
    }
    waker_.reset();
  }
  if (hand_on) hand_on->wake();
}

}  // namespace tambrelon::rt
