/*
 * Passes the in_waiting object unconverted to self.read; an exception from either one goes to the
 * caller.
 */
#include "module/serial/serial_io.h"

namespace tambrelon::serial::io {

using py::Ref;

Ref read_all(PyObject* self, const py::Args&) {
  Ref waiting = Ref::steal(PyObject_GetAttrString(self, "in_waiting"));
  if (!waiting) return py::raised;
  return Ref::steal(PyObject_CallMethod(self, "read", "O", waiting.get()));
}

}  // namespace tambrelon::serial::io
