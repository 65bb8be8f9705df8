// Attaching a thread that may not be attached: a runtime worker that
// delivers a result, or drops the last share of something holding Python
// references.
//
// Attach succeeds at once on an attached thread; otherwise it takes a thread
// state, unless the interpreter is not initialised or is finalising, when it
// is refused (PyGILState_Ensure would hang or crash then). Whoever is
// refused must not touch Python: its references are leaked, which is all
// that can be done with them while the interpreter goes away.
//
// Finalisation parks every thread whose state it finds as it begins (the
// next attach of such a thread never returns); a state made after that is
// one it does not know of, whose thread would run on a torn-down
// interpreter, and which it may free while the thread still waits to
// attach. So no state that a thread keeps is made where finalisation may
// have begun:
//
// - A thread that lives until the process exits keeps one state for all
//   its attaches (making and freeing one per attach was the largest single
//   cost of a worker's delivery), made by keep_thread_state_here while a
//   thread inside a call of the module's waits for it, so before
//   finalisation can begin (unless that thread is a daemon that the exit
//   does not wait for). At finalisation the interpreter clears the kept
//   states with the others; the threads never touch them again, since
//   every attach is refused from then on.
// - Threads that may exit (helpers, the blocking pool's) take a fresh state
//   per attach, so none leaves a state behind. Finalisation may begin
//   between their check and their Ensure, so the check is made again once
//   attached. Finalisation sets its flag while it alone runs (holding the
//   GIL, or with the world stopped where there is none) and only then
//   gathers the states it parks: a thread that is attached and sees the
//   flag clear holds a state that will be parked; one that sees it set holds
//   one made too late, deletes it at once, having run nothing, and is
//   refused.
//
// Nothing closes before finalisation, so exit hooks get their deliveries
// whatever their order, and no thread waits for another to get through its
// attach, in this process or in a forked child.
#pragma once

#include <Python.h>

#include <utility>

#include "py/ref.h"

namespace tambrelon::py {

// Gives the calling thread, one that lives until the process exits, the
// thread state it keeps. Only where the interpreter surely runs until the
// state is made (a thread that a caller of the module's waits for):
// finalisation then knows the state and parks its thread.
void keep_thread_state_here() noexcept;

namespace detail {
// Checks that attaching is allowed and, if so, takes a thread state (the
// kept one, where the thread has one), checking again once attached.
bool ensure(PyGILState_STATE& state) noexcept;
}  // namespace detail

class [[nodiscard]] Attach {
 public:
  Attach() noexcept {
    if (PyThreadState_GetUnchecked()) {
      ok_ = true;
    } else if (detail::ensure(state_)) {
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
