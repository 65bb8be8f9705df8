/*
 * Converts between Python objects and the library's C++ values, and turns a SerialError into a
 * Python exception. to_exception() only makes the exception object; raise() also sets it. The
 * extractors report a refused value by two routes: not_valid() for one that did not convert,
 * showing its repr, and invalid_value() for one that converted but is out of range, showing the
 * number.
 */
#include "module/convert.h"

#include <cmath>
#include <limits>
#include <string_view>

#include "module/exceptions.h"
#include "py/raise.h"
#include "py/ref.h"

namespace tambrelon {

using py::Ref;

Ref to_exception(SerialError error) {
  using Kind = SerialError::Kind;
  // Handled before any text is built: asyncio recognises a cancellation by its own class, and it
  // carries no message here.
  if (error.kind() == Kind::Cancelled) {
    Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
    Ref cancelled = asyncio ? Ref::steal(PyObject_GetAttrString(asyncio.get(), "CancelledError")) : Ref();
    return cancelled ? Ref::steal(PyObject_CallNoArgs(cancelled.get())) : Ref();
  }
  std::string text = error.display();
  Ref message = Ref::steal(PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size())));
  if (!message) return py::raised;
  Ref type;
  switch (error.kind()) {
    case Kind::Timeout: type = serial_timeout_exception(); break;
    case Kind::PortNotOpen: type = port_not_open_error(); break;
    case Kind::InvalidValue: type = Ref::borrow(PyExc_ValueError); break;
    // Every other kind ends here, Io included.
    default: type = serial_exception(); break;
  }
  if (!type) return py::raised;
  if (error.kind() == Kind::Io && error.os_errno()) {
    // Two arguments, so that OSError fills errno and strerror.
    return Ref::steal(PyObject_CallFunction(type.get(), "iO", int(*error.os_errno()), message.get()));
  }
  return Ref::steal(PyObject_CallOneArg(type.get(), message.get()));
}

py::Raised raise(SerialError error) {
  Ref exception = to_exception(std::move(error));
  // An empty Ref means that making the exception failed, and the error from that attempt is left
  // to propagate.
  if (exception) py::raise_object(exception.get());
  return py::raised;
}

py::PyResult<Seconds> seconds_from_python(PyObject* object) {
  // bool is a subclass of int, so True becomes the whole number 1.
  if (PyLong_Check(object)) {
    std::int64_t value = 0;
    if (PyLong_AsInt64(object, &value) == 0) return Seconds{value};
    PyErr_Clear();  // too big for 64 bits: it becomes the nearest float
  }
  double value = PyFloat_AsDouble(object);
  // -1.0 is both a possible value and the error mark, so PyErr_Occurred decides. A real -1.0
  // passes through, as the sign is not checked here. An int too large even for a double, such as
  // 10**400, fails here.
  if (value == -1.0 && PyErr_Occurred()) {
    // Cleared first because describe() runs the object's repr, which must not start with an
    // exception set.
    PyErr_Clear();
    return py::raise(PyExc_ValueError, "Not a valid timeout: " + serial::describe(object));
  }
  return Seconds{value};
}

Ref seconds_to_python(const std::optional<Seconds>& seconds) {
  if (!seconds) return py::none();
  if (seconds->is_int()) return Ref::steal(PyLong_FromLongLong(seconds->as_int()));
  return Ref::steal(PyFloat_FromDouble(seconds->as_double()));
}

}  // namespace tambrelon

namespace tambrelon::serial {

// Leaves no exception behind: a repr that raises, or one that cannot be encoded as UTF-8, gives
// the fixed text. The characters belong to the repr object, so they are copied before it is
// released.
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

// A value that converted but is not acceptable, reported as the port code
// reports its own invalid values.
py::Raised invalid_value(std::string message) {
  return tambrelon::raise(SerialError::invalid_value(std::move(message)));
}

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
  // A str is sent as its UTF-8 bytes; one holding a lone surrogate cannot be encoded, and that
  // error is passed on.
  if (PyUnicode_Check(object)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    if (!data) return py::raised;
    return copy(data, size);
  }
  // Going through a memoryview admits only objects with a buffer. Given directly to the bytearray
  // call, an int such as 5 would become five zero bytes, and a list of ints would be accepted too.
  Ref view = Ref::steal(PyMemoryView_FromObject(object));
  if (!view) {
    // Only the TypeError for an object without a buffer is reworded; other errors are kept as they
    // are.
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
  // The same as int(object) in Python, so "9600" and 9600.7 both give 9600.
  Ref number = Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyLong_Type), object));
  std::int64_t value = 0;
  if (!number || PyLong_AsInt64(number.get(), &value) < 0) {
    // An int beyond 64 bits also comes here and is shown by its repr; -1 or 2**32 gets the range
    // message below instead.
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
  // The largest int64_t has no exact double, so the test is against 2^63 itself. Casting a double
  // outside the range is undefined, hence both checks; -2^63 fits and is cast.
  constexpr double limit = 9223372036854775808.0;  // 2^63
  if (value >= limit) return std::numeric_limits<std::int64_t>::max();
  if (value < -limit) return std::numeric_limits<std::int64_t>::min();
  return std::int64_t(value);
}

}  // namespace

py::PyResult<Bytesize> Bytesize::extract(PyObject* object) {
  // Does not parse text: 8.0 is accepted, the string "8" is not.
  double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return not_valid("byte size", object);
  }
  std::int64_t whole = saturating_i64(value);
  // Catches fractions, as 7.5 leaves 0.5. It also catches NaN, whose difference is NaN and so
  // unequal to zero, and infinity, which stays infinite after the saturated value is subtracted.
  // 9.0 passes and fails the range check below.
  if (value - double(whole) != 0.0) return not_valid("byte size", object);
  if (whole < 5 || whole > 8) return invalid_value("Not a valid byte size: " + std::to_string(whole));
  return Bytesize{std::uint8_t(whole)};
}

}  // namespace tambrelon::serial
