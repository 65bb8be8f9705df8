// Parking a thread until a waker fires or a descriptor it waits on is ready:
// what block_on sleeps on.
//
// Each thread has one Parker, made at its first use and kept until the thread
// exits; its waker is reference counted, so a clone left in some leaf after
// the thread is gone stays harmless. A wake is remembered until the next
// park, so a wake that comes between a poll and the park is never lost;
// several wakes fold into one.
//
// Descriptor waits: during a poll under this parker's Context, a leaf may ask
// (wait_fd) that the next park also end when an fd is ready. The park then
// sleeps in poll(2) over those fds and the parker's own wake descriptor, so
// the device wakes this thread directly with no other thread involved. The
// waits last for one park only: a leaf still pending at the next poll asks
// again (it learns readiness by trying its I/O or a zero-timeout poll).
//
// Corner cases:
// - wait_fd is for the owning thread only: leaves call it from a poll that
//   block_on runs on that thread. A block_on nested inside such a poll would
//   take the outer one's waits and wakes with its own park: block_on does
//   not nest on a thread.
// - Any wake (a timer, a notification, a worker) still ends the park through
//   the wake descriptor; it is written only while the thread is parked on
//   it, so a wake of a running thread costs no system call. A park with no
//   fd waits sleeps on a condition variable, and the wake descriptor is made
//   at the first park that needs it: a thread that never waits on a device
//   holds no descriptor.
// - A wake that lands just as the park ends for another reason can leave the
//   wake descriptor set: the next park then returns at once (a spurious
//   wake, which block_on's loop absorbs).
// - When no wake descriptor can be made (out of descriptors) a park with fd
//   waits polls them in 1 ms slices, looking for a wake between slices.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "rt/waker.h"

namespace tambrelon::rt::detail {

class Parker {
 public:
  using Clock = std::chrono::steady_clock;

  Parker();
  ~Parker();
  Parker(const Parker&) = delete;
  Parker& operator=(const Parker&) = delete;

  void unpark();
  // Until a wake, a ready fd of wait_fd or the deadline; true unless only
  // the deadline ended it.
  bool park(std::optional<Clock::time_point> deadline);

  void wait_fd(int fd, short events);
  // The next park waits on the fds of the last one again, as if its leaves
  // had asked once more (for a caller that knows nothing changed since).
  void rewait_last() { waits_ = last_waits_; }

  void ref() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void unref() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 private:
  struct FdWait {
    int fd;
    short events;
  };
  static constexpr int kEmpty = 0, kParkedOnCv = 1, kParkedOnFds = 2, kNotified = 3;

  bool make_wake_fd();
  bool sleep_on_fds(std::optional<Clock::time_point> deadline);
  bool sleep_polling(std::optional<Clock::time_point> deadline);
  bool sleep_on_cv(std::optional<Clock::time_point> deadline);
  void end_waits() noexcept {
    last_waits_.swap(waits_);
    waits_.clear();
  }

  std::atomic<int> state_{kEmpty};
  std::atomic<int> refs_{1};
  // Made by the owner before it first parks on them, never changed after.
  int wake_fd_ = -1;  // read end; an eventfd is both ends
  int wake_write_fd_ = -1;
  std::vector<FdWait> waits_;  // for the next park
  std::vector<FdWait> last_waits_;
  std::vector<pollfd> pfds_;
  std::mutex mu_;  // for cv_
  std::condition_variable cv_;
};

// The calling thread's parker and a waker that unparks it. Cheap after the
// first call on a thread: no allocation, no lock.
class ThreadParker {
 public:
  static ThreadParker& get();

  const Waker& waker() const noexcept { return waker_; }
  // The parker to put in a Context.
  Parker* fd_parker() const noexcept { return parker_; }
  void park() { parker_->park(std::nullopt); }
  // False when the deadline passed without a wake.
  bool park_until(std::chrono::steady_clock::time_point deadline) { return parker_->park(deadline); }

  explicit ThreadParker(Parker* p) noexcept;

 private:
  Parker* parker_;  // owned through waker_
  Waker waker_;
};

}  // namespace tambrelon::rt::detail
