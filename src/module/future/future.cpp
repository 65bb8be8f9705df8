// Completion and delivery of an operation's result, and its conversions.
#include "module/future/future.h"

#include <utility>

#include "module/convert.h"
#include "module/future/future_python.h"
#include "py/closure.h"
#include "py/detach.h"
#include "py/raise.h"
#include "core/runtime.h"

namespace tambrelon {

using py::Ref;

// std::visit picks the overload for the alternative held. Each gives a reference, or null with the
// Python error pending, which to_python and Settlement::of rely on.
Ref Outcome::to_py() const {
  struct ToPy {
    Ref operator()(Nothing) const { return py::none(); }
    Ref operator()(Count n) const { return Ref::steal(PyLong_FromSize_t(n)); }
    Ref operator()(const Bytes& b) const { return bytes(b); }
    Ref operator()(const Lines& lines) const {
      Ref list = Ref::steal(PyList_New(Py_ssize_t(lines.size())));
      if (!list) return py::raised;
      for (std::size_t i = 0; i < lines.size(); ++i) {
        Ref line = bytes(lines[i]);
        // Slots not yet filled are null, which list deallocation accepts, so an early return frees
        // the partial list and the lines already in it.
        if (!line) return py::raised;
        // PyList_SET_ITEM takes over the reference, hence release(); keeping it in line as well
        // would drop it twice.
        PyList_SET_ITEM(list.get(), Py_ssize_t(i), line.release());
      }
      return list;
    }
    // Hands out another reference to the same object, where the other alternatives build their
    // value from C++ data.
    Ref operator()(const Object& object) const { return object->get(); }

    static Ref bytes(const Bytes& b) {
      return Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), Py_ssize_t(b.size())));
    }
  };
  return std::visit(ToPy{}, value_);
}

