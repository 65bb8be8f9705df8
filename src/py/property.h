// Properties of native classes.
//
//   Ref get_baudrate(PyObject* self);
//   bool set_baudrate(PyObject* self, PyObject* value);   // false: raised
//   PyGetSetDef getset[] = {
//       py::property<get_baudrate, set_baudrate>("baudrate"),
//       py::property<get_cts>("cts"),
//       {}};
//
// A setter gets the value, never a deletion: deleting raises AttributeError
// "property has no deleter". Setters convert with `py::convert_named("value",
// ...)` so that a refused value names the argument.
#pragma once

#include <Python.h>

#include "py/raise.h"
#include "py/ref.h"

namespace tambrelon::py {

using Getter = Ref (*)(PyObject* self);
using Setter = bool (*)(PyObject* self, PyObject* value);

template <Getter G>
PyObject* getter_slot(PyObject* self, void*) noexcept {
  return guarded([&]() -> PyObject* { return G(self).release(); });
}

template <Setter S>
int setter_slot(PyObject* self, PyObject* value, void*) noexcept {
  return guarded([&]() -> int {
    if (!value) return raise(PyExc_AttributeError, "property has no deleter"), -1;
    return S(self, value) ? 0 : -1;
  });
}

template <Getter G>
constexpr PyGetSetDef property(const char* name) {
  return {name, &getter_slot<G>, nullptr, nullptr, nullptr};
}

template <Getter G, Setter S>
constexpr PyGetSetDef property(const char* name) {
  return {name, &getter_slot<G>, &setter_slot<S>, nullptr, nullptr};
}

}  // namespace tambrelon::py
