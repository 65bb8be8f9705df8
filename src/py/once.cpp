/*
 * Under the mutex, claim picks the one caller that makes the object; each Mine must be followed by
 * settle, or later callers wait forever.
 */
#include "py/once.h"

#include "py/detach.h"

namespace tambrelon::py {

OnceCell::Claim OnceCell::claim() {
  Claim claim = Claim::Filled;
  {
    Detached detached;  // declared first: the lock is gone before re-attaching
    std::unique_lock lock(mutex_);
    if (making_ && maker_ == std::this_thread::get_id()) {
      claim = Claim::Recursed;
    } else {
      // After a failed maker, the first waiter to get the lock claims the cell and the others wait
      // again.
      changed_.wait(lock, [&] { return !making_ || value_.load(std::memory_order_relaxed); });
      if (!value_.load(std::memory_order_relaxed)) {
        making_ = true;
        maker_ = std::this_thread::get_id();
        claim = Claim::Mine;
      }
    }
  }
  if (claim == Claim::Recursed)
    PyErr_SetString(PyExc_RecursionError, "a once-cell's maker asked for its own cell");
  return claim;
}

void OnceCell::settle(PyObject* value) noexcept {
  {
    std::lock_guard lock(mutex_);
    // The cell takes its own reference; the maker's stays with its caller.
    if (value) value_.store(Py_NewRef(value), std::memory_order_release);
    making_ = false;
    maker_ = {};
  }
  changed_.notify_all();
}

}  // namespace tambrelon::py
