// The blocking Serial class and tambrelon.serial_for_url.
#pragma once

#include <Python.h>

#include "py/ref.h"

namespace tambrelon::serial {

py::Ref serial_type();

// Adds SerialBase, Serial and serial_for_url to the top module, in that order.
bool add_to_module(PyObject* module);

}  // namespace tambrelon::serial
