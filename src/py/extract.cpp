/*
 * Numbers, truth values and strings go through the C API, whose failure signals become the
 * `raised` marker with the Python error left pending. Where a failure value is also a legal
 * result, such as -1, the error indicator decides. The class checks share raise_not_instance for
 * their message.
 */
#include "py/extract.h"

namespace tambrelon::py {

PyResult<std::int64_t> to_i64(PyObject* object) {
  std::int64_t value = 0;
  if (PyLong_AsInt64(object, &value) < 0) return raised;
  return value;
}

PyResult<std::uint64_t> to_u64(PyObject* object) {
  // Not PyLong_AsUInt64: it reports a negative int as ValueError, where an
  // unsigned conversion is expected to overflow.
  Ref index = Ref::steal(PyNumber_Index(object));
  if (!index) return raised;
  unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // All bits set is also 2**64 - 1, a valid input, so the value alone does not prove failure.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return raised;
  return std::uint64_t(value);
}

Raised raise_out_of_range() {
  return raise(PyExc_OverflowError, "out of range integral type conversion attempted");
}

PyResult<std::int64_t> to_int_within(PyObject* object, std::int64_t min, std::int64_t max) {
  Ref index = Ref::steal(PyNumber_Index(object));
  if (!index) return raised;
  // Told, not raised: past 64 bits the interpreter's own OverflowError would
  // have another text.
  int overflow = 0;
  long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (value == -1 && PyErr_Occurred()) return raised;
  // For 2**70 the call gives -1 with `overflow` at 1 and no error set. Without the overflow test,
  // a range of -128 to 127 would accept that -1. A plain 200 fails on `max` instead.
  if (overflow != 0 || value < min || value > max) return raise_out_of_range();
  return std::int64_t(value);
}

PyResult<double> to_double(PyObject* object) {
  double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) return raised;
  return value;
}

PyResult<bool> truth(PyObject* object) {
  int value = PyObject_IsTrue(object);
  if (value < 0) return raised;
  return value != 0;
}

PyResult<bool> to_bool(PyObject* object) {
  // The ints 0 and 1 are refused too. bool has no subclasses, so identity with Py_True settles the
  // rest.
  if (!PyBool_Check(object)) return raise_not_instance(object, "bool");
  return object == Py_True;
}

PyResult<std::string> to_string(PyObject* object) {
  if (!PyUnicode_Check(object)) return raise_not_instance(object, "str");
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (!data) return raised;
  // The buffer belongs to the str object, hence the copy. Passing the size keeps embedded null
  // characters.
  return std::string(data, std::size_t(size));
}

Raised raise_not_instance(PyObject* object, std::string_view expected) {
  std::string target(expected);
  if (object == Py_None) return raise(PyExc_TypeError, "'None' is not an instance of '" + target + "'");
  return raise(PyExc_TypeError,
               "'" + type_qualname(object) + "' object is not an instance of '" + target + "'");
}

PyResult<PyObject*> instance_of(PyObject* object, PyTypeObject* type, std::string_view name) {
  int is = PyObject_TypeCheck(object, type);
  if (!is) return raise_not_instance(object, name);
  return object;
}

}  // namespace tambrelon::py
