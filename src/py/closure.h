// Native callables that carry a C++ value: a builtin function over `def`
// whose self is a capsule owning the value. The value is destroyed with the
// function, by whichever attached thread releases it last.
//
//   PyMethodDef def = {"_", (PyCFunction)(void (*)())body, METH_O, nullptr};
//   Ref fn = py::closure<State>(def, constructor arguments...);
//   ... body(PyObject* self, PyObject* arg): py::closure_value<State>(self)
#pragma once

#include <Python.h>

#include <utility>

#include "py/ref.h"

namespace tambrelon::py {

namespace detail {
inline constexpr const char* kClosureName = "tambrelon.closure";
}

template <class T>
T& closure_value(PyObject* self) noexcept {
  return *static_cast<T*>(PyCapsule_GetPointer(self, detail::kClosureName));
}

template <class T, class... A>
Ref closure(PyMethodDef& def, A&&... args) {
  auto* held = new T(std::forward<A>(args)...);
  Ref capsule = Ref::steal(PyCapsule_New(held, detail::kClosureName, [](PyObject* c) {
    delete static_cast<T*>(PyCapsule_GetPointer(c, detail::kClosureName));
  }));
  if (!capsule) {
    delete held;
    return raised;
  }
  return Ref::steal(PyCFunction_New(&def, capsule.get()));
}

}  // namespace tambrelon::py
