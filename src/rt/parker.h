// Parking a thread until a waker fires: what block_on sleeps on.
//
// Each thread has one Parker, made at its first use and kept until the thread
// exits; its waker is reference counted, so a clone left in some leaf after
// the thread is gone stays harmless. A wake is remembered until the next
// park, so a wake that comes between a poll and the park is never lost;
// several wakes fold into one.
#pragma once

#include <chrono>

#include "rt/waker.h"

namespace tambrelon::rt::detail {

class Parker;

// The calling thread's parker and a waker that unparks it. Cheap after the
// first call on a thread: no allocation, no lock.
class ThreadParker {
 public:
  static ThreadParker& get();

  const Waker& waker() const noexcept { return waker_; }
  void park();
  // False when the deadline passed without a wake.
  bool park_until(std::chrono::steady_clock::time_point deadline);

  explicit ThreadParker(Parker* p) noexcept;

 private:
  Parker* parker_;  // owned through waker_
  Waker waker_;
};

}  // namespace tambrelon::rt::detail