namespace future {

namespace {

// Used when attaching failed: reference counts may not be touched without the interpreter, so the
// references are given up instead of dropped. Plain destruction of the parties would decrement
// them.
void leak(Parties& parties) noexcept {
  for (auto& w : parties.waiters) {
    py::leak(std::move(w.loop));
    py::leak(std::move(w.future));
  }
  for (auto& c : parties.callbacks) {
    // Out of the list, a record gains no new share. One still shared sits in
    // a snapshot of remove_done_callback on a thread that may yet be reading
    // it while finalisation starts: emptying it would race that read, so our
    // share is kept for good and the record stays intact.
    if (c.use_count() > 1) {
      (void)new std::shared_ptr<Callback>(std::move(c));
      continue;
    }
    py::leak(std::move(c->fn));
    py::leak(std::move(c->future));
    py::leak(std::move(c->context));
    py::leak(std::move(c->loop));
  }
}

// Posts the result to one awaiting loop; every failure goes to the hook.
void post(const std::shared_ptr<Shared>& shared, const Result<Outcome>& r, const Waiter& w) {
  // The loop may still close between this check and the call below; call_soon_threadsafe then
  // raises, and that error is reported like the others.
  Ref closed = Ref::steal(PyObject_CallMethod(w.loop.get(), "is_closed", nullptr));
  int is_closed = closed ? PyObject_IsTrue(closed.get()) : -1;
  if (is_closed < 0) return PyErr_WriteUnraisable(nullptr);
  if (is_closed) return;
  // An error raised by to_python is taken out of the pending state here and travels as the
  // settlement's object, so the calls that follow start with no error set.
  Ref callable = schedule(w.future, Settlement::of(to_python(shared, r)));
  if (!callable) return PyErr_WriteUnraisable(nullptr);
  Ref handle = Ref::steal(PyObject_CallMethod(w.loop.get(), "call_soon_threadsafe", "O", callable.get()));
  if (!handle) PyErr_WriteUnraisable(nullptr);
}

}  // namespace

// resolve stores the result and hands over the registered parties in one step, so of two racing
// completions one gets them and the other gets nullopt and returns false. Whoever registers later
// finds the result already stored and serves itself, as register_callback and await_future do.
bool complete(const std::shared_ptr<Shared>& shared, Result<Outcome> r) {
  std::optional<Parties> parties = shared->resolve(r);
  if (!parties) return false;
  // With nobody to serve, the completing thread returns without ever waiting for the interpreter.
  if (parties->empty()) return true;
  py::Attach attached;
  if (!attached) {
    leak(*parties);
    return true;
  }
  for (const Waiter& w : parties->waiters) post(shared, r, w);
  // parties is declared before attached and so is destroyed after it, when this thread may be
  // detached again. Its references must be dropped by then, which is why the waiters are cleared
  // here and each callback record is reset inside the loop.
  parties->waiters.clear();
  for (auto& c : parties->callbacks) {
    Callback::run_or_report(*c, "call_soon_threadsafe");
    c.reset();
  }
  return true;
}

bool cancel_shared(const std::shared_ptr<Shared>& shared) { return cancel(shared); }

// Cancelled gets a new exception on each call and never enters the cache. Other errors go through
// exception_object, so result(), exception() and the awaiting loops share one instance.
Ref to_python(const std::shared_ptr<Shared>& shared, const Result<Outcome>& r) {
  if (r.ok()) return r.value().to_py();
  if (r.error().kind() == SerialError::Kind::Cancelled) return tambrelon::raise(SerialError::cancelled());
  Ref exception = exception_object(shared, r.error());
  if (!exception) return py::raised;
  // Each raise starts a fresh traceback on the one instance.
  Ref cleared = Ref::steal(PyObject_CallMethod(exception.get(), "with_traceback", "O", Py_None));
  if (!cleared) return py::raised;
  return py::raise_object(cleared.get());
}

// The exception is made between two short locked sections because making it runs Python code. If
// threads A and B both find the cache empty, both make one; A stores first, B then finds A's and
// returns it, and B's own is dropped after the lock is released.
Ref exception_object(const std::shared_ptr<Shared>& shared, const SerialError& error) {
  Ref cached = shared->with_state([&](auto&) { return shared->exception_ ? shared->exception_->get() : Ref(); });
  if (cached) return cached;
  Ref made = to_exception(error);
  if (!made) return py::raised;
  // Another thread may have stored one meanwhile: the first stored wins.
  return shared->with_state([&](auto&) {
    if (!shared->exception_) shared->exception_ = std::make_unique<py::AnywhereRef>(made);
    return shared->exception_->get();
  });
}

int Shared::traverse(visitproc visit, void* arg) {
  // The pointer is borrowed under the lock but visited outside it; Py_VISIT skips null and returns
  // from traverse at once if the visitor answers non-zero.
  PyObject* cached = with_state([&](auto&) { return exception_ ? exception_->borrow() : nullptr; });
  Py_VISIT(cached);
  return 0;
}

void Shared::clear_exception() {
  // Released outside the lock: the last reference may run finalizers.
  std::unique_ptr<py::AnywhereRef> dropped = with_state([&](auto&) { return std::move(exception_); });
}

// A null ref must come with an error pending, since that error becomes the settlement's object.
Settlement Settlement::of(Ref ref) {
  if (ref) return {std::move(ref), false};
  return {py::take_error(), true};
}

// True means that the asyncio future is done, whether by this call or before it; raised means that
// one of the Python calls failed. The done check matters because set_result and set_exception
// raise on a future that its task has cancelled meanwhile.
py::PyResult<bool> settle(PyObject* asyncio_future, const Settlement& value) {
  Ref done = Ref::steal(PyObject_CallMethod(asyncio_future, "done", nullptr));
  int is_done = done ? PyObject_IsTrue(done.get()) : -1;
  if (is_done < 0) return py::raised;
  if (is_done) return true;
  Ref called;
  if (!value.is_error) {
    called = Ref::steal(PyObject_CallMethod(asyncio_future, "set_result", "O", value.object.get()));
  } else {
    Ref cancelled = asyncio_cancelled_error();
    if (!cancelled) return py::raised;
    // A cancelled operation cancels the asyncio future instead of storing an exception in it, so
    // its cancelled() answers true and the awaiting task sees an ordinary cancellation.
    if (PyErr_GivenExceptionMatches(value.object.get(), cancelled.get()))
      called = Ref::steal(PyObject_CallMethod(asyncio_future, "cancel", nullptr));
    else
      called = Ref::steal(PyObject_CallMethod(asyncio_future, "set_exception", "O", value.object.get()));
  }
  if (!called) return py::raised;
  return true;
}

namespace {

// What the scheduled callable owns until the loop runs it: the asyncio future and the settlement
// both stay alive in the closure.
struct Scheduled {
  Ref future;
  Settlement value;
  std::atomic<bool> ran{false};
};

PyObject* run_scheduled(PyObject* self, PyObject*, PyObject*) noexcept {
  return py::guarded([&]() -> PyObject* {
    auto& s = py::closure_value<Scheduled>(self);
    // The exchange lets one caller through; a second call returns None without looking at the
    // future.
    if (s.ran.exchange(true)) return py::none().release();
    if (!settle(s.future.get(), s.value)) return nullptr;
    return py::none().release();
  });
}

PyMethodDef scheduled_def = {"_", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&run_scheduled)),
                             METH_VARARGS | METH_KEYWORDS, nullptr};

}  // namespace

