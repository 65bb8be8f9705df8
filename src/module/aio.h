// aio.Serial, whose I/O methods return futures, and aio.serial_for_url.
#pragma once

#include <Python.h>

#include "py/ref.h"

namespace tambrelon::aio {

py::Ref serial_type();

// Adds Serial, then serial_for_url, to the aio submodule.
bool add_serial(PyObject* module);

}  // namespace tambrelon::aio
