// The class tambrelon.aio.Future: queries, cancellation, done-callbacks and
// the blocking wait over one operation's result slot.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "module/convert.h"
#include "module/future/future.h"
#include "module/future/future_python.h"
#include "py/args.h"
#include "py/extract.h"
#include "py/once.h"
#include "py/type.h"
#include "rt/block_in_place.h"
#include "core/settings.h"

namespace tambrelon {

using py::Args;
using py::Ref;

namespace future {

const OpFuture& of(PyObject* object) noexcept { return py::native<OpFuture>(object); }

namespace {

const std::shared_ptr<Shared>& shared_of(PyObject* self) { return of(self).shared(); }

// With no timeout the deadline stays empty and the wait ends on a result or a raising signal
// handler. Unlike OpFuture::block, running out of time or being interrupted here leaves the
// operation running, so the caller may wait again.
Ref wait_body(PyObject* self, const Args& args) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (args.present(0)) {
    auto seconds = args.convert(0, py::to_double);
    if (!seconds) return py::raised;
    // Comparing this way round sends NaN to zero too, because every comparison with NaN is false:
    // -2.5 and NaN both become 0.0, which amounts to one look at the slot.
    double s = *seconds >= 0.0 ? *seconds : 0.0;  // NaN too
    deadline = settings::deadline_after(std::chrono::steady_clock::now(), settings::duration(Seconds{s}));
  }
  // A done-callback may call this on a runtime worker: another thread then
  // takes the worker's duties while it waits, so the other ports go on.
  switch (rt::block_in_place([&] { return wait(*shared_of(self), deadline); })) {
    case WaitEnd::resolved: return of(self).result();
    // The signal handler's exception is already pending and must not be replaced.
    case WaitEnd::signalled: return py::raised;
    case WaitEnd::deadline: break;
  }
  return py::raise(PyExc_TimeoutError, "the operation did not finish within the timeout");
}

// Lets annotations such as Future[bytes] be evaluated at run time.
Ref class_getitem(PyObject* cls, const Args& args) { return Ref::steal(Py_GenericAlias(cls, args[0])); }

// The context is captured at registration unless one is given, so fn later sees the context
// variables as they were here and not those of the completing thread.
Ref add_done_callback(PyObject* self, const Args& args) {
  Ref context = args.present(1) ? Ref::borrow(args[1]) : copy_context();
  if (!context) return py::raised;
  Ref loop = running_loop_or_none();
  if (!loop) return py::raised;
  // Three answers are told apart: null is an error, None means no loop runs on this thread, and
  // anything else is the loop. None becomes a null Ref, the sign for running fn on the completing
  // thread.
  if (loop.get() == Py_None) loop = Ref();
  OpFuture::register_callback(self, Ref::borrow(args[0]), std::move(context), std::move(loop));
  return py::none();
}

// Comparing may run a Python __eq__, so it works on a snapshot outside the lock; the matches are
// then erased under it by address. A function registered twice gives 2. A callback added during
// the comparison stays, and one that completion took meanwhile is not counted.
Ref remove_done_callback(PyObject* self, const Args& args) {
  const auto& shared = shared_of(self);
  auto snapshot = shared->with_state([](auto& state) { return state.parties.callbacks; });
  // The plain pointers stay valid because snapshot shares the records. It also keeps their
  // addresses from being reused, so a new record cannot be mistaken for a match.
  std::vector<const Callback*> equal;
  for (const auto& callback : snapshot) {
    Ref same = Ref::steal(PyObject_RichCompare(callback->fn.get(), args[0], Py_EQ));
    auto truth = same ? py::truth(same.get()) : py::PyResult<bool>(py::raised);
    // An error in a comparison leaves the list untouched, since nothing is erased until all have
    // been compared.
    if (!truth) return py::raised;
    if (*truth) equal.push_back(callback.get());
  }
  // The snapshot keeps a share of each removed record, so none is freed
  // under the lock.
  std::size_t removed = shared->with_state([&](auto& state) {
    return std::erase_if(state.parties.callbacks, [&](const std::shared_ptr<Callback>& c) {
      return std::find(equal.begin(), equal.end(), c.get()) != equal.end();
    });
  });
  return Ref::steal(PyLong_FromSize_t(removed));
}

// Where the slot stands, read under the lock without copying the result.
struct Status {
  // Pending leaves all fields at their defaults; success sets resolved and ok; failure sets
  // resolved and error, with Cancelled told apart by the error's kind.
  bool resolved = false;
  bool ok = false;
  std::optional<SerialError> error;
  bool cancelled() const { return error && error->kind() == SerialError::Kind::Cancelled; }
};

Status status(PyObject* self) {
  return shared_of(self)->with_state([](auto& state) {
    Status s;
    if (!state.result) return s;
    s.resolved = true;
    s.ok = state.result->ok();
    // The error is copied out so that exception() can build the Python object after the lock is
    // released.
    if (!s.ok) s.error = state.result->error();
    return s;
  });
}

Ref cancelled(PyObject* self, const Args&) { return py::boolean(status(self).cancelled()); }

// Cancellation is raised, while any other error is returned as an object, the same one that
// result() raises. A pending operation raises InvalidStateError.
Ref exception(PyObject* self, const Args&) {
  Status s = status(self);
  if (!s.resolved) return raise_invalid_state("Exception is not set.");
  if (s.ok) return py::none();
  if (s.cancelled()) return raise(SerialError::cancelled());
  return exception_object(shared_of(self), *s.error);
}

Ref done(PyObject* self, const Args&) { return py::boolean(shared_of(self)->is_resolved()); }
// True if this call cancelled the operation, false if it had a result already; a second cancel
// therefore returns false.
Ref cancel(PyObject* self, const Args&) { return py::boolean(cancel_shared(shared_of(self))); }
Ref result(PyObject* self, const Args&) { return of(self).result(); }

constexpr py::Param wait_params[] = {{"timeout"}};
constexpr py::Signature wait_sig{"Future", "wait", wait_params};
constexpr py::Param item_params[] = {{"item", py::positional_only, py::required}};
constexpr py::Signature class_getitem_sig{"Future", "__class_getitem__", item_params};
constexpr py::Param add_params[] = {{"fn", py::positional_only, py::required}, {"context", py::keyword_only}};
constexpr py::Signature add_sig{"Future", "add_done_callback", add_params};
constexpr py::Param remove_params[] = {{"fn", py::positional_only, py::required}};
constexpr py::Signature remove_sig{"Future", "remove_done_callback", remove_params};
constexpr py::Signature cancelled_sig{"Future", "cancelled"};
constexpr py::Signature exception_sig{"Future", "exception"};
constexpr py::Signature done_sig{"Future", "done"};
constexpr py::Signature cancel_sig{"Future", "cancel"};
constexpr py::Signature result_sig{"Future", "result"};

PyMethodDef methods[] = {
    py::method<wait_sig, wait_body>(TAMBRELON_SIGNATURE("wait", "($self, timeout=None)")),
    py::method<class_getitem_sig, class_getitem>(TAMBRELON_SIGNATURE("__class_getitem__", "($cls, item, /)"),
                                                 METH_CLASS),
    py::method<add_sig, add_done_callback>(
        TAMBRELON_SIGNATURE("add_done_callback", "($self, fn, /, *, context=None)")),
    py::method<remove_sig, remove_done_callback>(TAMBRELON_SIGNATURE("remove_done_callback", "($self, fn, /)")),
    py::method<cancelled_sig, cancelled>(TAMBRELON_SIGNATURE("cancelled", "($self)")),
    py::method<exception_sig, exception>(TAMBRELON_SIGNATURE("exception", "($self)")),
    py::method<done_sig, done>(TAMBRELON_SIGNATURE("done", "($self)")),
    py::method<cancel_sig, cancel>(TAMBRELON_SIGNATURE("cancel", "($self)")),
    py::method<result_sig, result>(TAMBRELON_SIGNATURE("result", "($self)")),
    {nullptr, nullptr, 0, nullptr},
};

// A raised error's traceback holds the frames that held this future, and
// the future holds the error: a cycle that only the collector can end.
int traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  // An instance of a heap type owns a reference to its type, so the collector has to be shown that
  // one as well.
  Py_VISIT(Py_TYPE(self));
  return shared_of(self)->traverse(visit, arg);
}

int clear(PyObject* self) noexcept {
  // Only the cached exception goes; the stored result stays, so a later exception() or result()
  // can make a new instance from it.
  shared_of(self)->clear_exception();
  return 0;
}

PyObject* await_slot(PyObject* self) noexcept {
  return py::guarded([&] { return await_future(self).release(); });
}

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<OpFuture>)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(clear)},
    {Py_tp_methods, methods},
    {Py_tp_doc, const_cast<char*>("A port operation running on the runtime.")},
    {Py_am_await, reinterpret_cast<void*>(await_slot)},
    {0, nullptr},
};

// Py_TPFLAGS_HAVE_GC goes together with the traverse and clear slots above: without the flag the
// collector would not track these objects, and the traceback cycle would stay in memory.
PyType_Spec type_def = py::type_spec<OpFuture>("tambrelon.aio.Future", py::sealed | Py_TPFLAGS_HAVE_GC, slots);

}  // namespace

Ref future_type() {
  static py::OnceCell cell;
  return cell.get_or_init([] { return py::make_type(type_def); });
}

}  // namespace future

// Moves the slot's share into the new object, so this OpFuture must not be used afterwards. The
// type is obtained before the move, so if that fails the share is still here.
Ref OpFuture::to_python() && {
  Ref type = future::future_type();
  if (!type) return py::raised;
  return py::create<OpFuture>(reinterpret_cast<PyTypeObject*>(type.get()), std::move(*this));
}

}  // namespace tambrelon
