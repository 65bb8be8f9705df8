// SerialBase: the Python base class of Serial and aio.Serial.
//
// An instance holds one thing, a shared reference to its port's PortCore,
// set when the object is made and never changed; every mutable value lives
// in the PortCore behind its own locks, so no per-object lock exists and any
// number of threads may use one object at once. Deallocation closes the port
// (attached: a dying object has no caller to hand the interpreter to); an
// operation still holding the PortCore then ends with PortNotOpen.
#pragma once

#include <Python.h>

#include <memory>

#include "core/port.h"
#include "py/args.h"
#include "py/ref.h"

namespace tambrelon::serial {

struct SerialBase {
  std::shared_ptr<PortCore> core;

  // No port name, default settings, nothing opened.
  static SerialBase unopened();
};

// The class, made on first use.
py::Ref serial_base_type();

// The PortCore of an instance of SerialBase or of a subclass.
const std::shared_ptr<PortCore>& core_of(PyObject* self) noexcept;

// The slots that both subclasses share: `__new__` ignores its arguments and
// makes an unopened object of the class called; `__init__` takes the twelve
// settings arguments, converts them all, then stores them and opens the
// port when a name is given.
PyObject* new_slot(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept;
int init_slot(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;
// The flags of both subclasses: callable and subclassable from Python.
inline constexpr unsigned subclass_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_BASETYPE;

// The context-manager entry: opens the port when a name is stored and it is
// not open, through the object's own `open`.
bool enter(PyObject* self);

// The body of both serial_for_url functions, and its entry for a class.
py::Ref for_url(PyObject* cls, PyObject* url, PyObject* args, bool do_not_open, PyObject* kwargs);
extern const py::Signature for_url_signature;
py::Ref for_url_of(py::Ref cls, const py::Args& args);

}  // namespace tambrelon::serial
