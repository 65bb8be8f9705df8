// Conversions of Python objects to C++ values, with the interpreter's own
// errors where it has them and ours where it does not. Each returns the
// value or raises; none leaves an error pending on success.
#pragma once

#include <Python.h>

#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "py/raise.h"
#include "py/ref.h"
#include "py/result.h"

namespace tambrelon::py {

// int or __index__; the interpreter's TypeError and OverflowError.
PyResult<std::int64_t> to_i64(PyObject* object);
PyResult<std::uint64_t> to_u64(PyObject* object);

// The error of an int that a narrower native integer cannot hold.
Raised raise_out_of_range();

// An int or __index__ from `min` to `max`: the interpreter's TypeError for
// anything else, and our OverflowError for any int outside, however large.
PyResult<std::int64_t> to_int_within(PyObject* object, std::int64_t min, std::int64_t max);

// A narrower integer, by to_int_within its range.
template <std::integral T>
  requires(sizeof(T) < sizeof(std::int64_t) && !std::same_as<T, bool>)
PyResult<T> to_int(PyObject* object) {
  PyResult<std::int64_t> value = to_int_within(object, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
  if (!value) return raised;
  return T(*value);
}

// The interpreter's float conversion (__float__, else __index__).
PyResult<double> to_double(PyObject* object);

// The truth value, as `if object:` takes it.
PyResult<bool> truth(PyObject* object);

// Exactly True or False; anything else is the wrong-class TypeError.
PyResult<bool> to_bool(PyObject* object);

// A str (or subclass) as UTF-8; anything else is the wrong-class TypeError.
PyResult<std::string> to_string(PyObject* object);

// The TypeError for an object that is not of the native class `expected`
// (several candidates written as "A | B"), or for None in its place.
Raised raise_not_instance(PyObject* object, std::string_view expected);

// `object` itself if it is an instance of `type`, else the wrong-class
// TypeError naming `name`.
PyResult<PyObject*> instance_of(PyObject* object, PyTypeObject* type, std::string_view name);

}  // namespace tambrelon::py
