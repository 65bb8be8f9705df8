// The shared heart of one scheduler: its io_context, its blocking pool and the
// list of its live tasks.
//
// Tasks, fd registrations and timers hold the Core by shared reference, so
// that a waker fired, or a registration dropped, after the Scheduler object
// has gone still finds a valid io_context; `closed` tells them that nothing
// will run any more.
//
// Thread-local markers: `tl_current` is the scheduler whose context this
// thread has entered (workers for their whole life, others through an
// EnterGuard); `tl_worker` is set only on threads that run the io_context and
// so must not block without block_in_place.
#pragma once

#include <asio/io_context.hpp>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "rt/blocking_pool.h"

namespace tambrelon::rt::detail {

struct TaskHeader;
struct SleepTimer;

class Core : public std::enable_shared_from_this<Core> {
 public:
  asio::io_context io{2};
  BlockingPool pool;
  std::atomic<bool> closed{false};

  // Live (unfinished) tasks, for shutdown to drop their futures.
  void link(TaskHeader* t);
  void unlink(TaskHeader* t);
  void drop_live_tasks();

  // Timers of dropped Sleeps, still armed, for later Sleeps (rt/timer.cpp);
  // cancelled at shutdown.
  std::mutex idle_timers_mu;
  std::vector<std::shared_ptr<SleepTimer>> idle_timers;
  void cancel_idle_timers();

  // Helper threads standing in for workers blocked in place.
  void helper_started();
  void helper_exited();
  void wait_for_helpers();

 private:
  std::mutex tasks_mu_;
  TaskHeader* head_ = nullptr;

  std::mutex helpers_mu_;
  std::condition_variable helpers_cv_;
  int helpers_ = 0;
};

inline thread_local Core* tl_current = nullptr;
inline thread_local Core* tl_worker = nullptr;
// Set while a reactor completion (fd ready, timer fired) wakes its waker on
// one of the two workers (not on a helper, which may stop after that handler).
inline thread_local bool tl_in_completion = false;
inline thread_local bool tl_is_worker_proper = false;

// Marks the scope of such a wake.
class InCompletion {
 public:
  InCompletion() noexcept : saved_(std::exchange(tl_in_completion, true)) {}
  ~InCompletion() { tl_in_completion = saved_; }
  InCompletion(const InCompletion&) = delete;
  InCompletion& operator=(const InCompletion&) = delete;

 private:
  bool saved_;
};

}  // namespace tambrelon::rt::detail
