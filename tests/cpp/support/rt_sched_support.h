// Small hand-written leaves and helpers for the scheduler tests.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "rt/scheduler.h"

namespace tambrelon::rt::test {

using namespace std::chrono_literals;

inline std::string this_thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

inline std::unique_ptr<Scheduler> make_scheduler() {
  auto start = Scheduler::create();
  if (auto* err = std::get_if<StartError>(&start)) ADD_FAILURE() << err->display();
  return std::move(std::get<std::unique_ptr<Scheduler>>(start));
}

// Spins (politely) until `pred` holds; false after `limit`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A waker that counts its wakes; `refs` tells whether clones leak.
struct CountingWaker {
  std::atomic<int> wakes{0};
  std::atomic<int> refs{0};
  static const WakerVTable vtable;
  Waker waker() {
    ++refs;
    return Waker(this, &vtable);
  }
};
inline const WakerVTable CountingWaker::vtable{
    [](const void* d) -> const void* {
      ++static_cast<CountingWaker*>(const_cast<void*>(d))->refs;
      return d;
    },
    [](const void* d) {
      // The reference goes first: once a test has seen the wake it may check
      // `refs` or let the counter go out of scope, and the waking thread must
      // be done with it by then.
      auto* c = static_cast<CountingWaker*>(const_cast<void*>(d));
      --c->refs;
      ++c->wakes;
    },
    [](const void* d) { ++static_cast<CountingWaker*>(const_cast<void*>(d))->wakes; },
    [](const void* d) { --static_cast<CountingWaker*>(const_cast<void*>(d))->refs; },
};

// A gate opened from outside; its future is a leaf that stores the latest
// waker, counts its polls and records the thread that dropped it.
struct Gate {
  std::mutex mu;
  bool is_open = false;
  std::optional<Waker> waker;
  std::atomic<int> polls{0};
  std::atomic<bool> dropped{false};
  std::string dropped_on;  // written before `dropped` is set

  void open() {
    std::optional<Waker> w;
    {
      std::lock_guard lock(mu);
      is_open = true;
      w = std::move(waker);
      waker.reset();
    }
    if (w) w->wake();
  }
};

class GateFuture {
 public:
  explicit GateFuture(std::shared_ptr<Gate> g) : gate_(std::move(g)) {}
  GateFuture(GateFuture&& o) noexcept = default;
  ~GateFuture() {
    if (!gate_) return;
    gate_->dropped_on = this_thread_name();
    gate_->dropped.store(true);
  }

  Poll<Unit> poll(Context& cx) {
    // Counted under the lock, so that a gate opened once a poll is seen wakes
    // that poll's waker instead of being found open by the poll itself.
    std::lock_guard lock(gate_->mu);
    ++gate_->polls;
    if (gate_->is_open) return Unit{};
    register_waker(gate_->waker, cx.waker());
    return Pending;
  }

 private:
  std::shared_ptr<Gate> gate_;
};

template <class T>
struct Ready {
  T value;
  Poll<T> poll(Context&) { return value; }
};

}  // namespace tambrelon::rt::test
