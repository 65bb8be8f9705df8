// Attaching a thread that may not be attached: a runtime worker that
// delivers a result, or drops the last share of something holding Python
// references.
//
// Attach succeeds at once on an attached thread; otherwise it takes a thread
// state, unless the interpreter is not initialised or is finalising, when it
// is refused (PyGILState_Ensure would hang or crash then). Whoever is
// refused must not touch Python: its references are leaked, which is all
// that can be done with them while the interpreter goes away.
#pragma once

#include <Python.h>

#include <utility>

#include "py/ref.h"

namespace tambrelon::py {

class [[nodiscard]] Attach {
 public:
  Attach() noexcept {
    if (PyThreadState_GetUnchecked()) {
      ok_ = true;
    } else if (Py_IsInitialized() && !Py_IsFinalizing()) {
      state_ = PyGILState_Ensure();
      ensured_ = ok_ = true;
    }
  }
  ~Attach() {
    if (ensured_) PyGILState_Release(state_);
  }
  Attach(const Attach&) = delete;
  Attach& operator=(const Attach&) = delete;

  explicit operator bool() const noexcept { return ok_; }

 private:
  PyGILState_STATE state_{};
  bool ensured_ = false;
  bool ok_ = false;
};

// Gives up a reference without releasing it.
inline void leak(Ref&& ref) noexcept { (void)ref.release(); }

// One strong reference that any thread may drop: the release attaches
// first, and leaks once the interpreter is finalising.
class AnywhereRef {
 public:
  explicit AnywhereRef(Ref ref) noexcept : object_(ref.release()) {}
  AnywhereRef(const AnywhereRef&) = delete;
  AnywhereRef& operator=(const AnywhereRef&) = delete;
  ~AnywhereRef() {
    if (!object_) return;
    Attach attached;
    if (attached) Py_DECREF(object_);
  }

  // A new reference (attached only).
  Ref get() const noexcept { return Ref::borrow(object_); }
  PyObject* borrow() const noexcept { return object_; }

 private:
  PyObject* object_;
};

}  // namespace tambrelon::py
