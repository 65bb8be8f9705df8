// The scheduler: one asio::io_context run by exactly two worker threads named
// "tambrelon", with a pool of blocking threads beside it.
//
// create() makes the I/O and timer drivers, then the workers. It reports a
// failure of either as a StartError value (the system's description of the
// error and its number), after stopping any worker it did start. Destroying the Scheduler shuts it down:
//   1. the blocking pool finishes its queued jobs and its threads exit;
//   2. helpers standing in for blocked workers exit; the workers are joined;
//   3. the futures of unfinished tasks are dropped on the destroying thread
//      (their JoinHandles yield aborted), which breaks the cycles of futures
//      holding their own task's waker; the timers kept for reuse are
//      cancelled;
//   4. runs still queued are flushed, so they release their tasks and timers.
// A Handle, a task or a leaf that outlives the Scheduler keeps the io_context
// alive but nothing runs on it any more.
//
// The process-wide runtime is made once and never destroyed; the tests make
// and destroy their own.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "rt/handle.h"

namespace tambrelon::rt {

struct StartError {
  std::string description;  // the system's text for the error
  int os_error = 0;         // its number, 0 when it carries none

  // "<description> (os error <n>)", or the description alone.
  std::string display() const;
};

class Scheduler;
using SchedulerStart = std::variant<std::unique_ptr<Scheduler>, StartError>;

class Scheduler {
 public:
  static constexpr int kWorkers = 2;

  static SchedulerStart create();
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  const Handle& handle() const noexcept { return handle_; }
  template <Pollable F>
  JoinHandle<poll_output_t<F>> spawn(F f) const {
    return handle_.spawn(std::move(f));
  }
  asio::io_context& io_context() const noexcept { return handle_.io_context(); }
  bool is_worker_thread() const noexcept { return handle_.is_worker_thread(); }

  // Runs `hook` on each worker of every scheduler created from now on, as
  // the worker's first act and before its create() returns: while the
  // creating thread still waits for it, and so under whatever that thread
  // holds. Set once, before the first create().
  static void on_each_worker_start(void (*hook)() noexcept) noexcept;

  // create() with the thread start made by `start`, so that a failing start
  // can be shown.
  using ThreadStart = std::thread (*)(std::function<void()>);
  static SchedulerStart create_with(ThreadStart start);

 private:
  explicit Scheduler(std::shared_ptr<detail::Core> core);
  void stop_workers();

  Handle handle_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
};

}  // namespace tambrelon::rt
