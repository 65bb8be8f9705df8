// The class _TransportCore: its fields as Python sees them, the methods that
// only read or set fields, the jobs, and the forwarding of job completions to
// the loop's thread.
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "module/convert.h"
#include "module/future/future.h"
#include "module/future/future_python.h"
#include "module/serial/ops.h"
#include "module/transport/transport.h"
#include "py/args.h"
#include "py/closure.h"
#include "py/extract.h"
#include "py/once.h"
#include "py/property.h"
#include "py/type.h"

namespace tambrelon::transport {

using py::Args;

// Defines the Python-visible core of a transport and carries job completions from the port to the
// event loop. A started job becomes a Python future, and when_done attaches two nested closures to
// it: Forward runs wherever the job completes and schedules Bound on the loop, and Bound calls the
// native handler with the core and the future. The class's methods read or change State under the
// core's lock, or pass on to the reading, writing and closing functions and turn their bool into
// None or an exception. The garbage collector's hooks follow the references the core holds.
TransportCore& core_of(PyObject* core) noexcept { return py::native<TransportCore>(core); }

// ---- jobs ----

namespace {

// Common end of the three job starters: an error at the start becomes a Python exception, so
// callers have one failure to test for, a null Ref.
Ref started(Result<OpFuture> r) {
  if (!r.ok()) return raise(std::move(r).error());
  return std::move(r).value().to_python();
}

}  // namespace

Ref start_read_job(TransportCore& core) {
  return started(OpFuture::start(ops::read_available(core.port_core, 65536, Duration{1, 0})));
}

Ref start_write_job(TransportCore& core, Bytes chunk) {
  return started(OpFuture::start(ops::write_all(core.port_core, std::move(chunk))));
}

// finish starts this for a graceful close and hangs connection_lost on its completion.
Ref start_drain_job(TransportCore& core) { return started(OpFuture::start(ops::flush(core.port_core))); }

// Null is accepted because close_with and abort_with move the futures out of State without testing
// whether a job was there.
void cancel_job(const Ref& future) {
  if (future) future::cancel_shared(future::of(future.get()).shared());
}

Ref job_result(PyObject* future) { return future::of(future).result(); }

bool call_soon(PyObject* loop, PyObject* fn, PyObject* arg) {
  // Null here means the lookup raised. A thread with no running loop yields None, and a thread
  // running another loop yields that loop; neither equals `loop`, so both take the threadsafe
  // form.
  Ref running = running_loop_or_none();
  if (!running) return false;
  const char* method = running.get() == loop ? "call_soon" : "call_soon_threadsafe";
  // A null `arg` calls fn(), while Py_None calls fn(None); finish passes the latter.
  Ref handle = arg ? Ref::steal(PyObject_CallMethod(loop, method, "OO", fn, arg))
                   : Ref::steal(PyObject_CallMethod(loop, method, "O", fn));
  return bool(handle);
}

// ---- forwarding completions ----

namespace {

// Owns a reference to the core, so the core outlives a scheduled call. The handler is a bare
// function pointer and reaches all its state through the core.
struct Bound {
  Ref core;
  Handler handler;
};

// The result is borrowed from the argument tuple and is valid only while `args` is.
PyObject* first_of(const Args& args) {
  PyObject* rest = args.rest();
  return PyTuple_GET_SIZE(rest) > 0 ? PyTuple_GET_ITEM(rest, 0) : Py_None;
}

// A handler that returns false must have set an exception. When the loop made the call, asyncio
// passes that exception to the loop's exception handler.
Ref run_bound(PyObject* self, const Args& args) {
  auto& bound = py::closure_value<Bound>(self);
  if (!bound.handler(bound.core.get(), first_of(args))) return py::raised;
  return py::none();
}

// Any arguments; the handler sees the first positional one, or None. One
// definition per name, since a callable's __name__ is its definition's.
constexpr auto any_args = py::varargs | py::varkw;
constexpr py::Signature on_start_sig{nullptr, "on_start", {}, any_args};
constexpr py::Signature on_read_sig{nullptr, "on_read", {}, any_args};
constexpr py::Signature on_write_sig{nullptr, "on_write", {}, any_args};
constexpr py::Signature connection_lost_sig{nullptr, "connection_lost", {}, any_args};
constexpr py::Signature data_received_sig{nullptr, "data_received", {}, any_args};
// Static storage again matters, since each callable made from an entry points back at it.
PyMethodDef handler_defs[] = {
    py::method<on_start_sig, run_bound>(nullptr),
    py::method<on_read_sig, run_bound>(nullptr),
    py::method<on_write_sig, run_bound>(nullptr),
    py::method<connection_lost_sig, run_bound>(nullptr),
    py::method<data_received_sig, run_bound>(nullptr),
};

// The name both selects the definition and becomes the callable's `__name__`. An unknown name
// throws, so a new handler name needs a signature and an entry in handler_defs first.
PyMethodDef& def_named(const char* name) {
  for (PyMethodDef& def : handler_defs)
    if (std::strcmp(def.ml_name, name) == 0) return def;
  throw std::logic_error(std::string("no handler named ") + name);
}

// `handler` is the Python callable around a Bound; `core` is kept beside it for the case where the
// loop refuses the call.
struct Forward {
  Ref core;
  Ref handler;
};

// On whichever thread completes the job: hands the completion to the loop.
// A loop that refuses it (closed) will never run a handler, so nothing else
// would close the port: close it here.
Ref run_forward(PyObject* self, const Args& args) {
  auto& f = py::closure_value<Forward>(self);
  TransportCore& core = core_of(f.core.get());
  // A job that finished in its first poll on the loop's thread needs no
  // wake-up of its own loop.
  if (call_soon(core.loop.get(), f.handler.get(), first_of(args))) return py::none();
  // Takes the pending exception off the thread before the next Python call, which must not start
  // with one set. A closed loop, for example, raises RuntimeError from call_soon_threadsafe. That
  // error is dropped; only a failing close is raised from here.
  Ref refused = py::take_error();
  Ref closed = Ref::steal(PyObject_CallMethod(core.serial.get(), "close", nullptr));
  if (!closed) return py::raised;
  return py::none();
}

constexpr py::Signature forward_sig{nullptr, "forward", {}, any_args};
PyMethodDef forward_def = py::method<forward_sig, run_forward>(nullptr);

}  // namespace

// Also used without a job: finish schedules a connection_lost callback directly when there is
// nothing to drain.
Ref callback(PyObject* core, const char* name, Handler handler) {
  return py::closure<Bound>(def_named(name), Ref::borrow(core), handler);
}

// For a read, the completed job calls forward(future), which schedules on_read(future) on the
// loop, which calls the handler with the core and that future. The inner callable is built first
// because the outer one takes ownership of it.
bool when_done(PyObject* core, PyObject* future, const char* name, Handler handler) {
  Ref on_done = callback(core, name, handler);
  if (!on_done) return false;
  Ref forward = py::closure<Forward>(forward_def, Ref::borrow(core), std::move(on_done));
  if (!forward) return false;
  return bool(OpFuture::on_done_here(future, std::move(forward)));
}

// ---- the Python class ----

namespace {

TransportCore& me(PyObject* self) { return core_of(self); }

// Maps the bool convention of the transport functions to a method result: false means an exception
// is already set, and the null Ref lets it through.
Ref unit(bool ok) { return ok ? py::none() : Ref(py::raised); }

// Read without the lock, which covers State only; clear leaves both fields in place.
Ref get_loop(PyObject* self) { return me(self).loop; }
Ref get_serial(PyObject* self) { return me(self).serial; }

// "serial" is the one name known here. Another name gives the caller's default, so
// `get_extra_info("x", 0)` returns 0 and `get_extra_info("x")` returns None.
Ref get_extra_info(PyObject* self, const Args& args) {
  auto name = args.convert(0, py::to_string);
  if (!name) return py::raised;
  if (*name == "serial") return me(self).serial;
  return args.given(1) ? Ref::borrow(args[1]) : py::none();
}

// Turns true as soon as a close or abort begins, while buffered bytes may still be on their way
// out.
Ref is_closing(PyObject* self, const Args&) {
  return py::boolean(me(self).locked([](State& s) { return s.closing; }));
}

// Tells whether reading is wanted, not whether a read job is running: a fresh State already gives
// true, and closing gives false even without a pause.
Ref is_reading(PyObject* self, const Args&) {
  return py::boolean(me(self).locked([](State& s) { return !s.closing && !s.reading_paused; }));
}

// The empty Ref means no error, so the protocol's connection_lost gets None unless another close
// or abort supplied an exception. A repeated close does nothing.
Ref close_method(PyObject* self, const Args&) { return unit(close_with(self, Ref())); }
Ref abort_method(PyObject* self, const Args&) { return unit(abort_with(self, Ref())); }
Ref write_method(PyObject* self, const Args& args) { return unit(write(self, args[0])); }

// Items go to write one at a time, so this is not atomic: if the second of three fails, the first
// has already been handed over and the third is not reached.
Ref writelines(PyObject* self, const Args& args) {
  Ref it = Ref::steal(PyObject_GetIter(args[0]));
  if (!it) return py::raised;
  while (Ref item = Ref::steal(PyIter_Next(it.get())))
    if (!write(self, item.get())) return py::raised;
  // PyIter_Next returns null both at the end and on an error in the iterator; only the error
  // indicator tells them apart.
  if (PyErr_Occurred()) return py::raised;
  return py::none();
}

Ref can_write_eof(PyObject*, const Args&) { return py::boolean(false); }

Ref write_eof(PyObject*, const Args&) {
  return py::raise(PyExc_NotImplementedError, "Serial connections do not support end-of-file");
}

Ref pause_reading_method(PyObject* self, const Args&) { return unit(pause_reading(self)); }
Ref resume_reading_method(PyObject* self, const Args&) { return unit(resume_reading(self)); }

Ref set_limits(PyObject* self, const Args& args) {
  // An argument that is not present is passed as nullptr, which leaves the choice of its value to
  // set_write_buffer_limits.
  return unit(set_write_buffer_limits(self, args.present(0) ? args[0] : nullptr, args.present(1) ? args[1] : nullptr));
}

// Both marks are read under one lock, so they belong together. The order is low, then high:
// State's initial values give (16384, 65536). The casts matter because the "n" format reads a
// Py_ssize_t from the variable arguments.
Ref get_limits(PyObject* self, const Args&) {
  auto [low, high] = me(self).locked([](State& s) { return std::pair(s.low_water, s.high_water); });
  return Ref::steal(Py_BuildValue("(nn)", Py_ssize_t(low), Py_ssize_t(high)));
}

// Counts bytes handed to a running write job as well as those still waiting: 1000 in flight and 24
// buffered give 1024.
Ref get_size(PyObject* self, const Args&) {
  return Ref::steal(PyLong_FromSize_t(me(self).locked([](State& s) { return s.backlog(); })));
}

Ref flush_method(PyObject* self, const Args&) { return unit(flush(self)); }

// Copies the reference under the lock, so the protocol stays alive for the caller even if
// connection_lost takes it meanwhile. After that the answer is None.
Ref get_protocol(PyObject* self, const Args&) {
  Ref protocol = me(self).locked([](State& s) { return s.protocol; });
  return protocol ? protocol : py::none();
}

Ref set_protocol(PyObject* self, const Args& args) {
  Ref replacement = Ref::borrow(args[0]);
  // The old protocol goes after the lock.
  me(self).locked([&](State& s) { std::swap(s.protocol, replacement); });
  return py::none();
}

Ref repr(PyObject* self) {
  TransportCore& core = me(self);
  Ref loop = Ref::steal(PyObject_Repr(core.loop.get()));
  if (!loop) return py::raised;
  // Only the reference is taken under the lock. The protocol's own repr may call back into this
  // core, and locking the same std::mutex twice on one thread would deadlock.
  Ref held = core.locked([](State& s) { return s.protocol; });
  Ref protocol = held ? Ref::steal(PyObject_Repr(held.get())) : Ref::steal(PyUnicode_FromString("None"));
  if (!protocol) return py::raised;
  Ref serial = Ref::steal(PyObject_Repr(core.serial.get()));
  if (!serial) return py::raised;
  return Ref::steal(PyUnicode_FromFormat("SerialTransport(%U, %U, %U)", loop.get(), protocol.get(), serial.get()));
}

// The interpreter calls this slot directly and it is noexcept, so an escaping C++ exception would
// end the process; the work therefore runs inside py::guarded. release passes ownership of the
// string to the interpreter.
PyObject* repr_slot(PyObject* self) noexcept {
  return py::guarded([&] { return repr(self).release(); });
}

#define CORE "_TransportCore"
// Names and required flags here must agree with the signature texts in `methods`, which describe
// the same parameters to Python.
constexpr py::Param extra_params[] = {{"name", py::required}, {"default"}};
constexpr py::Signature extra_sig{CORE, "get_extra_info", extra_params};
constexpr py::Signature is_closing_sig{CORE, "is_closing"};
constexpr py::Signature is_reading_sig{CORE, "is_reading"};
constexpr py::Signature close_sig{CORE, "close"};
constexpr py::Signature abort_sig{CORE, "abort"};
constexpr py::Param write_params[] = {{"data", py::required}};
constexpr py::Signature write_sig{CORE, "write", write_params};
constexpr py::Param writelines_params[] = {{"list_of_data", py::required}};
constexpr py::Signature writelines_sig{CORE, "writelines", writelines_params};
constexpr py::Signature can_write_eof_sig{CORE, "can_write_eof"};
constexpr py::Signature write_eof_sig{CORE, "write_eof"};
constexpr py::Signature pause_reading_sig{CORE, "pause_reading"};
constexpr py::Signature resume_reading_sig{CORE, "resume_reading"};
constexpr py::Param limits_params[] = {{"high"}, {"low"}};
constexpr py::Signature set_limits_sig{CORE, "set_write_buffer_limits", limits_params};
constexpr py::Signature get_limits_sig{CORE, "get_write_buffer_limits"};
constexpr py::Signature get_size_sig{CORE, "get_write_buffer_size"};
constexpr py::Signature flush_sig{CORE, "flush"};
constexpr py::Signature get_protocol_sig{CORE, "get_protocol"};
constexpr py::Param protocol_params[] = {{"protocol", py::required}};
constexpr py::Signature set_protocol_sig{CORE, "set_protocol", protocol_params};
#undef CORE

#define SELF_ONLY(name) TAMBRELON_SIGNATURE(name, "($self)")
// The public class's forwarders look these up by name, so renaming one also means changing the
// `forwarded` list in transport_class.cpp. The null entry ends the table.
PyMethodDef methods[] = {
    py::method<extra_sig, get_extra_info>(TAMBRELON_SIGNATURE("get_extra_info", "($self, name, default=None)")),
    py::method<is_closing_sig, is_closing>(SELF_ONLY("is_closing")),
    py::method<is_reading_sig, is_reading>(SELF_ONLY("is_reading")),
    py::method<close_sig, close_method>(SELF_ONLY("close")),
    py::method<abort_sig, abort_method>(SELF_ONLY("abort")),
    py::method<write_sig, write_method>(TAMBRELON_SIGNATURE("write", "($self, data)")),
    py::method<writelines_sig, writelines>(TAMBRELON_SIGNATURE("writelines", "($self, list_of_data)")),
    py::method<can_write_eof_sig, can_write_eof>(SELF_ONLY("can_write_eof")),
    py::method<write_eof_sig, write_eof>(SELF_ONLY("write_eof")),
    py::method<pause_reading_sig, pause_reading_method>(
        SELF_ONLY("pause_reading") "Stops `data_received` calls until `resume_reading`.\n\n"
        "A read already under way is not cancelled, since it may have taken bytes from the\n"
        "port; what it returns is held and delivered on resume."),
    py::method<resume_reading_sig, resume_reading_method>(SELF_ONLY("resume_reading")),
    py::method<set_limits_sig, set_limits>(
        TAMBRELON_SIGNATURE("set_write_buffer_limits", "($self, high=None, low=None)")),
    py::method<get_limits_sig, get_limits>(SELF_ONLY("get_write_buffer_limits")),
    py::method<get_size_sig, get_size>(SELF_ONLY("get_write_buffer_size")),
    py::method<flush_sig, flush_method>(SELF_ONLY("flush")),
    py::method<get_protocol_sig, get_protocol>(SELF_ONLY("get_protocol")),
    py::method<set_protocol_sig, set_protocol>(TAMBRELON_SIGNATURE("set_protocol", "($self, protocol)")),
    {nullptr, nullptr, 0, nullptr},
};
#undef SELF_ONLY

// The public class's `loop` and `serial` properties end up at these getters.
PyGetSetDef getset[] = {
    py::property<get_loop>("loop"),
    py::property<get_serial>("serial"),
    {},
};

// A protocol usually holds its transport, which holds this core, which holds
// the protocol: the collector must see these edges to free a transport that
// was dropped without being closed. It runs with every other thread stopped
// outside our lock, so the fields are read without it.
int traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  TransportCore& core = me(self);
  State& s = core.state;
  // Names each Ref held by the core and its State. A new Ref field must be added, or the collector
  // takes its target to be referenced from outside and keeps the cycle alive. Py_VISIT skips null
  // and returns early when `visit` gives nonzero.
  for (PyObject* o : {core.loop.get(), core.serial.get(), core.transport_ref.get(), s.protocol.get(),
                      s.read_future.get(), s.write_future.get(), s.close_exception.get(), s.drain_future.get()})
    Py_VISIT(o);
  // An instance of a heap type owns a reference to its type, so that edge is reported too.
  Py_VISIT(Py_TYPE(self));
  return 0;
}

// Breaks the cycles through the protocol and the close exception; the loop
// and the serial object stay, so that every method still finds them.
int clear(PyObject* self) noexcept {
  // Declared outside the lock so that the references are released after it is let go; a release
  // can run Python code that comes back to this core. The emptied fields read as null, which
  // get_protocol and connection_lost already handle.
  Ref protocol, exception;
  me(self).locked([&](State& s) {
    protocol = std::move(s.protocol);
    exception = std::move(s.close_exception);
  });
  return 0;
}

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<TransportCore>)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(clear)},
    {Py_tp_repr, reinterpret_cast<void*>(repr_slot)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {Py_tp_doc, const_cast<char*>(
                    "The state and the behaviour of one transport, to which the public transport class forwards.\n\n"
                    "The public class is a Python subclass built at run time, because a native class cannot also\n"
                    "derive from a Python class such as `asyncio.Transport`.")},
    {0, nullptr},
};

// The GC flag belongs with the traverse and clear slots: without it the collector would not track
// instances and the cycles would stay.
PyType_Spec type_def =
    py::type_spec<TransportCore>("tambrelon.aio._TransportCore", py::sealed | Py_TPFLAGS_HAVE_GC, slots);

}  // namespace

Ref core_type() {
  static py::OnceCell cell;
  return cell.get_or_init([] { return py::make_type(type_def); });
}

}  // namespace tambrelon::transport
