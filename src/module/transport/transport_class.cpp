// SerialTransport: a Python subclass of asyncio.Transport, built once at run
// time (a native class cannot derive from a Python one), whose methods
// forward by name to the instance's _TransportCore; and the aio module's
// __getattr__ that hands the class out.
#include <string>
#include <utility>

#include "module/transport/transport.h"
#include "py/args.h"
#include "py/closure.h"
#include "py/extract.h"
#include "py/module.h"
#include "py/once.h"
#include "py/raise.h"

namespace tambrelon::transport {

using py::Args;

namespace {

// Builds a Python class whose instances keep their core object in the `_core` slot and hold no
// behaviour of their own. Each method or property is a native closure over one name: on use it
// fetches `_core`, looks the name up there and calls or returns what it finds. build_class
// assembles the namespace and calls `type`; serial_transport_class keeps the result in a cell, and
// the module's `__getattr__` hands it out on request.
constexpr py::Param self_param[] = {{"self", py::positional_only, py::required}};

// An instance whose `_core` slot was not filled raises AttributeError here, before the name is
// looked up.
Ref core_attribute(PyObject* self, PyObject* name) {
  Ref core = Ref::steal(PyObject_GetAttrString(self, "_core"));
  return core ? Ref::steal(PyObject_GetAttr(core.get(), name)) : Ref();
}

struct Name {
  Ref text;
};

// For `transport.write(b"x")` the closure holds "write" and args[0] is the transport, so the
// core's `write` is called with `(b"x",)`. Argument checking is left to the core's method.
Ref run_forwarder(PyObject* fn, const Args& args) {
  Ref method = core_attribute(args[0], py::closure_value<Name>(fn).text.get());
  if (!method) return py::raised;
  return Ref::steal(PyObject_Call(method.get(), args.rest(), args.rest_keywords()));
}

Ref run_getter(PyObject* fn, const Args& args) { return core_attribute(args[0], py::closure_value<Name>(fn).text.get()); }

constexpr py::Signature forwarder_sig{nullptr, "forwarder", self_param, py::varargs | py::varkw};
// A Python function object keeps a pointer to its definition, so the definition needs static
// storage. All forwarders share this one and differ only in the Name they carry.
PyMethodDef forwarder_def = py::method<forwarder_sig, run_forwarder>(nullptr);
constexpr py::Signature getter_sig{nullptr, "getter", self_param};
PyMethodDef getter_def = py::method<getter_sig, run_getter>(nullptr);

Ref named(PyMethodDef& def, const char* name) {
  Ref text = Ref::steal(PyUnicode_InternFromString(name));
  return text ? py::closure<Name>(def, Name{std::move(text)}) : Ref();
}

// Each entry must exist on the core under the same name; a missing one shows up only as an
// AttributeError when called. `__repr__` is found there through the core's repr slot.
constexpr const char* forwarded[] = {
    "get_extra_info", "is_closing", "is_reading", "close", "abort", "write", "writelines",
    "can_write_eof", "write_eof", "pause_reading", "resume_reading", "set_write_buffer_limits",
    "get_write_buffer_limits", "get_write_buffer_size", "flush", "get_protocol", "set_protocol", "__repr__",
};

// A null value counts as failure, so callers can pass the result of a creating call unchecked. The
// dict takes its own reference.
bool set(PyObject* dict, const char* key, Ref value) {
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

Ref build_class() {
  Ref partialmethod = py::import_attribute("functools", "partialmethod");
  Ref property = partialmethod ? py::import_attribute("builtins", "property") : Ref();
  if (!property) return py::raised;
  Ref ns = Ref::steal(PyDict_New());
  if (!ns) return py::raised;
  // Listing `__weakref__` keeps instances weakly referenceable, which the core's transport_ref
  // needs.
  bool filled = set(ns.get(), "__module__", Ref::steal(PyUnicode_FromString("tambrelon.aio"))) &&
                set(ns.get(), "__qualname__", Ref::steal(PyUnicode_FromString("SerialTransport"))) &&
                set(ns.get(), "__doc__", Ref::steal(PyUnicode_FromString("An asyncio transport over a serial port."))) &&
                set(ns.get(), "__slots__", Ref::steal(Py_BuildValue("(ss)", "_core", "__weakref__")));
  if (!filled) return py::raised;
  for (const char* name : forwarded) {
    Ref fn = named(forwarder_def, name);
    // A built-in function does not bind `self` when found on a class; partialmethod adds the
    // binding that passes the instance first.
    if (!fn || !set(ns.get(), name, Ref::steal(PyObject_CallOneArg(partialmethod.get(), fn.get())))) return py::raised;
  }
  for (const char* name : {"loop", "serial"}) {
    Ref fn = named(getter_def, name);
    if (!fn || !set(ns.get(), name, Ref::steal(PyObject_CallOneArg(property.get(), fn.get())))) return py::raised;
  }
  Ref transport = py::import_attribute("asyncio", "Transport");
  Ref type = transport ? py::import_attribute("builtins", "type") : Ref();
  if (!type) return py::raised;
  // Same as `type("SerialTransport", (Transport,), ns)`.
  Ref cls = Ref::steal(PyObject_CallFunction(type.get(), "s(O)O", "SerialTransport", transport.get(), ns.get()));
  if (!cls) return py::raised;
  if (!PyType_Check(cls.get())) return py::raise_not_instance(cls.get(), "type");
  return cls;
}

Ref module_getattr(PyObject*, const Args& args) {
  auto name = args.convert(0, py::to_string);
  if (!name) return py::raised;
  if (*name == "SerialTransport") return serial_transport_class();
  // Must be AttributeError, since hasattr and `from ... import` rely on it to recognise a missing
  // name.
  return py::raise(PyExc_AttributeError, "module 'tambrelon.aio' has no attribute '" + *name + "'");
}

constexpr py::Param getattr_params[] = {{"name", py::required}};
constexpr py::Signature getattr_sig{nullptr, "__getattr__", getattr_params};
PyMethodDef getattr_def = py::method<getattr_sig, module_getattr>(
    TAMBRELON_SIGNATURE("__getattr__", "(name)") "Gives `tambrelon.aio.SerialTransport` on first access.");

}  // namespace

Ref serial_transport_class() {
  static py::OnceCell cell;
  return cell.get_or_init(build_class);
}

bool add_getattr(PyObject* module) {
  if (!py::add_function(module, getattr_def)) return false;
  Ref all = py::all_of(module);
  if (!all) return false;
  // list.remove raises ValueError for an absent item, so this depends on add_function having
  // listed the name. A star import then reaches SerialTransport through `__getattr__`.
  Ref removed = Ref::steal(PyObject_CallMethod(all.get(), "remove", "s", "__getattr__"));
  Ref listed = removed ? Ref::steal(PyUnicode_FromString("SerialTransport")) : Ref();
  return listed && PyList_Append(all.get(), listed.get()) == 0;
}

}  // namespace tambrelon::transport
