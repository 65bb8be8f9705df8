// Waiting for a spawned task by running it on the waiting thread.
//
// A thread that blocks until a task ends would otherwise sleep while a
// worker sees the task's device ready, polls the task, and only then wakes
// the thread: two thread wake-ups in a row, and the reactor's bookkeeping
// between them. spawn_attended(handle, f) spawns f with its first run held
// for the calling thread; Attended::attend_until(deadline) then polls the
// task on this thread under its parker, as block_on does, so the task's fds
// wake this thread directly, and the task's other wakes (timers,
// notifications, a reactor wait) unpark this thread instead of posting a
// run to a worker.
//
// Between calls of attend_until the task is the workers' like any task:
// leaving posts a run that was held, and polls an idle task once more
// outside the park so that the reactor watches its fds meanwhile. A thread
// that runs other code between its waits (signal handlers, say, which may
// block or wait for this very task) thus never stalls the task.
//
// Corner cases:
// - The task exists once and is polled by one thread at a time, a worker or
//   the attendant; an aborted task is still dropped on a worker.
// - A task that a worker finishes while attended unparks the attendant.
// - Only the thread that spawned the task attends it. Dropping the Attended
//   without attending posts the held first run.
// - A wake that comes just as attendance ends may leave this thread's park
//   notified: its next park returns at once (a spurious wake).
// - A slice that only its deadline ended changed nothing: the next one
//   parks on the same fds without polling the task, and leaving it needs no
//   hand-back poll, so a long wait costs a park per slice and no more. Had
//   this thread parked on other fds meanwhile, the next slice waits on
//   those once (the reactor still wakes the task, through this thread).
#pragma once

#include <chrono>
#include <utility>

#include "rt/handle.h"
#include "rt/parker.h"

namespace tambrelon::rt {

class Attended {
 public:
  explicit Attended(detail::TaskRef task) noexcept : task_(std::move(task)) {}
  Attended(Attended&& o) noexcept : task_(std::move(o.task_)), resume_(o.resume_) {}
  Attended& operator=(Attended&&) = delete;
  ~Attended() {
    if (task_.get()) task_->leave_attendance(false);
  }

  // Runs the task here until it has finished (true) or the deadline passes.
  bool attend_until(std::chrono::steady_clock::time_point deadline);

 private:
  detail::TaskRef task_;
  bool resume_ = false;  // the last slice ended by its deadline alone
};

template <Pollable F>
std::pair<JoinHandle<poll_output_t<F>>, Attended> spawn_attended(const Handle& handle, F f) {
  using detail::TaskHeader;
  auto* task = new detail::Task<F>(std::move(f), handle.core());
  task->attendant.emplace(detail::ThreadParker::get().waker());
  task->state.store(TaskHeader::kAttended | TaskHeader::kHeld, std::memory_order_relaxed);
  handle.core()->link(task);
  task->ref();
  return {JoinHandle<poll_output_t<F>>(task), Attended(detail::TaskRef(task))};
}

}  // namespace tambrelon::rt