Ref schedule(Ref asyncio_future, Settlement value) {
  return py::closure<Scheduled>(scheduled_def, std::move(asyncio_future), std::move(value));
}

// With a loop the call is loop.method(fn, future, context=context), which queues fn; without one
// it is context.run(fn, future), which runs fn before returning. Either way a null result means an
// error is pending, and it is reported at the end, so the caller's loop over the other callbacks
// goes on.
void Callback::run_or_report(const Callback& c, const char* method) noexcept {
  Ref result = [&]() -> Ref {
    if (!c.loop) return Ref::steal(PyObject_CallMethod(c.context.get(), "run", "OO", c.fn.get(), c.future.get()));
    Ref kwargs = Ref::steal(PyDict_New());
    if (!kwargs || PyDict_SetItemString(kwargs.get(), "context", c.context.get()) < 0) return py::raised;
    Ref schedule = Ref::steal(PyObject_GetAttrString(c.loop.get(), method));
    if (!schedule) return py::raised;
    Ref args = Ref::steal(PyTuple_Pack(2, c.fn.get(), c.future.get()));
    if (!args) return py::raised;
    return Ref::steal(PyObject_Call(schedule.get(), args.get(), kwargs.get()));
  }();
  if (!result) PyErr_WriteUnraisable(c.fn.get());
}

// With a deadline 120 ms away the slices end at 50, 100 and 120 ms, and the check after the third
// returns deadline. Without one, the loop ends on a result or a raising signal handler. The
// deadline is tested after the slice, so even an expired one gets one look at the slot.
WaitEnd wait(Shared& shared, std::optional<std::chrono::steady_clock::time_point> deadline,
             rt::Attended* attended) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kSlice = std::chrono::milliseconds(50);
  for (;;) {
    bool resolved = py::detached([&] {
      auto end = Clock::now() + kSlice;
      if (deadline && *deadline < end) end = *deadline;
      // The slot is checked as well because it can be resolved from elsewhere, by a cancel for
      // instance, while the attended task itself has not finished.
      if (attended) return attended->attend_until(end) || shared.is_resolved();
      return shared.wait_until(end);
    });
    if (resolved) return WaitEnd::resolved;
    // Needs the attached state, which detached() has restored by now. A handler that raises leaves
    // its error pending for the caller and takes precedence over a deadline reached in the same
    // slice.
    if (PyErr_CheckSignals() < 0) return WaitEnd::signalled;
    if (deadline && Clock::now() >= *deadline) return WaitEnd::deadline;
  }
}

}  // namespace future

