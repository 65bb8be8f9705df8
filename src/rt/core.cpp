/*
 * Keeps an intrusive list of linked tasks and a count of helper threads, each under its own mutex.
 * wait_for_helpers() sleeps until helper_exited() has matched every helper_started().
 */
#include "rt/core.h"

#include <vector>

#include "rt/task.h"

namespace tambrelon::rt::detail {

void Core::link(TaskHeader* t) {
  std::lock_guard lock(tasks_mu_);
  t->next = head_;
  t->prev = nullptr;
  if (head_) head_->prev = t;
  head_ = t;
  t->linked = true;
}

void Core::unlink(TaskHeader* t) {
  std::lock_guard lock(tasks_mu_);
  // Unlinking twice must do nothing: with both pointers null, the code below would set head_ to
  // null and lose the list.
  if (!t->linked) return;
  if (t->prev) t->prev->next = t->next;
  else head_ = t->next;
  if (t->next) t->next->prev = t->prev;
  t->prev = t->next = nullptr;
  t->linked = false;
}

void Core::drop_live_tasks() {
  std::vector<TaskRef> live;
  {
    std::lock_guard lock(tasks_mu_);
    for (auto* t = head_; t; t = t->next)
      if (t->try_ref()) live.emplace_back(t);  // one being freed right now is skipped
  }
  // Runs with the mutex released, so a cancel that reaches unlink() can lock it.
  for (auto& t : live) t->shutdown_cancel();
}

void Core::helper_started() {
  std::lock_guard lock(helpers_mu_);
  ++helpers_;
}

void Core::helper_exited() {
  std::lock_guard lock(helpers_mu_);
  --helpers_;
  helpers_cv_.notify_all();
}

void Core::wait_for_helpers() {
  std::unique_lock lock(helpers_mu_);
  helpers_cv_.wait(lock, [&] { return helpers_ == 0; });
}

}  // namespace tambrelon::rt::detail
