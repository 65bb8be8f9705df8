// Operation futures: one port operation's result slot, its delivery to
// Python, and the class tambrelon.aio.Future that shows it.
//
// Interface for the serial classes and the transport:
// - Operation: what every port operation is, an unstarted
//   rt::Future<Result<Outcome>> that holds no Python object.
// - OpFuture::start(op): polls op once here, detached, with a do-nothing
//   waker; finished there, the OpFuture is resolved and no task exists;
//   otherwise op goes on as a runtime task. Err only when the runtime cannot
//   be had (the op has been dropped). Wrap the result with to_python() to
//   hand Python an aio.Future.
// - OpFuture::spawn(op): op, fresh or partly run, as a runtime task that
//   the calling thread attends (runs itself) while it blocks on it; the
//   workers take it over between the wait slices (rt/attend.h).
// - OpFuture::resolved(r): born resolved (aio.Serial's __aenter__ and
//   __aexit__).
// - OpFuture::block(f): waits in 50 ms slices, detached, running signal
//   handlers between slices; a raised handler cancels the operation. Given
//   the Attended of spawn, each slice runs the task here.
// - future::run(op) / future::run_now(...): the whole blocking call of
//   Serial (future::Blocking): 50 ms inline on this thread, then spawn and
//   block; a runtime worker blocks in place meanwhile. run_now first tries
//   to end at once with no operation made. A result that came in just as a
//   signal handler raised reaches no caller: it goes to `undelivered` (a
//   read gives its bytes back to the port).
// - OpFuture::on_done_here(f, fn): fn(f) on the completing thread.
//
// Delivery (future::complete): the first completion stores the result and
// wakes blocked threads; then, only if someone awaits or registered a
// callback, it attaches (skipping all Python work when the interpreter is
// finalising) and posts the result to each awaiting loop with
// call_soon_threadsafe and hands each callback to its loop the same way, or
// runs it here when it was registered without a running loop. A closed loop
// is skipped; failures go to the unraisable hook and the others still run.
// No lock is held across a call into Python.
#pragma once

#include <Python.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <memory>
#include <variant>
#include <vector>

#include "core/errors.h"
#include "core/future_slot.h"
#include "core/port.h"
#include "py/attach.h"
#include "py/ref.h"
#include "py/detach.h"
#include "py/result.h"
#include "rt/block_in_place.h"
#include "rt/block_on.h"
#include "rt/future.h"
#include "rt/handle.h"

namespace tambrelon {

// The value of an operation that succeeded.
class Outcome {
 public:
  struct Nothing {};
  using Count = std::size_t;
  using Bytes = tambrelon::Bytes;
  using Lines = std::vector<tambrelon::Bytes>;
  // Copies share the one reference; none of them needs the interpreter.
  using Object = std::shared_ptr<const py::AnywhereRef>;
  using Value = std::variant<Nothing, Count, Bytes, Lines, Object>;

  Outcome(Value value) : value_(std::move(value)) {}
  static Outcome object(py::Ref ref) { return Outcome(std::make_shared<const py::AnywhereRef>(std::move(ref))); }

  const Value& value() const noexcept { return value_; }
  // A new Python object (attached only).
  py::Ref to_py() const;

 private:
  Value value_;
};

using Operation = rt::Future<Result<Outcome>>;

namespace future {

struct Waiter {
  py::Ref loop;
  py::Ref future;  // made by the loop's create_future
};

struct Callback {
  py::Ref fn;
  py::Ref future;  // the aio.Future, fn's one argument
  py::Ref context;
  py::Ref loop;  // null: run on the completing thread

  // Schedules the call through the loop's `method`, or runs it in its
  // context here; failures go to the unraisable hook with fn as the object.
  static void run_or_report(const Callback& callback, const char* method) noexcept;
};

struct Parties {
  std::vector<Waiter> waiters;
  std::vector<std::shared_ptr<Callback>> callbacks;
  bool empty() const noexcept { return waiters.empty() && callbacks.empty(); }
};

class Shared : public Slot<Outcome, Parties> {
 public:
  using Slot::Slot;

  // The cyclic collector's view of the cached exception, which refers back
  // to this future through its traceback once raised. Only the cache is
  // shown: the parties stay out of it, since the running task, unseen by
  // the collector, still owns them.
  int traverse(visitproc visit, void* arg);
  // Drops the cached exception (attached only).
  void clear_exception();

 private:
  friend py::Ref exception_object(const std::shared_ptr<Shared>& shared, const SerialError& error);
  // The cached exception of an error result other than Cancelled, under the
  // slot's mutex.
  std::unique_ptr<py::AnywhereRef> exception_;
};

// Stores r unless resolved already, then serves the waiters and callbacks.
bool complete(const std::shared_ptr<Shared>& shared, Result<Outcome> r);
// Cancelled, and the task aborted after that; false when already resolved.
bool cancel_shared(const std::shared_ptr<Shared>& shared);

// The result as Python: a new value, or an error raised (attached only).
py::Ref to_python(const std::shared_ptr<Shared>& shared, const Result<Outcome>& r);
// The one exception instance of this operation's error.
py::Ref exception_object(const std::shared_ptr<Shared>& shared, const SerialError& error);

// A Python value or a Python error (the exception instance) for an asyncio
// future.
struct Settlement {
  py::Ref object;
  bool is_error = false;

