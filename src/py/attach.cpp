#include "py/attach.h"

#include <atomic>

namespace tambrelon::py {

namespace {

std::atomic<bool (*)() noexcept> g_lives_for_the_process{nullptr};

enum class Kept : unsigned char { unasked, yes, no };
// Trivially destructible on purpose: a thread-local with a destructor would
// pin the library in memory until every thread that touched it has exited.
thread_local Kept tl_kept = Kept::unasked;

// Takes the kept outer level on a thread that lives for the process, once
// (detached, interpreter running).
void keep_thread_state() noexcept {
  if (tl_kept != Kept::unasked) return;
  auto* lives = g_lives_for_the_process.load(std::memory_order_acquire);
  if (!lives) return;  // asked again once the module has said
  if (!lives()) {
    tl_kept = Kept::no;
    return;
  }
  // The outer level: it makes this thread's state and binds it to the
  // thread; detaching at once leaves the state for every later Ensure.
  (void)PyGILState_Ensure();
  (void)PyEval_SaveThread();
  tl_kept = Kept::yes;
}

}  // namespace

void keep_thread_states_on(bool (*lives_for_the_process)() noexcept) noexcept {
  g_lives_for_the_process.store(lives_for_the_process, std::memory_order_release);
}

bool detail::ensure(PyGILState_STATE& state) noexcept {
  if (!Py_IsInitialized() || Py_IsFinalizing()) return false;
  keep_thread_state();
  state = PyGILState_Ensure();
  if (!Py_IsFinalizing()) return true;
  // Made after finalisation gathered the states it parks, so it is this
  // thread's to delete, kept or not: left behind, finalisation would delete
  // it from another thread, whose own binding it would undo.
  PyThreadState_Clear(PyThreadState_Get());
  PyThreadState_DeleteCurrent();
  return false;
}

}  // namespace tambrelon::py
