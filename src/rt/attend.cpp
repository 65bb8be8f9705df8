#include "rt/attend.h"

namespace tambrelon::rt {

bool Attended::attend_until(std::chrono::steady_clock::time_point deadline) {
  using detail::TaskHeader;
  TaskHeader* t = task_.get();
  auto& parker = detail::ThreadParker::get();
  EnterGuard entered{Handle(t->core)};
  t->state.fetch_or(TaskHeader::kAttended, std::memory_order_acq_rel);
  for (;;) {
    auto r = t->run_attended(parker.fd_parker());
    if (r == TaskHeader::Attended::done) return true;
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (r == TaskHeader::Attended::wait) parker.park_until(deadline);
  }
  t->leave_attendance(true);
  return t->state.load(std::memory_order_acquire) & TaskHeader::kComplete;
}

}  // namespace tambrelon::rt
