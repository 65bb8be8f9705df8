// Releasing the thread state for a scope.
//
// While detached, the thread must not touch any Python object; another
// thread may stop the world or finalise meanwhile. The destructor
// re-attaches on every way out of the scope, exceptions included, so code
// after the scope always runs attached.
#pragma once

#include <Python.h>

namespace tambrelon::py {

class Detached {
 public:
  Detached() noexcept : state_(PyEval_SaveThread()) {}
  ~Detached() { PyEval_RestoreThread(state_); }
  Detached(const Detached&) = delete;
  Detached& operator=(const Detached&) = delete;

 private:
  PyThreadState* state_;
};

// Runs `f` detached and returns what it returns.
template <class F>
decltype(auto) detached(F&& f) {
  Detached scope;
  return f();
}

}  // namespace tambrelon::py
