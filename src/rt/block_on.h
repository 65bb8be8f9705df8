// Running a future to its end on the calling thread.
//
// block_on(f) polls f here, with a waker that unparks this thread, and parks
// between polls while the workers drive the timers and notifications that
// will wake it. Fd leaves polled here register their fd with this thread's
// parker instead of the reactor, so a device wakes this thread itself. A future that is ready at its first poll costs nothing beyond that
// poll: no lock, no allocation (after the thread's first use), no other
// thread involved.
//
// block_on_until(f, deadline) stops once f is still pending at or after the
// deadline and gives nullopt (block_on_for(f, slice) likewise, the deadline
// being `slice` after a first poll that was pending); f is left as its last poll left it, holding its
// registrations, and can be polled on elsewhere (spawned, typically). A ready
// answer wins over a passed deadline.
//
// Corner cases:
// - Leaves store the waker of their latest poll, so a future that block_on
//   gave up on is taken over by whoever polls it next; a stale wake of this
//   thread only costs a spurious poll of a later block_on. Its fd waits were
//   this thread's and end with the park: it must be polled again (spawning
//   does that at once) before the reactor watches its fds.
// - On a worker thread, call these inside block_in_place: otherwise the
//   worker stops driving the io_context while it waits.
// - An exception from f's poll propagates to the caller.
#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include "rt/budget.h"
#include "rt/parker.h"
#include "rt/pollable.h"

namespace tambrelon::rt {

// Calls fn(cx) once with the Context that block_on polls with on this
// thread, outside any cooperative budget: an attempt made here at once,
// before (or instead of) a block_on. Fd leaves that go pending register
// with this thread's parker, as under block_on, and nothing parks.
template <class Fn>
decltype(auto) with_thread_context(Fn&& fn) {
  auto& parker = detail::ThreadParker::get();
  Context cx(parker.waker(), parker.fd_parker());
  coop::Unconstrained unbudgeted;
  return std::forward<Fn>(fn)(cx);
}

template <Pollable F>
poll_output_t<F> block_on(F& f) {
  auto& parker = detail::ThreadParker::get();
  Context cx(parker.waker(), parker.fd_parker());
  for (;;) {
    auto p = f.poll(cx);
    if (p.is_ready()) return std::move(p).value();
    parker.park();
  }
}

template <Pollable F>
  requires(!std::is_lvalue_reference_v<F>)
poll_output_t<F> block_on(F&& f) {
  F local(std::move(f));
  return block_on(local);
}

namespace detail {
// A bounded block_on; `deadline()` is read after a first poll that was
// pending.
template <Pollable F, class Deadline>
std::optional<poll_output_t<F>> block_on_bounded(F& f, Deadline deadline) {
  auto& parker = ThreadParker::get();
  Context cx(parker.waker(), parker.fd_parker());
  auto p = f.poll(cx);
  if (p.is_ready()) return std::move(p).value();
  const std::chrono::steady_clock::time_point end = deadline();
  for (;;) {
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    parker.park_until(end);
    auto q = f.poll(cx);
    if (q.is_ready()) return std::move(q).value();
  }
}
}  // namespace detail

template <Pollable F>
std::optional<poll_output_t<F>> block_on_until(F& f, std::chrono::steady_clock::time_point deadline) {
  return detail::block_on_bounded(f, [deadline] { return deadline; });
}

template <Pollable F>
std::optional<poll_output_t<F>> block_on_for(F& f, std::chrono::steady_clock::duration slice) {
  return detail::block_on_bounded(f, [slice] { return std::chrono::steady_clock::now() + slice; });
}

}  // namespace tambrelon::rt
