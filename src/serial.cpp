/*
 * Defines the Python type tambrelon.Serial on top of the type from serial_base_type, adding
 * capability queries, the closed property, with-block support and iteration. The method, property
 * and slot tables feed one spec, which serial_type turns into a type on first use. add_to_module
 * publishes the base, then Serial, then serial_for_url, which passes that same Serial type to
 * for_url_of.
 */
#include "serial.h"

#include "py/args.h"
#include "py/detach.h"
#include "py/extract.h"
#include "py/module.h"
#include "py/once.h"
#include "py/property.h"
#include "py/type.h"
#include "serial_base.h"

namespace tambrelon::serial {

using py::Ref;

namespace {

constexpr py::Signature readable_sig{"Serial", "readable"};
constexpr py::Signature writable_sig{"Serial", "writable"};
constexpr py::Signature seekable_sig{"Serial", "seekable"};
constexpr py::Signature enter_sig{"Serial", "__enter__"};
constexpr py::Signature exit_sig{"Serial", "__exit__", {}, py::varargs};

// One handler serves both readable and writable, whatever the port's state.
Ref yes(PyObject*, const py::Args&) { return py::boolean(true); }
Ref seekable(PyObject*, const py::Args&) { return py::boolean(false); }

// The core is asked at each read, so no separate flag can go stale.
Ref get_closed(PyObject* self) {
  PortCore& core = *core_of(self);
  return py::boolean(!py::detached([&] { return core.is_open(); }));
}

Ref enter(PyObject* self, const py::Args&) {
  // Qualified, because the bare name would find this wrapper instead.
  if (!serial::enter(self)) return py::raised;
  return Ref::borrow(self);
}

// Never suppresses the exception of the with body.
Ref exit(PyObject* self, const py::Args&) {
  // Looked up by name, so a subclass's own close runs; if it raises, that exception leaves the
  // with block.
  Ref closed = Ref::steal(PyObject_CallMethod(self, "close", nullptr));
  if (!closed) return py::raised;
  return py::none();
}

// tp_iter has to return a new reference; no tp_iternext is set here, so stepping relies on the
// base type.
PyObject* iter(PyObject* self) noexcept { return Py_NewRef(self); }

PyMethodDef methods[] = {
    py::method<readable_sig, yes>(TAMBRELON_SIGNATURE("readable", "($self)")),
    py::method<writable_sig, yes>(TAMBRELON_SIGNATURE("writable", "($self)")),
    py::method<seekable_sig, seekable>(TAMBRELON_SIGNATURE("seekable", "($self)")),
    py::method<enter_sig, enter>(TAMBRELON_SIGNATURE("__enter__", "($self)")),
    py::method<exit_sig, exit>(TAMBRELON_SIGNATURE("__exit__", "($self, *_args)")),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef properties[] = {
    py::property<get_closed>("closed"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(new_slot)},
    {Py_tp_init, reinterpret_cast<void*>(init_slot)},
    {Py_tp_iter, reinterpret_cast<void*>(iter)},
    {Py_tp_methods, methods},
    {Py_tp_getset, properties},
    {Py_tp_doc, const_cast<char*>("Serial(*_args, **_kwargs)\n--\n\nSerial port with the blocking API.")},
    {0, nullptr},
};

PyType_Spec spec = py::spec<SerialBase>("tambrelon.Serial", subclass_flags, slots);

Ref serial_for_url(PyObject*, const py::Args& args) { return for_url_of(serial_type(), args); }

PyMethodDef for_url_def = py::method<for_url_signature, serial_for_url>(
    TAMBRELON_SIGNATURE("serial_for_url", "(url, *args, do_not_open=False, **kwargs)")
    "Returns a `Serial` for `url`, which is a device name or `loop://`.");

}  // namespace

Ref serial_type() {
  static py::OnceCell cell;
  return cell.get_or_init([]() -> Ref {
    Ref base = serial_base_type();
    return base ? py::make_type(spec, base.get()) : Ref();
  });
}

bool add_to_module(PyObject* module) {
  // Stops at the first failure; nothing here takes back what was added before it.
  Ref base = serial_base_type();
  if (!base || !py::add_type(module, base.get())) return false;
  Ref serial = serial_type();
  return serial && py::add_type(module, serial.get()) && py::add_function(module, for_url_def);
}

}  // namespace tambrelon::serial
