// Conversions at the boundary between Python and the port code, shared by
// every callable: port errors as exceptions, the text of an object for
// messages, data arguments as bytes, timeouts, and the baud-rate and
// byte-size arguments.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "py/ref.h"
#include "py/result.h"
#include "core/settings.h"

namespace tambrelon {

// The exception instance that stands for `error` (null if making it raised).
py::Ref to_exception(SerialError error);
// Raises `error` as that exception.
py::Raised raise(SerialError error);

// A timeout value (never None; callers turn None into "no timeout" first):
// an int that fits 64 bits stays an int, anything else that converts to
// float is a float. Signs are not checked here.
py::PyResult<Seconds> seconds_from_python(PyObject* object);
// An int, a float, or None for no timeout.
py::Ref seconds_to_python(const std::optional<Seconds>& seconds);

}  // namespace tambrelon

namespace tambrelon::serial {

// repr(object), or "<unprintable>" when repr raises; never fails.
std::string describe(PyObject* object);

// bytes, str (as UTF-8) or any object with the buffer protocol, copied.
py::PyResult<std::vector<std::uint8_t>> to_bytes(PyObject* object);

struct Baudrate {
  std::uint32_t value;
  // int(object), which must lie in 0 to 4294967295.
  static py::PyResult<Baudrate> extract(PyObject* object);
};

struct Bytesize {
  std::uint8_t value;
  // A number (not a string) that is integral and one of 5, 6, 7, 8.
  static py::PyResult<Bytesize> extract(PyObject* object);
};

}  // namespace tambrelon::serial
