// Conversions at the boundary between Python and the port code, shared by
// every callable: the text of an object for messages, data arguments as
// bytes, and the baud-rate and byte-size arguments.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <vector>

#include "py/result.h"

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
