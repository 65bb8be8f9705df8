// A spawned task: one allocation holding the future, its scheduling state and
// its output.
//
// Scheduling state (one atomic word):
//   idle       no bit: waiting for a wake
//   scheduled  kScheduled: a run is posted to the io_context
//   running    kRunning: a worker is polling it
//   notified   kRunning|kNotified: woken during the poll; it is posted again
//              once the poll returns, so a wake is never lost and the poll
//              never runs on two threads at once
//   complete   kComplete: output stored (or discarded), future dropped
// kCancelled rides on top: the future is dropped at the next run, that is at
// once when the poll in progress returns pending, or via a fresh post when the
// task was idle.
//
// Attended (kAttended, see rt/attend.h): a thread blocked on the task runs it
// itself. A wake of the idle task then marks it held (kHeld: a run that
// belongs to the attendant, instead of a post) and unparks the attendant,
// and the attendant may claim the idle task at any time to poll it under its
// own parker. Leaving attendance turns a held run into a post. The attendant
// is the same thread for the task's whole life; its waker is stored before
// kAttended is first set and never changed after.
//
// References: the JoinHandle, each AbortHandle, each task waker and each
// posted run hold one; the last one frees the allocation. A task that never
// completes and is forgotten by all (no waker anywhere) is freed with its
// future; while unfinished it is on the Core's list, so shutdown can break
// the cycle of a future that holds its own task's waker.
//
// The output and the JoinHandle's waker sit under `join_mu`; a detached task
// (JoinHandle dropped) discards its output at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "rt/budget.h"
#include "rt/core.h"
#include "rt/join_error.h"
#include "rt/pollable.h"
#include "rt/waker.h"

namespace tambrelon::rt::detail {

class Parker;

struct TaskVTable {
  bool (*poll)(TaskHeader*, Context&);  // true when finished; output stored
  void (*cancel)(TaskHeader*);          // drops the future, output = aborted
  void (*destroy)(TaskHeader*);
};

struct TaskHeader {
  static constexpr uint32_t kScheduled = 1, kRunning = 2, kNotified = 4, kComplete = 8, kCancelled = 16,
                            kAttended = 32, kHeld = 64;

  TaskHeader(const TaskVTable* vt, std::shared_ptr<Core> c) : vtable(vt), core(std::move(c)) {}

  std::atomic<uint32_t> state{kScheduled};
  std::atomic<std::size_t> refs{1};
  const TaskVTable* vtable;
  std::shared_ptr<Core> core;

  // Core's live list, guarded by its mutex.
  TaskHeader* prev = nullptr;
  TaskHeader* next = nullptr;
  bool linked = false;

  std::mutex join_mu;
  std::optional<Waker> join_waker;
  bool detached = false;

  std::optional<Waker> attendant;  // written once, before kAttended is first set

  void ref() noexcept { refs.fetch_add(1, std::memory_order_relaxed); }
  bool try_ref() noexcept;  // fails once the count has reached zero
  void unref() noexcept;

  void post();  // hands a new reference to a run on the io_context
  void run();   // the body of a posted run
  void wake();  // a waker fired
  void abort();
  void shutdown_cancel();  // no worker runs any more: drop the future here

  Waker make_waker() noexcept;

  // Attendance (rt/attend.h), on the attendant's thread only.
  // done; again: polled and wants another poll at once; waiting: polled,
  // pending; untouched: not polled (a worker has it, or idle and not
  // claimed).
  enum class Attended { done, again, waiting, untouched };
  // Claims a held run, or an idle one when `claim_idle`, and polls it once
  // under `parker`.
  Attended run_attended(Parker* parker, bool claim_idle);
  // Ends attendance: a held run is posted. With `hand_back`, an idle task is
  // polled once more without the parker, so that its waits move from the
  // attendant's park to the reactor.
  void leave_attendance(bool hand_back);

 private:
  void cancel_now();
  void finish(bool wake_attendant = true);
  // After a pending poll by a thread that claimed the run; a cancelled task
  // is dropped here only when `cancel_here`, else posted for a worker.
  void settle_pending(bool cancel_here);
};

template <class T>
struct TaskCell : TaskHeader {
  using TaskHeader::TaskHeader;
  std::optional<JoinResult<T>> output;  // under join_mu

  // Stores the output and wakes the joiner.
  void complete(JoinResult<T>&& r) {
    std::optional<Waker> w;
    std::optional<JoinResult<T>> discard;
    {
      std::lock_guard lock(join_mu);
      if (detached)
        discard.emplace(std::move(r));  // destroyed outside the lock
      else
        output.emplace(std::move(r));
      w = std::move(join_waker);
      join_waker.reset();
    }
    if (w) w->wake();
  }
};

template <Pollable F>
struct Task final : TaskCell<poll_output_t<F>> {
  using T = poll_output_t<F>;
  Task(F&& f, std::shared_ptr<Core> c) : TaskCell<T>(&kVTable, std::move(c)), future(std::move(f)) {}

  std::optional<F> future;

  static bool poll(TaskHeader* h, Context& cx) {
    auto* t = static_cast<Task*>(h);
    std::optional<JoinResult<T>> out;
    try {
      auto p = t->future->poll(cx);
      if (p.is_pending()) return false;
      out.emplace(std::in_place_index<0>, std::move(p).value());
    } catch (const std::exception& e) {
      out.emplace(std::in_place_index<1>, JoinError::panicked(e.what()));
    } catch (...) {
      out.emplace(std::in_place_index<1>, JoinError::panicked("unknown exception"));
    }
    t->future.reset();
    t->complete(std::move(*out));
    return true;
  }
  static void cancel(TaskHeader* h) {
    auto* t = static_cast<Task*>(h);
    t->future.reset();
    t->complete(JoinResult<T>(std::in_place_index<1>, JoinError::aborted()));
  }
  static void destroy(TaskHeader* h) { delete static_cast<Task*>(h); }

  static constexpr TaskVTable kVTable{&poll, &cancel, &destroy};
};

// Owns one reference to a task.
class TaskRef {
 public:
  TaskRef() noexcept = default;
  explicit TaskRef(TaskHeader* adopted) noexcept : t_(adopted) {}
  TaskRef(const TaskRef& o) noexcept : t_(o.t_) {
    if (t_) t_->ref();
  }
  TaskRef(TaskRef&& o) noexcept : t_(std::exchange(o.t_, nullptr)) {}
  TaskRef& operator=(TaskRef o) noexcept {
    std::swap(t_, o.t_);
    return *this;
  }
  ~TaskRef() {
    if (t_) t_->unref();
  }
  TaskHeader* get() const noexcept { return t_; }
  TaskHeader* operator->() const noexcept { return t_; }

 private:
  TaskHeader* t_ = nullptr;
};

}  // namespace tambrelon::rt::detail
