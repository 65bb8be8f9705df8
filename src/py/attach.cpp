#include "py/attach.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "py/args.h"
#include "py/detach.h"

namespace tambrelon::py {

namespace {

std::atomic<bool (*)() noexcept> g_lives_for_the_process{nullptr};

enum class Kept : unsigned char { unasked, yes, no };
// Trivially destructible on purpose: a thread-local with a destructor would
// pin the library in memory until every thread that touched it has exited.
thread_local Kept tl_kept = Kept::unasked;

// Set by the exit hook, never cleared.
std::atomic<bool> g_refusing{false};
// Threads between their check and the end of their Ensure. Both atomics are
// sequentially consistent: a thread counts itself in and then looks at the
// door; the hook closes the door and then counts.
std::atomic<int> g_entering{0};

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

// At exit, before finalisation. Whoever is entering needs the GIL to get
// through its Ensure, so the wait lets go of it.
Ref refuse_attaches(PyObject*, const Args&) {
  g_refusing.store(true);
  if (g_entering.load() != 0)
    detached([] {
      while (g_entering.load() != 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    });
  return none();
}

constexpr Signature refuse_attaches_sig{nullptr, "refuse_attaches"};
PyMethodDef refuse_attaches_def = method<refuse_attaches_sig, refuse_attaches>(nullptr);

}  // namespace

void keep_thread_states_on(bool (*lives_for_the_process)() noexcept) noexcept {
  g_lives_for_the_process.store(lives_for_the_process, std::memory_order_release);
}

bool refuse_attaches_at_exit() {
  // Another interpreter's exit is not the process's.
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) return true;
  Ref hook = Ref::steal(PyCFunction_New(&refuse_attaches_def, nullptr));
  Ref atexit = hook ? Ref::steal(PyImport_ImportModule("atexit")) : Ref();
  return atexit && Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
}

bool detail::ensure(PyGILState_STATE& state) noexcept {
  g_entering.fetch_add(1);
  const bool allowed = !g_refusing.load() && Py_IsInitialized() && !Py_IsFinalizing();
  if (allowed) {
    keep_thread_state();
    state = PyGILState_Ensure();
  }
  g_entering.fetch_sub(1);
  return allowed;
}

}  // namespace tambrelon::py
