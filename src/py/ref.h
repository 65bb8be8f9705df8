// One owned reference to a Python object.
//
// A null Ref is the usual C API failure signal: whoever produced it has set
// the Python error. Moving transfers ownership; copying takes a new
// reference. Nothing outside src/py/ releases references by hand.
#pragma once

#include <Python.h>

#if defined(TAMBRELON_PY_DEBUG) && !defined(Py_REF_DEBUG)
#error "built for a debug interpreter with headers that lack Py_DEBUG"
#endif

#include <utility>

#include "py/result.h"

namespace tambrelon::py {

class Ref {
 public:
  Ref() noexcept = default;
  Ref(std::nullptr_t) noexcept {}
  // The failure of a function that returns a Ref; the error is set.
  Ref(Raised) noexcept {}

  // Takes over a reference the caller owns (a C API "new reference").
  static Ref steal(PyObject* object) noexcept { return Ref(object); }
  // Takes a new reference to a borrowed object.
  static Ref borrow(PyObject* object) noexcept { return Ref(Py_XNewRef(object)); }

  Ref(const Ref& other) noexcept : object_(Py_XNewRef(other.object_)) {}
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~Ref() { Py_XDECREF(object_); }

  PyObject* get() const noexcept { return object_; }
  // Hands the reference to the caller, typically the interpreter.
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  explicit Ref(PyObject* object) noexcept : object_(object) {}

  PyObject* object_ = nullptr;
};

// A new reference to None.
inline Ref none() noexcept { return Ref::borrow(Py_None); }

// A new reference to True or False.
inline Ref boolean(bool value) noexcept { return Ref::steal(PyBool_FromLong(value)); }

}  // namespace tambrelon::py
