// What Serial and aio.Serial add alike on top of the seven operations.
#pragma once

#include <Python.h>

#include "py/args.h"
#include "py/ref.h"

namespace tambrelon::serial::io {

// self.read(self.in_waiting), looked up on the object so that a subclass's
// overrides apply.
py::Ref read_all(PyObject* self, const py::Args& args);
inline constexpr py::Signature read_all_sig{"Serial", "read_all"};

}  // namespace tambrelon::serial::io
