#include "rt/attend.h"

namespace tambrelon::rt {

bool Attended::attend_until(std::chrono::steady_clock::time_point deadline) {
  using detail::TaskHeader;
  using R = TaskHeader::Attended;
  using Clock = std::chrono::steady_clock;
  TaskHeader* t = task_.get();
  auto& parker = detail::ThreadParker::get();
  EnterGuard entered{Handle(t->core)};
  t->state.fetch_or(TaskHeader::kAttended, std::memory_order_acq_rel);
  // After a slice that only its deadline ended, the task still waits on
  // what it waited on then: the fds of that park are waited on again, and
  // the task is polled only once something happens.
  bool resume = std::exchange(resume_, false);
  bool claim_idle = !resume;
  bool polled = false;
  for (;;) {
    auto r = t->run_attended(parker.fd_parker(), claim_idle);
    if (r == R::done) return true;
    polled = polled || r != R::untouched;
    if (Clock::now() >= deadline) break;
    if (r == R::again) continue;
    if (resume && r == R::untouched) parker.fd_parker()->rewait_last();
    resume = false;
    if (!parker.park_until(deadline)) {
      resume_ = true;
      break;
    }
    claim_idle = true;
  }
  // Waits that only this thread's park held go to the reactor. Without a
  // poll here since the last hand-back, the reactor has them already.
  t->leave_attendance(polled);
  return t->state.load(std::memory_order_acquire) & TaskHeader::kComplete;
}

}  // namespace tambrelon::rt