  // The value of `ref`, or the pending error when ref is null.
  static Settlement of(py::Ref ref);
};
// Resolves an asyncio future unless it is done already.
py::PyResult<bool> settle(PyObject* asyncio_future, const Settlement& value);
// A callable that settles once, whatever arguments it gets.
py::Ref schedule(py::Ref asyncio_future, Settlement value);

// How a wait in slices ended.
enum class WaitEnd { resolved, signalled, deadline };
// Waits detached in slices of at most 50 ms, running the signal handlers
// after each slice that did not see the result (attached on entry and exit).
// With `attended`, each slice runs the task on this thread.
WaitEnd wait(Shared& shared, std::optional<std::chrono::steady_clock::time_point> deadline,
             rt::Attended* attended = nullptr);

// Called detached with a result that finished but reached no caller.
using Undelivered = std::function<void(const Outcome&)>;

// One blocking call: the runtime found first, attached, so that its errors
// come before anything touches the port; then one detached stretch from the
// call's start (an attempt at once, or nothing) through the inline slice of
// the operation that goes on, if any; then, attached again, the delivery,
// or the spawn and the wait in slices.
class Blocking {
 public:
  // Starts (or finds) the runtime; false when its error was raised.
  bool runtime_or_raise();
  // Detached: the call ended with `r`, no operation made.
  template <class T>
  void ended(Result<T>&& r) {
    if (r) finished_.emplace(Outcome(std::move(r).value()));
    else finished_.emplace(std::move(r).error());
  }
  // Detached: `op` runs here for the inline slice. A runtime worker blocks
  // in place from here to the call's end, so that an attempt that ended at
  // once never starts a helper thread.
  void drive(Operation op);
  // Attached: the call's Python result, or its error raised; bytes of a
  // finished result that did not become one go to `undelivered`.
  py::Ref result(const Undelivered& undelivered) &&;

 private:
  const rt::Handle* runtime_ = nullptr;
  std::optional<rt::InPlace> in_place_;
  std::optional<Operation> op_;
  std::optional<Result<Outcome>> finished_;
};

// The blocking call of `op`: see the top of this file.
py::Ref run(Operation op, const Undelivered& undelivered = {});

// A blocking call that first tries to end at once, with no operation made:
// `now(cx)`, with this thread's context, answers a PortCore attempt
// (port::Now). Its result is the call's; a head goes on as the operation
// `rest(head)` and Busy as `fresh()`. Building either touches no Python
// object, so it stays in the stretch.
template <class T, class Head, class Now, class Rest, class Fresh>
py::Ref run_now(Now&& now, Rest&& rest, Fresh&& fresh, const Undelivered& undelivered) {
  Blocking call;
  if (!call.runtime_or_raise()) return py::raised;
  py::detached([&] {
    port::Now<T, Head> got = rt::with_thread_context(now);
    if (auto* r = std::get_if<Result<T>>(&got)) return call.ended(std::move(*r));
    if (auto* head = std::get_if<Head>(&got)) return call.drive(rest(std::move(*head)));
    call.drive(fresh());
  });
  return std::move(call).result(undelivered);
}

}  // namespace future

class OpFuture {
 public:
  explicit OpFuture(std::shared_ptr<future::Shared> shared) noexcept : shared_(std::move(shared)) {}

  struct Spawned;
  static Result<OpFuture> start(Operation op);
  static Result<Spawned> spawn(Operation op);
  static OpFuture resolved(Result<Outcome> r);

  // The value, or the error raised; InvalidStateError while pending.
  py::Ref result() const;
  static py::Ref block(const OpFuture& f, const future::Undelivered& undelivered = {},
                       rt::Attended* attended = nullptr);

  // Adds fn(future) to run at completion, or runs it now (through the
  // loop's call_soon when a loop is given); never raises. (`register` is
  // a keyword.)
  static void register_callback(PyObject* future, py::Ref fn, py::Ref context, py::Ref loop);
  // fn(future) on whichever thread completes the operation.
  static py::PyResult<bool> on_done_here(PyObject* future, py::Ref fn);

  // A new aio.Future object around this slot.
  py::Ref to_python() &&;

  const std::shared_ptr<future::Shared>& shared() const noexcept { return shared_; }

 private:
  std::shared_ptr<future::Shared> shared_;
};

struct OpFuture::Spawned {
  OpFuture future;
  rt::Attended attended;
};

namespace future {
// The class tambrelon.aio.Future, made once per process.
py::Ref future_type();
// The OpFuture of an aio.Future object (which must be one).
const OpFuture& of(PyObject* object) noexcept;
// The iterator that awaiting a finished future gives.
py::Ref ready_type();
py::Ref await_future(PyObject* self);
}  // namespace future

}  // namespace tambrelon
