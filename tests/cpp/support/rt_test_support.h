// Hand-driven polling for the runtime's tests: a waker that counts, and a
// leaf that another thread can make ready.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "rt/waker.h"

namespace tambrelon::rt::testing {

// Counts wakes and live references; the Context it gives polls with it.
class CountingWaker {
 public:
  CountingWaker() : waker_(this, &vtable) { ++refs_; }
  ~CountingWaker() { waker_.reset(); }
  CountingWaker(const CountingWaker&) = delete;
  CountingWaker& operator=(const CountingWaker&) = delete;

  Context& cx() { return cx_; }
  const Waker& waker() const { return waker_; }
  int wakes() const { return wakes_.load(); }
  int refs() const { return refs_.load(); }
  // Wakes seen since the last call.
  int take_wakes() { return wakes_.exchange(0); }

 private:
  static CountingWaker& of(const void* d) { return *static_cast<CountingWaker*>(const_cast<void*>(d)); }
  static const WakerVTable vtable;

  std::atomic<int> wakes_{0};
  std::atomic<int> refs_{0};
  Waker waker_;
  Context cx_{waker_};
};

inline const WakerVTable CountingWaker::vtable{
    [](const void* d) -> const void* {
      ++of(d).refs_;
      return d;
    },
    [](const void* d) {
      ++of(d).wakes_;
      --of(d).refs_;
    },
    [](const void* d) { ++of(d).wakes_; },
    [](const void* d) { --of(d).refs_; },
};

// A leaf shared by reference: pending until set(), storing the waker of its
// latest poll as every leaf must. `polls` counts the polls it saw.
class ManualLeaf {
 public:
  Poll<int> poll(Context& cx) {
    std::lock_guard lock(mutex_);
    ++polls;
    if (value_) return *value_;
    register_waker(waker_, cx.waker());
    return Pending;
  }
  void set(int v) {
    std::optional<Waker> w;
    {
      std::lock_guard lock(mutex_);
      value_ = v;
      w = std::exchange(waker_, std::nullopt);
    }
    if (w) w->wake();
  }
  int polls = 0;

 private:
  std::mutex mutex_;
  std::optional<int> value_;
  std::optional<Waker> waker_;
};

// Drives a future to its end on this thread, sleeping on an atomic flag
// between polls: a stand-in for block_on that any thread may wake.
class Parker {
 public:
  Parker() : waker_(this, &vtable) {}
  Parker(const Parker&) = delete;
  Parker& operator=(const Parker&) = delete;

  template <class F>
  auto drive(F& f) {
    for (;;) {
      woken_.store(false);
      auto p = f.poll(cx_);
      if (p.is_ready()) return std::move(p).value();
      woken_.wait(false);
    }
  }
  Context& cx() { return cx_; }

 private:
  static void wake(const void* d) {
    auto& self = *static_cast<Parker*>(const_cast<void*>(d));
    self.woken_.store(true);
    self.woken_.notify_one();
  }
  static constexpr WakerVTable vtable{[](const void* d) { return d; }, wake, wake, [](const void*) {}};

  std::atomic<bool> woken_{false};
  Waker waker_;
  Context cx_{waker_};
};

// A leaf by value that is ready with `value` from the start.
struct Ready {
  int value;
  Poll<int> poll(Context&) { return value; }
};

}  // namespace tambrelon::rt::testing