Result<OpFuture> OpFuture::start(Operation op) {
  Result<rt::Handle> handle = runtime::runtime();
  if (!handle) return std::move(handle).error();  // op goes unpolled
  std::optional<Result<Outcome>> finished;
  bool panicked = false;
  {
    py::Detached detached;
    rt::EnterGuard entered(handle.value());
    // The waker does nothing, so a pending op depends on being polled again by the task it is
    // handed to below.
    rt::Context cx(rt::Waker::noop());
    try {
      auto p = op.poll(cx);
      if (p.is_ready()) finished.emplace(std::move(p).value());
    } catch (...) {
      panicked = true;  // the payload goes with the handler
    }
  }
  // Reached after the block above has closed, so the guards are gone and the thread is attached
  // again; the exception becomes an error result instead of leaving start().
  if (panicked) {
    py::detached([&] { op.reset(); });
    return resolved(future::panicked());
  }
  if (!finished) return OpFuture(future::spawn_on<future::Shared>(handle.value(), std::move(op)));
  OpFuture f = resolved(std::move(*finished));
  op.reset();  // gone before anyone sees the result
  return f;
}

Result<OpFuture::Spawned> OpFuture::spawn(Operation op) {
  Result<rt::Handle> handle = runtime::runtime();
  if (!handle) return std::move(handle).error();
  auto spawned = future::spawn_attended_on<future::Shared>(handle.value(), std::move(op));
  return Spawned{OpFuture(std::move(spawned.slot)), std::move(spawned.attended)};
}

OpFuture OpFuture::resolved(Result<Outcome> r) { return OpFuture(std::make_shared<future::Shared>(std::move(r))); }

Ref OpFuture::result() const {
  // Works on a copy of the result, so that the conversion to Python runs without the slot's lock.
  std::optional<Result<Outcome>> r = shared_->result();
  if (!r) return raise_invalid_state("Result is not ready.");
  return future::to_python(shared_, *r);
}

// r is null when a signal handler raised, when the operation failed or when conversion failed. If
// a read finished with 10 bytes just as a handler raised, cancel_shared returns false, the stored
// result is ok, and undelivered gets those bytes. An operation that failed by itself also makes
// the cancel return false, but its result is not ok, so nothing is handed over.
Ref OpFuture::block(const OpFuture& f, const future::Undelivered& undelivered, rt::Attended* attended) {
  Ref r = future::wait(*f.shared_, std::nullopt, attended) == future::WaitEnd::resolved ? f.result() : Ref();
  if (!r) {
    // No Python runs with the error pending: it waits while the cancel
    // delivers to whoever else awaits.
    Ref error = py::take_error();
    if (!future::cancel_shared(f.shared_) && undelivered) {
      // Finished after all, but the error goes up in its place.
      std::optional<Result<Outcome>> done = f.shared_->result();
      if (done && done->ok()) py::detached([&] { undelivered(done->value()); });
    }
    py::restore_error(std::move(error));
  }
  return r;
}

// The check and the insertion share one locked section: either complete() finds the record in the
// list, or the result is seen here and the callback is run by this call. It can be neither lost
// nor run by both. The record's reference to future keeps the aio.Future alive until then.
void OpFuture::register_callback(PyObject* future, Ref fn, Ref context, Ref loop) {
  auto callback = std::make_shared<future::Callback>(
      future::Callback{std::move(fn), Ref::borrow(future), std::move(context), std::move(loop)});
  const OpFuture& f = future::of(future);
  bool added = f.shared_->with_state([&](auto& state) {
    if (state.result) return false;
    state.parties.callbacks.push_back(callback);
    return true;
  });
  // Plain call_soon is enough, as add_done_callback passes the loop running on this very thread;
  // completion may come from another thread and needs the threadsafe form.
  if (!added) future::Callback::run_or_report(*callback, "call_soon");
}

py::PyResult<bool> OpFuture::on_done_here(PyObject* future, Ref fn) {
  Ref context = copy_context();
  if (!context) return py::raised;
  // The null loop makes fn run directly on the completing thread, or right here if the result is
  // already in.
  register_callback(future, std::move(fn), std::move(context), Ref());
  return true;
}

}  // namespace tambrelon
