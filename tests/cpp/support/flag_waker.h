// A waker for tests: counts its wakes and lets a thread wait for the next.
// It is not reference counted; the FlagWaker must outlive its wakers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "rt/waker.h"

namespace tambrelon::testing {

class FlagWaker {
 public:
  rt::Waker waker() { return rt::Waker(this, &kVTable); }

  int wakes() {
    std::lock_guard lock(mutex_);
    return wakes_;
  }

  // Waits until more than `seen` wakes have happened; false on timeout.
  bool wait_past(int seen, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return wakes_ > seen; });
  }

 private:
  static void on_wake(const void* data) {
    auto* self = static_cast<FlagWaker*>(const_cast<void*>(data));
    std::lock_guard lock(self->mutex_);
    ++self->wakes_;
    self->cv_.notify_all();
  }

  static constexpr rt::WakerVTable kVTable{
      [](const void* d) { return d; }, on_wake, on_wake, [](const void*) {}};

  std::mutex mutex_;
  std::condition_variable cv_;
  int wakes_ = 0;
};

}  // namespace tambrelon::testing
