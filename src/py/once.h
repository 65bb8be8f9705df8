// A process-wide cell that is filled once with a Python object.
//
// The first caller runs the maker, attached; callers that arrive meanwhile
// wait detached, so the maker may itself block, import or allocate while
// others queue without holding anything the interpreter needs. When the maker
// fails, nothing is stored and the next caller (a waiter included) tries
// again. The stored object is never released: it lives as long as the
// process, shared by every module object the interpreter makes.
//
// A maker that asks its own cell again, on the same thread, gets a
// RecursionError instead of a deadlock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "py/ref.h"

namespace tambrelon::py {

class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // The stored object, or null (and no error) while the cell is empty.
  Ref get() const noexcept { return Ref::borrow(value_.load(std::memory_order_acquire)); }

  // The stored object, made by `make` (returning a Ref) if the cell is empty.
  template <class Make>
  Ref get_or_init(Make&& make) {
    if (PyObject* value = value_.load(std::memory_order_acquire)) return Ref::borrow(value);
    switch (claim()) {
      case Claim::Filled: return get();
      case Claim::Recursed: return raised;
      case Claim::Mine: break;
    }
    Ref made;
    try {
      made = make();
    } catch (...) {
      settle(nullptr);
      throw;
    }
    settle(made.get());
    return made;
  }

 private:
  enum class Claim { Mine, Filled, Recursed };
  // Waits, detached, until the cell is full or nobody is making it.
  Claim claim();
  void settle(PyObject* value) noexcept;

  std::atomic<PyObject*> value_{nullptr};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool making_ = false;
  std::thread::id maker_;
};

}  // namespace tambrelon::py
