// What every future of the runtime is: something with `Poll<T> poll(Context&)`.
// Leaves (timers, readiness, notifications) and coroutine futures alike; the
// scheduler, block_on, race and co_await accept any of them.
#pragma once

#include <concepts>
#include <type_traits>

#include "rt/waker.h"

namespace tambrelon::rt {

namespace detail {
template <class P>
struct poll_value;
template <class T>
struct poll_value<Poll<T>> {
  using type = T;
};
}  // namespace detail

template <class F>
concept Pollable = requires(F& f, Context& cx) {
  typename detail::poll_value<std::remove_cvref_t<decltype(f.poll(cx))>>::type;
};

// The T of a Pollable's Poll<T>.
template <Pollable F>
using poll_output_t = typename detail::poll_value<
    std::remove_cvref_t<decltype(std::declval<F&>().poll(std::declval<Context&>()))>>::type;

}  // namespace tambrelon::rt
