// The module's exception classes, made once per process on first use, so
// that their identity survives re-imports of the module.
#pragma once

#include "py/ref.h"

namespace tambrelon {

py::Ref serial_exception();          // tambrelon.SerialException(OSError)
py::Ref serial_timeout_exception();  // tambrelon.SerialTimeoutException(SerialException)
py::Ref port_not_open_error();       // tambrelon.PortNotOpenError(SerialException)

}  // namespace tambrelon
