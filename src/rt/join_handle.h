// The handles of a spawned task.
//
// JoinHandle<T> is a Pollable of JoinResult<T>: the task's output, or a
// JoinError when the task panicked or was aborted. It yields the output once;
// the waker of its latest pending poll is the one woken. Dropping it detaches
// the task: the task runs on and its output is discarded.
//
// AbortHandle is a copyable second handle to the same task. abort() makes the
// task drop its future at its next suspension point: right after the poll in
// progress, or at once (on a worker) when the task is idle. The future's
// destructors thus run on a runtime thread. Aborting a finished task does
// nothing; the JoinHandle then still yields the real output.
#pragma once

#include <utility>

#include "rt/task.h"

namespace tambrelon::rt {

class AbortHandle {
 public:
  explicit AbortHandle(detail::TaskRef t) noexcept : task_(std::move(t)) {}
  void abort() const { task_->abort(); }
  bool is_finished() const noexcept {
    return task_->state.load(std::memory_order_acquire) & detail::TaskHeader::kComplete;
  }

 private:
  detail::TaskRef task_;
};

template <class T>
class [[nodiscard]] JoinHandle {
 public:
  explicit JoinHandle(detail::TaskCell<T>* adopted) noexcept : task_(adopted) {}
  JoinHandle(JoinHandle&& o) noexcept : task_(std::exchange(o.task_, nullptr)) {}
  JoinHandle& operator=(JoinHandle&& o) noexcept {
    if (this != &o) {
      detach();
      task_ = std::exchange(o.task_, nullptr);
    }
    return *this;
  }
  ~JoinHandle() { detach(); }

  Poll<JoinResult<T>> poll(Context& cx) {
    std::lock_guard lock(task_->join_mu);
    if (task_->output) {
      auto out = std::move(*task_->output);
      task_->output.reset();
      return out;
    }
    register_waker(task_->join_waker, cx.waker());
    return Pending;
  }

  AbortHandle abort_handle() const {
    task_->ref();
    return AbortHandle(detail::TaskRef(task_));
  }
  void abort() const { task_->abort(); }
  bool is_finished() const noexcept {
    return task_->state.load(std::memory_order_acquire) & detail::TaskHeader::kComplete;
  }

 private:
  void detach() noexcept {
    if (!task_) return;
    std::optional<JoinResult<T>> discard;
    std::optional<Waker> waker;
    {
      std::lock_guard lock(task_->join_mu);
      task_->detached = true;
      discard = std::move(task_->output);
      waker = std::move(task_->join_waker);
    }
    std::exchange(task_, nullptr)->unref();
  }

  detail::TaskCell<T>* task_;
};

}  // namespace tambrelon::rt
