#include "rt/task.h"

#include <asio/defer.hpp>
#include <asio/post.hpp>

namespace tambrelon::rt::detail {
namespace {

TaskHeader* task_of(const void* d) { return static_cast<TaskHeader*>(const_cast<void*>(d)); }

const WakerVTable kTaskWakerVTable{
    [](const void* d) -> const void* {
      task_of(d)->ref();
      return d;
    },
    [](const void* d) {
      task_of(d)->wake();
      task_of(d)->unref();
    },
    [](const void* d) { task_of(d)->wake(); },
    [](const void* d) { task_of(d)->unref(); },
};

}  // namespace

bool TaskHeader::try_ref() noexcept {
  auto n = refs.load(std::memory_order_relaxed);
  while (n != 0)
    if (refs.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) return true;
  return false;
}

void TaskHeader::unref() noexcept {
  if (refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (linked) core->unlink(this);  // forgotten while unfinished
  vtable->destroy(this);
}

Waker TaskHeader::make_waker() noexcept {
  ref();
  return Waker(this, &kTaskWakerVTable);
}

void TaskHeader::post() {
  // After shutdown nothing runs the io_context: the run would only sit in its
  // queue holding a reference.
  if (core->closed.load(std::memory_order_acquire)) return;
  ref();
  auto run = [t = TaskRef(this)] { t->run(); };
  // Woken from a reactor completion on one of our workers: the run stays on
  // this thread, right after that short handler, rather than waking the
  // other worker to take it. Only there: a run deferred by a handler that
  // then blocks would wait for that handler.
  if (tl_in_completion && tl_is_worker_proper && tl_worker == core.get())
    asio::defer(core->io, std::move(run));
  else
    asio::post(core->io, std::move(run));
}

void TaskHeader::wake() {
  auto s = state.load(std::memory_order_acquire);
  for (;;) {
    if (s & (kComplete | kScheduled | kHeld)) return;
    if (s & kRunning) {
      if (s & kNotified) return;
      if (state.compare_exchange_weak(s, s | kNotified, std::memory_order_acq_rel)) return;
    } else if (s & kAttended) {
      // The attendant runs it: no post, no worker.
      if (state.compare_exchange_weak(s, s | kHeld, std::memory_order_acq_rel)) {
        attendant->wake_by_ref();
        return;
      }
    } else if (state.compare_exchange_weak(s, s | kScheduled, std::memory_order_acq_rel)) {
      post();
      return;
    }
  }
}

void TaskHeader::abort() {
  auto s = state.load(std::memory_order_acquire);
  for (;;) {
    if (s & (kComplete | kCancelled)) return;
    // Running, scheduled or held: the run in hand sees the flag (a held one
    // is posted, so the future is still dropped on a worker). Idle: post a
    // run that drops the future on a worker.
    bool idle = !(s & (kRunning | kScheduled | kHeld));
    auto ns = s | kCancelled | (idle ? kScheduled : 0);
    if (state.compare_exchange_weak(s, ns, std::memory_order_acq_rel)) {
      if (idle) post();
      else if (s & kHeld) attendant->wake_by_ref();
      return;
    }
  }
}

void TaskHeader::run() {
  auto s = state.load(std::memory_order_acquire);
  do {
    if (s & kComplete) return;
  } while (!state.compare_exchange_weak(s, (s & ~kScheduled) | kRunning, std::memory_order_acq_rel));
  if (s & kCancelled) return cancel_now();

  bool done;
  {
    coop::TaskBudget budget;
    Waker waker = make_waker();
    Context cx(waker);
    done = vtable->poll(this, cx);
  }
  if (done) return finish();
  settle_pending(true);
}

void TaskHeader::settle_pending(bool cancel_here) {
  auto s = state.load(std::memory_order_acquire);
  for (;;) {
    if ((s & kCancelled) && cancel_here) return cancel_now();
    if (s & (kCancelled | kNotified)) {
      auto ns = (s & ~(kRunning | kNotified)) | kScheduled;
      if (state.compare_exchange_weak(s, ns, std::memory_order_acq_rel)) return post();
    } else if (state.compare_exchange_weak(s, s & ~kRunning, std::memory_order_acq_rel)) {
      return;
    }
  }
}

TaskHeader::Attended TaskHeader::run_attended(Parker* parker, bool claim_idle) {
  auto s = state.load(std::memory_order_acquire);
  for (;;) {
    if (s & kComplete) return Attended::done;
    if (s & (kRunning | kScheduled)) return Attended::untouched;  // a worker has it
    if (s & kCancelled) {
      // Held and aborted: dropped on a worker, as every aborted task is.
      if (state.compare_exchange_weak(s, (s & ~kHeld) | kScheduled, std::memory_order_acq_rel)) {
        post();
        return Attended::untouched;
      }
      continue;
    }
    // Held for us, or idle: a park that ended may mean a ready fd, which
    // only a poll finds out.
    if (!(s & kHeld) && !claim_idle) return Attended::untouched;
    if (state.compare_exchange_weak(s, (s & ~kHeld) | kRunning, std::memory_order_acq_rel)) break;
  }
  bool done;
  {
    coop::TaskBudget budget;
    Waker waker = make_waker();
    Context cx(waker, parker);
    done = vtable->poll(this, cx);
  }
  if (done) {
    finish(false);
    return Attended::done;
  }
  s = state.load(std::memory_order_acquire);
  for (;;) {
    if (s & kCancelled) {
      auto ns = (s & ~(kRunning | kNotified)) | kScheduled;
      if (state.compare_exchange_weak(s, ns, std::memory_order_acq_rel)) {
        post();
        return Attended::waiting;
      }
    } else if (s & kNotified) {
      // Keep the run, but let the attendant look at its deadline first.
      auto ns = (s & ~(kRunning | kNotified)) | kHeld;
      if (state.compare_exchange_weak(s, ns, std::memory_order_acq_rel)) return Attended::again;
    } else if (state.compare_exchange_weak(s, s & ~kRunning, std::memory_order_acq_rel)) {
      return Attended::waiting;
    }
  }
}

void TaskHeader::leave_attendance(bool hand_back) {
  auto s = state.load(std::memory_order_acquire);
  for (;;) {
    if (s & kComplete) return;
    auto ns = s & ~kAttended;
    if (s & kHeld) ns = (ns & ~kHeld) | kScheduled;
    if (state.compare_exchange_weak(s, ns, std::memory_order_acq_rel)) break;
  }
  if (s & kHeld) return post();
  if (!hand_back) return;
  // The task's fd waits were the attendant's and end with its park: one
  // poll outside it arms the reactor for them.
  s = state.load(std::memory_order_acquire);
  do {
    if (s & (kComplete | kRunning | kScheduled)) return;
  } while (!state.compare_exchange_weak(s, s | kRunning, std::memory_order_acq_rel));
  bool done;
  {
    coop::TaskBudget budget;
    Waker waker = make_waker();
    Context cx(waker);
    done = vtable->poll(this, cx);
  }
  if (done) return finish(false);
  settle_pending(false);
}

void TaskHeader::cancel_now() {
  vtable->cancel(this);
  finish();
}

void TaskHeader::finish(bool wake_attendant) {
  auto old = state.exchange(kComplete, std::memory_order_acq_rel);
  core->unlink(this);
  // Finished by a worker while a thread attends it: that thread waits for
  // this, not for a wake of the task.
  if (wake_attendant && (old & kAttended)) attendant->wake_by_ref();
}

void TaskHeader::shutdown_cancel() {
  auto s = state.load(std::memory_order_acquire);
  do {
    if (s & kComplete) return;
  } while (!state.compare_exchange_weak(s, kRunning, std::memory_order_acq_rel));
  cancel_now();
}

}  // namespace tambrelon::rt::detail
