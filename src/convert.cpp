#include "convert.h"

#include <cmath>
#include <limits>
#include <string_view>

#include "py/raise.h"
#include "py/ref.h"

namespace tambrelon::serial {

using py::Ref;

std::string describe(PyObject* object) {
  Ref repr = Ref::steal(PyObject_Repr(object));
  Py_ssize_t size = 0;
  const char* text = repr ? PyUnicode_AsUTF8AndSize(repr.get(), &size) : nullptr;
  if (!text) {
    PyErr_Clear();
    return "<unprintable>";
  }
  return std::string(text, std::size_t(size));
}

namespace {

std::vector<std::uint8_t> copy(const char* data, Py_ssize_t size) {
  auto* begin = reinterpret_cast<const std::uint8_t*>(data);
  return std::vector<std::uint8_t>(begin, begin + size);
}

// A value that converted but is not acceptable: ValueError, as the port
// code reports its own invalid values.
py::Raised invalid_value(const std::string& message) { return py::raise(PyExc_ValueError, message); }

// A value that did not convert at all.
py::Raised not_valid(std::string_view what, PyObject* object) {
  return py::raise(PyExc_ValueError, "Not a valid " + std::string(what) + ": " + describe(object));
}

}  // namespace

py::PyResult<std::vector<std::uint8_t>> to_bytes(PyObject* object) {
  if (PyBytes_Check(object)) {
    // Immutable, so no other thread can change it under the copy.
    return copy(PyBytes_AS_STRING(object), PyBytes_GET_SIZE(object));
  }
  if (PyUnicode_Check(object)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    if (!data) return py::raised;
    return copy(data, size);
  }
  Ref view = Ref::steal(PyMemoryView_FromObject(object));
  if (!view) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return py::raised;
    PyErr_Clear();
    return py::raise(PyExc_TypeError,
                     "a bytes-like object or str is required, not '" + py::type_name(object) + "'");
  }
  // The bytearray is ours alone, so its contents are stable while copied.
  Ref array = Ref::steal(PyByteArray_FromObject(view.get()));
  if (!array) return py::raised;
  return copy(PyByteArray_AS_STRING(array.get()), PyByteArray_GET_SIZE(array.get()));
}

py::PyResult<Baudrate> Baudrate::extract(PyObject* object) {
  Ref number = Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyLong_Type), object));
  std::int64_t value = 0;
  if (!number || PyLong_AsInt64(number.get(), &value) < 0) {
    PyErr_Clear();
    return not_valid("baudrate", object);
  }
  if (value < 0 || value > std::int64_t(std::numeric_limits<std::uint32_t>::max()))
    return invalid_value("Not a valid baudrate: " + std::to_string(value));
  return Baudrate{std::uint32_t(value)};
}

namespace {

// Truncates towards zero, saturating at the ends of the range; NaN gives 0.
std::int64_t saturating_i64(double value) {
  if (std::isnan(value)) return 0;
  constexpr double limit = 9223372036854775808.0;  // 2^63
  if (value >= limit) return std::numeric_limits<std::int64_t>::max();
  if (value < -limit) return std::numeric_limits<std::int64_t>::min();
  return std::int64_t(value);
}

}  // namespace

py::PyResult<Bytesize> Bytesize::extract(PyObject* object) {
  double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return not_valid("byte size", object);
  }
  std::int64_t whole = saturating_i64(value);
  if (value - double(whole) != 0.0) return not_valid("byte size", object);
  if (whole < 5 || whole > 8) return invalid_value("Not a valid byte size: " + std::to_string(whole));
  return Bytesize{std::uint8_t(whole)};
}

}  // namespace tambrelon::serial
