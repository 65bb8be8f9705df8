/*
 * Builds the Python type tambrelon.aio.Serial and the function serial_for_url. The reading,
 * writing, flushing and break methods go through starting(), which builds an operation from the
 * shared method descriptions, starts it and returns its future. Entering and leaving the context
 * do their work at once and return futures that are already resolved. The type is made on first
 * request from the common serial base type and kept in a once cell.
 */
#include "module/aio.h"

#include <utility>

#include "module/convert.h"
#include "module/future/future.h"
#include "py/args.h"
#include "py/extract.h"
#include "py/module.h"
#include "py/once.h"
#include "py/type.h"
#include "module/serial/serial_base.h"
#include "module/serial/ops.h"
#include "module/serial/serial_io.h"

namespace tambrelon::aio {

using py::Ref;
namespace io = serial::io;

namespace {

// A failure to start is raised from the call itself, so the caller gets no future to await.
Ref future_of(Result<OpFuture> started) {
  if (!started.ok()) return raise(std::move(started).error());
  return std::move(started).value().to_python();
}

// Polls the operation of B once here; an unfinished one goes on as a task.
template <const ops::Method& M>
Ref starting(PyObject* self, const py::Args& args) {
  // Bad arguments end here, before anything has started.
  auto op = M.build(serial::core_of(self), args);
  if (!op) return py::raised;
  return future_of(OpFuture::start(std::move(*op)));
}

constexpr py::Signature aenter_sig{"Serial", "__aenter__"};
// Takes any positional arguments because `async with` passes the exception's type, value and
// traceback; aexit reads none of them.
constexpr py::Signature aexit_sig{"Serial", "__aexit__", {}, py::varargs};

// Both do their work now; the futures are resolved from the start.
Ref aenter(PyObject* self, const py::Args&) {
  // A failure is raised by the call to __aenter__, not through the future.
  if (!serial::enter(self)) return py::raised;
  // The future's result is the port itself, which is what `async with ... as` binds.
  return OpFuture::resolved(Result<Outcome>(Outcome::object(Ref::borrow(self)))).to_python();
}

Ref aexit(PyObject* self, const py::Args&) {
  // Looked up by name on the object, so a subclass that overrides close() has its own version run.
  Ref closed = Ref::steal(PyObject_CallMethod(self, "close", nullptr));
  if (!closed) return py::raised;
  return OpFuture::resolved(Result<Outcome>(Outcome(Outcome::Nothing{}))).to_python();
}

// The table is static because the type's method descriptors keep pointing into it. read_all is
// bound directly to the function in serial::io instead of passing through starting(). CPython
// reads entries until the null name, so new ones go above it.
PyMethodDef methods[] = {
    py::method<ops::read_method.signature, starting<ops::read_method>>(ops::read_method.doc),
    py::method<ops::read_until_method.signature, starting<ops::read_until_method>>(ops::read_until_method.doc),
    py::method<ops::readline_method.signature, starting<ops::readline_method>>(ops::readline_method.doc),
    py::method<ops::readlines_method.signature, starting<ops::readlines_method>>(ops::readlines_method.doc),
    py::method<ops::write_method.signature, starting<ops::write_method>>(ops::write_method.doc),
    py::method<ops::flush_method.signature, starting<ops::flush_method>>(ops::flush_method.doc),
    py::method<ops::send_break_method.signature, starting<ops::send_break_method>>(ops::send_break_method.doc),
    py::method<io::read_all_sig, io::read_all>(TAMBRELON_SIGNATURE("read_all", "($self)")),
    py::method<aenter_sig, aenter>(TAMBRELON_SIGNATURE("__aenter__", "($self)")),
    py::method<aexit_sig, aexit>(TAMBRELON_SIGNATURE("__aexit__", "($self, *_args)")),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(serial::new_slot)},
    {Py_tp_init, reinterpret_cast<void*>(serial::init_slot)},
    {Py_tp_methods, methods},
    {Py_tp_doc, const_cast<char*>("Serial(*_args, **_kwargs)\n--\n\nSerial port whose I/O methods return futures.")},
    {0, nullptr},
};

PyType_Spec type_def = py::type_spec<serial::SerialBase>("tambrelon.aio.Serial", serial::subclass_flags, slots);

// Hands the shared URL code this module's own type, which is what makes the result an aio port.
Ref serial_for_url(PyObject*, const py::Args& args) { return serial::for_url_of(serial_type(), args); }

PyMethodDef for_url_def = py::method<serial::for_url_signature, serial_for_url>(
    TAMBRELON_SIGNATURE("serial_for_url", "(url, *args, do_not_open=False, **kwargs)")
    "Returns an `tambrelon.aio.Serial` for `url`, which is a device name or `loop://`.");

}  // namespace

Ref serial_type() {
  static py::OnceCell cell;
  // The base type has to exist first; if it could not be made, the empty Ref is passed on and its
  // error is the one reported.
  return cell.get_or_init([]() -> Ref {
    Ref base = serial::serial_base_type();
    return base ? py::make_type(type_def, base.get()) : Ref();
  });
}

bool add_serial(PyObject* module) {
  Ref type = serial_type();
  // Stops at the first step that fails, so the function is not added when the type could not be.
  return type && py::add_type(module, type.get()) && py::add_function(module, for_url_def);
}

}  // namespace tambrelon::aio
