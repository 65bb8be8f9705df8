// Awaiting an aio.Future: a finished operation through Ready (one bare
// yield, no asyncio future, no wake-up from a worker), a pending one through
// an asyncio future on the awaiting task's loop, whose cancellation cancels
// the operation.
#include <atomic>

#include "module/future/future.h"
#include "module/future/future_python.h"
#include "py/args.h"
#include "py/closure.h"
#include "py/once.h"
#include "py/raise.h"
#include "py/type.h"

namespace tambrelon::future {

using py::Args;
using py::Ref;

namespace {

// Holds the already converted value, so stepping it never goes back to the slot. Its life is two
// steps: the first yields None, the second raises StopIteration carrying the value, which becomes
// the result of the await expression.
struct Ready {
  explicit Ready(Ref v) noexcept : value(std::move(v)) {}
  Ref value;
  std::atomic<bool> yielded{false};
};

// None the first time, so the task gives the loop one turn; then the value.
Ref step(PyObject* self) {
  auto& ready = py::native<Ready>(self);
  // The exchange gives the None to one step even if two threads step the same object; later steps
  // all raise StopIteration with the same value.
  if (!ready.yielded.exchange(true)) return py::none();
  // The instance is built explicitly so that the value arrives whole: raising the class with a
  // tuple as its value would unpack the tuple into arguments.
  Ref stop = Ref::steal(PyObject_CallOneArg(PyExc_StopIteration, ready.value.get()));
  if (!stop) return py::raised;
  return py::raise_object(stop.get());
}

PyObject* next_slot(PyObject* self) noexcept {
  return py::guarded([&] { return step(self).release(); });
}

Ref send(PyObject* self, const Args&) { return step(self); }

// The task calls this when it is cancelled during the one yield. The exception is raised straight
// back out of the await, and a class is instantiated first because raise_object is given an
// instance.
Ref throw_in(PyObject*, const Args& args) {
  PyObject* exception = args[0];
  if (!PyType_Check(exception)) return py::raise_object(exception);
  Ref instance = Ref::steal(PyObject_CallNoArgs(exception));
  if (!instance) return py::raised;
  return py::raise_object(instance.get());
}

// Nothing is suspended inside a Ready, so there is nothing to unwind.
Ref close(PyObject*, const Args&) { return py::none(); }

constexpr py::Param send_params[] = {{"_value", py::required}};
constexpr py::Signature send_sig{"Ready", "send", send_params};
constexpr py::Param throw_params[] = {{"exception", py::required}, {"_value"}, {"_traceback"}};
constexpr py::Signature throw_sig{"Ready", "throw", throw_params};
constexpr py::Signature close_sig{"Ready", "close"};

PyMethodDef ready_methods[] = {
    py::method<send_sig, send>(TAMBRELON_SIGNATURE("send", "($self, _value)")),
    py::method<throw_sig, throw_in>(
        TAMBRELON_SIGNATURE("throw", "($self, exception, _value=None, _traceback=None)")),
    py::method<close_sig, close>(TAMBRELON_SIGNATURE("close", "($self)")),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot ready_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<Ready>)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(next_slot)},
    {Py_tp_methods, ready_methods},
    {Py_tp_doc, const_cast<char*>(
                    "What awaiting a finished future iterates: it yields once, so the event loop can run\n"
                    "other tasks and deliver a cancellation as it does for `asyncio.sleep(0)`, then stops\n"
                    "with the result, without creating an asyncio future or waking the loop from a worker.")},
    {0, nullptr},
};

PyType_Spec ready_spec = py::type_spec<Ready>("tambrelon.aio.Ready", py::sealed, ready_slots);

// The done-callback of the asyncio future of a pending await.
PyObject* on_await_done(PyObject* self, PyObject* asyncio_future) noexcept {
  // Runs however the asyncio future ended, but acts on cancellation alone. When the operation was
  // cancelled first and settle() passed that on, cancel_shared finds the slot resolved and returns
  // false, so the two directions do not chase each other.
  return py::guarded([&]() -> PyObject* {
    Ref cancelled = Ref::steal(PyObject_CallMethod(asyncio_future, "cancelled", nullptr));
    int is_cancelled = cancelled ? PyObject_IsTrue(cancelled.get()) : -1;
    if (is_cancelled < 0) return nullptr;
    if (is_cancelled) cancel_shared(py::closure_value<std::shared_ptr<Shared>>(self));
    return py::none().release();
  });
}

PyMethodDef on_await_done_def = {
    "_", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&on_await_done)), METH_O, nullptr};

}  // namespace

Ref ready_type() {
  static py::OnceCell cell;
  return cell.get_or_init([] { return py::make_type(ready_spec); });
}

// The running loop is looked up first, so awaiting outside a loop raises even if the result is
// ready. After that a finished operation gives a Ready, and a pending one gives the iterator of a
// new asyncio future that complete() or the late path settles.
Ref await_future(PyObject* self) {
  Ref loop = get_running_loop();
  if (!loop) return py::raised;
  const std::shared_ptr<Shared>& shared = of(self).shared();

  if (std::optional<Result<Outcome>> r = shared->result()) {
    Ref value = to_python(shared, *r);
    if (!value) return py::raised;  // raised at the await, without a yield
    Ref type = ready_type();
    if (!type) return py::raised;
    return py::create<Ready>(reinterpret_cast<PyTypeObject*>(type.get()), std::move(value));
  }

  // Created before the slot is locked, because it calls into Python; if the result arrives
  // meanwhile, the late path below settles it.
  Ref waiting = Ref::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
  if (!waiting) return py::raised;
  // Registered before the completion takes the waiters, or the result is
  // already there and is handed over here: never lost.
  std::optional<Result<Outcome>> late = shared->with_state([&](auto& state) -> std::optional<Result<Outcome>> {
    if (state.result) return state.result;
    state.parties.waiters.push_back(Waiter{loop, waiting});
    return std::nullopt;
  });
  // This is the loop's own thread, so the future can be settled directly, without
  // call_soon_threadsafe.
  if (late && !settle(waiting.get(), Settlement::of(to_python(shared, *late)))) return py::raised;

  // The closure owns a share of the slot, so a cancellation can still reach the operation after
  // the aio.Future object itself is gone.
  Ref on_done = py::closure<std::shared_ptr<Shared>>(on_await_done_def, shared);
  if (!on_done) return py::raised;
  // Adding it after a late settlement is fine: asyncio schedules the callback of a future that is
  // already done.
  Ref added = Ref::steal(PyObject_CallMethod(waiting.get(), "add_done_callback", "O", on_done.get()));
  if (!added) return py::raised;
  return Ref::steal(PyObject_CallMethod(waiting.get(), "__await__", nullptr));
}

}  // namespace tambrelon::future
