// Future<T>: a coroutine driven by polling.
//
// A function returning Future<T> is a lazy coroutine: nothing of its body
// runs until the first poll(cx). Each poll resumes the body until it either
// finishes (poll gives its value) or awaits a child that is pending (poll
// gives Pending).
//
// Contract:
// - The frame is allocated once, when the coroutine is called, and never
//   moves; the Future is a move-only handle that owns it. A coroutine that
//   finishes in its first poll costs that frame and nothing else.
// - `co_await x` accepts any Pollable. The child is polled with the very
//   Context the parent was polled with, so the waker of the latest poll
//   always reaches the leaves. A pending child suspends the parent; the next
//   poll of the parent polls that child first and resumes the body only once
//   the child is ready. A chain of awaits is therefore re-polled from the
//   top, one direct call per level.
// - An lvalue child is polled in place and stays owned by the caller (a wait
//   registered before it is awaited keeps its place); a temporary child is
//   moved into the await and dropped when the await ends.
// - Destroying an unfinished Future destroys its frame: the locals alive at
//   the suspension point, the awaited child among them, are destroyed. Those
//   destructors are the operation's guards.
// - An exception escaping the body is captured and rethrown from poll().
//   An exception thrown by a child's poll surfaces at its co_await, also
//   when that poll is a re-poll, so the body can catch it either way.
// - Polling a Future that has completed (or an empty one) is a programming
//   error and aborts.
// - One thread polls a Future at a time; it may be polled from different
//   threads over its life, the scheduler providing the ordering.
#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "rt/check.h"
#include "rt/frame_arena.h"
#include "rt/pollable.h"
#include "rt/waker.h"

namespace tambrelon::rt {

template <class T = void>
class Future;

namespace detail {

struct PromiseBase {
  Context* cx = nullptr;       // the context of the poll under way
  void* child = nullptr;       // the awaiter of the pending child, if any
  bool (*repoll)(void* awaiter, Context& cx) noexcept = nullptr;
  std::exception_ptr error;

  // Frames come from the operation's arena when one is in scope.
  static void* operator new(std::size_t size) { return FrameArena::allocate(size); }
  static void operator delete(void* p, std::size_t size) noexcept { FrameArena::deallocate(p, size); }

  std::suspend_always initial_suspend() noexcept { return {}; }
  std::suspend_always final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }

  template <class P>
    requires Pollable<std::remove_reference_t<P>>
  auto await_transform(P&& p);
};

template <class P>
class ChildAwaiter {
  using Child = std::remove_reference_t<P>;
  using Out = poll_output_t<Child>;
  // An lvalue is borrowed and polled in place; a temporary is owned here.
  using Held = std::conditional_t<std::is_lvalue_reference_v<P>, Child&, Child>;

 public:
  ChildAwaiter(P&& p, PromiseBase& promise) : child_(std::forward<P>(p)), promise_(promise) {}
  ChildAwaiter(const ChildAwaiter&) = delete;
  ChildAwaiter& operator=(const ChildAwaiter&) = delete;

  bool await_ready() { return try_poll(*promise_.cx); }
  void await_suspend(std::coroutine_handle<>) noexcept {
    promise_.child = this;
    promise_.repoll = &repoll;
  }
  Out await_resume() {
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    return std::move(*out_);
  }

 private:
  bool try_poll(Context& cx) {
    auto p = child_.poll(cx);
    if (p.is_pending()) return false;
    out_.emplace(std::move(p).value());
    return true;
  }
  // Ready, or threw: either way the body resumes and await_resume tells.
  static bool repoll(void* self, Context& cx) noexcept {
    auto* a = static_cast<ChildAwaiter*>(self);
    try {
      return a->try_poll(cx);
    } catch (...) {
      a->error_ = std::current_exception();
      return true;
    }
  }

  Held child_;
  PromiseBase& promise_;
  std::optional<Out> out_;
  std::exception_ptr error_;
};

template <class P>
  requires Pollable<std::remove_reference_t<P>>
auto PromiseBase::await_transform(P&& p) {
  return ChildAwaiter<P>(std::forward<P>(p), *this);
}

template <class T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Future<T> get_return_object() noexcept;
  void return_value(T v) { value.emplace(std::move(v)); }
  T take() { return std::move(*value); }
};

template <>
struct Promise<void> : PromiseBase {
  Future<void> get_return_object() noexcept;
  void return_void() noexcept {}
  Unit take() noexcept { return {}; }
};

}  // namespace detail

template <class T>
class [[nodiscard]] Future {
 public:
  using promise_type = detail::Promise<T>;
  using Output = std::conditional_t<std::is_void_v<T>, Unit, T>;

  Future() noexcept = default;
  Future(Future&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Future& operator=(Future&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  Future(const Future&) = delete;
  Future& operator=(const Future&) = delete;
  ~Future() { reset(); }

  Poll<Output> poll(Context& cx) {
    detail::check(h_ && !h_.done(), "a future polled after it completed");
    auto& p = h_.promise();
    if (p.child) {
      if (!p.repoll(p.child, cx)) return Pending;
      p.child = nullptr;
    }
    p.cx = &cx;
    h_.resume();
    p.cx = nullptr;
    if (!h_.done()) return Pending;
    if (p.error) std::rethrow_exception(std::exchange(p.error, nullptr));
    return p.take();
  }

  // Whether the coroutine has run to its end (or thrown).
  bool done() const noexcept { return h_ && h_.done(); }
  explicit operator bool() const noexcept { return static_cast<bool>(h_); }

  // Destroys the frame now, running the guards of an unfinished body.
  void reset() noexcept {
    if (h_) std::exchange(h_, nullptr).destroy();
  }

 private:
  friend promise_type;
  explicit Future(std::coroutine_handle<promise_type> h) noexcept : h_(h) {}

  std::coroutine_handle<promise_type> h_;
};

namespace detail {
template <class T>
Future<T> Promise<T>::get_return_object() noexcept {
  return Future<T>(std::coroutine_handle<Promise>::from_promise(*this));
}
inline Future<void> Promise<void>::get_return_object() noexcept {
  return Future<void>(std::coroutine_handle<Promise>::from_promise(*this));
}
}  // namespace detail

}  // namespace tambrelon::rt
