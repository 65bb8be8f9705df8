#include "rt/parker.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace tambrelon::rt::detail {

class Parker {
 public:
  void unpark() {
    if (notified_.exchange(true, std::memory_order_acq_rel)) return;
    // Taking the lock orders this wake after a parker's check of the flag.
    { std::lock_guard lock(mu_); }
    cv_.notify_one();
  }
  void park() {
    if (notified_.exchange(false, std::memory_order_acq_rel)) return;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return notified_.exchange(false, std::memory_order_acq_rel); });
  }
  bool park_until(std::chrono::steady_clock::time_point deadline) {
    if (notified_.exchange(false, std::memory_order_acq_rel)) return true;
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return notified_.exchange(false, std::memory_order_acq_rel); });
  }

  void ref() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void unref() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 private:
  std::atomic<bool> notified_{false};
  std::atomic<int> refs_{1};
  std::mutex mu_;
  std::condition_variable cv_;
};

namespace {

Parker* parker_of(const void* d) { return static_cast<Parker*>(const_cast<void*>(d)); }

const WakerVTable kParkerVTable{
    [](const void* d) -> const void* {
      parker_of(d)->ref();
      return d;
    },
    [](const void* d) {
      parker_of(d)->unpark();
      parker_of(d)->unref();
    },
    [](const void* d) { parker_of(d)->unpark(); },
    [](const void* d) { parker_of(d)->unref(); },
};

}  // namespace

ThreadParker::ThreadParker(Parker* p) noexcept : parker_(p), waker_(p, &kParkerVTable) {}

ThreadParker& ThreadParker::get() {
  thread_local ThreadParker tp(new Parker);
  return tp;
}

void ThreadParker::park() { parker_->park(); }

bool ThreadParker::park_until(std::chrono::steady_clock::time_point deadline) {
  return parker_->park_until(deadline);
}

}  // namespace tambrelon::rt::detail
