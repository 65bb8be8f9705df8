// Semaphore: a one-permit asynchronous mutex.
//
// acquire() gives a wait that completes with a SemaphorePermit; the permit is
// released when that permit is destroyed. Only one permit exists, so at most
// one holder at a time.
//
// Contract:
// - Waiters are served in FIFO order of their first poll. A new acquire that
//   finds the permit free but others queued queues behind them: nobody
//   overtakes.
// - Releasing with waiters queued hands the permit straight to the oldest
//   one (the semaphore stays held) and wakes it.
// - A dropped wait leaves the queue. If the permit had already been handed to
//   it but it was dropped before a poll picked it up, it passes the permit on
//   to the next waiter (or frees it), so the permit is never lost.
// - try_acquire() takes the permit only when it is free and nobody is
//   queued, the case in which a first poll of acquire() would take it at
//   once; otherwise it gives nothing and changes nothing.
// - A wait stores the waker of its latest poll.
// - A SemaphoreAcquire can be moved only before its first poll; once queued
//   moving it aborts. A permit is move-only and may be released on any thread.
// - The Semaphore must outlive its waits and its permit. Wakers are called
//   with no lock held.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include "rt/wait_list.h"
#include "rt/waker.h"

namespace tambrelon::rt {

class Semaphore;

class [[nodiscard]] SemaphorePermit {
 public:
  SemaphorePermit(SemaphorePermit&& other) noexcept : sem_(std::exchange(other.sem_, nullptr)) {}
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit() { release(); }

  void release() noexcept;

 private:
  friend class SemaphoreAcquire;
  friend class Semaphore;
  explicit SemaphorePermit(Semaphore& sem) noexcept : sem_(&sem) {}
  Semaphore* sem_;
};

class [[nodiscard]] SemaphoreAcquire : WaitNode {
 public:
  explicit SemaphoreAcquire(Semaphore& sem) noexcept : sem_(&sem) {}
  SemaphoreAcquire(SemaphoreAcquire&& other) noexcept;
  SemaphoreAcquire& operator=(SemaphoreAcquire&&) = delete;
  ~SemaphoreAcquire();

  Poll<SemaphorePermit> poll(Context& cx);

 private:
  friend class Semaphore;
  enum class State : unsigned char {
    Idle,     // not polled yet
    Waiting,  // queued
    Granted,  // handed the permit, not yet picked up by a poll
    Done,     // gave its permit out
  };

  Semaphore* sem_;
  bool registered_ = false;     // touched by the owner only
  State state_ = State::Idle;   // guarded by sem_->mutex_
  std::optional<Waker> waker_;  // guarded by sem_->mutex_
};

class Semaphore {
 public:
  Semaphore() = default;
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  ~Semaphore();

  SemaphoreAcquire acquire() noexcept { return SemaphoreAcquire(*this); }
  std::optional<SemaphorePermit> try_acquire();

 private:
  friend class SemaphorePermit;
  friend class SemaphoreAcquire;

  // Passes the held permit to the oldest waiter, or frees it; answers the
  // waker to call once the lock is released.
  std::optional<Waker> hand_on_locked();
  void release();

  std::mutex mutex_;
  WaitList waiters_;
  bool held_ = false;
};

}  // namespace tambrelon::rt
