#include "py/attach.h"

namespace tambrelon::py {

void keep_thread_state_here() noexcept {
  if (!Py_IsInitialized() || Py_IsFinalizing()) return;
  // Bound to this thread and to its PyGILState_Ensure, with one level that
  // is never released: every later Ensure/Release pair re-attaches it and
  // none deletes it.
  (void)PyThreadState_New(PyInterpreterState_Main());
}

bool detail::ensure(PyGILState_STATE& state) noexcept {
  if (!Py_IsInitialized() || Py_IsFinalizing()) return false;
  state = PyGILState_Ensure();
  if (!Py_IsFinalizing()) return true;
  // Made after finalisation gathered the states it parks, so it is this
  // thread's to delete: left behind, finalisation would delete it from
  // another thread, whose own binding it would undo.
  PyThreadState_Clear(PyThreadState_Get());
  PyThreadState_DeleteCurrent();
  return false;
}

}  // namespace tambrelon::py
