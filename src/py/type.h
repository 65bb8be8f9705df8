// Heap types made from specs, and C++ values living inside Python objects.
//
// A native class is declared as a PyType_Spec whose basicsize is
// sizeof(py::Object<T>), with `py::dealloc<T>` as its tp_dealloc, and made
// once per process through a OnceCell:
//
//   PyType_Slot future_slots[] = {{Py_tp_dealloc, (void*)py::dealloc<OpFuture>}, ..., {0, nullptr}};
//   PyType_Spec future_spec = py::type_spec<OpFuture>("tambrelon.aio.Future", py::sealed, future_slots);
//   Ref future_type() { static py::OnceCell cell; return cell.get_or_init([] { return py::make_type(future_spec); }); }
//
// and an instance is made by `py::create<T>(type, args...)`, which
// constructs the T in place.
//
// The flag sets say what Python may do with the class: `sealed` neither
// instantiates nor subclasses it; `base` may be subclassed but not called;
// add Py_TPFLAGS_HAVE_GC (with traverse and clear) where the T holds Python
// references. No set adds an instance dictionary or weak references.
#pragma once

#include <Python.h>

#include <new>
#include <type_traits>
#include <utility>

#include "py/ref.h"

namespace tambrelon::py {

inline constexpr unsigned sealed =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;
inline constexpr unsigned base = sealed | Py_TPFLAGS_BASETYPE;
// Instances made by calling the class (its tp_new), not subclassable.
inline constexpr unsigned instantiable = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;

template <class T>
struct Object {
  PyObject_HEAD
  T value;
};

template <class T>
T& native(PyObject* object) noexcept {
  return reinterpret_cast<Object<T>*>(object)->value;
}

template <class T>
constexpr PyType_Spec type_spec(const char* name, unsigned flags, PyType_Slot* slots) {
  return {name, int(sizeof(Object<T>)), 0, flags, slots};
}

// Destroys the T and frees the object; the instance's share of its heap
// type goes with it.
template <class T>
void dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  if (PyType_HasFeature(type, Py_TPFLAGS_HAVE_GC)) PyObject_GC_UnTrack(self);
  native<T>(self).~T();
  type->tp_free(self);
  Py_DECREF(type);
}

// A new instance of `type` (which must be laid out as Object<T>).
template <class T, class... A>
Ref create(PyTypeObject* type, A&&... args) {
  PyObject* object = type->tp_alloc(type, 0);
  if (!object) return raised;
  try {
    new (&native<T>(object)) T(std::forward<A>(args)...);
  } catch (...) {
    type->tp_free(object);  // no T to destroy: skip dealloc
    Py_DECREF(type);
    throw;
  }
  return Ref::steal(object);
}

// The class of `type_def`, with `bases` (a type or a tuple; null for object).
Ref make_type(PyType_Spec& type_def, PyObject* bases = nullptr);

}  // namespace tambrelon::py
