// poll_once(f): a single non-blocking attempt as a future.
//
// `f` is a function of a Context answering a Poll<T>. At its first and only
// poll the future calls f once and completes with what f answered, ready or
// pending, as a value: Poll<Poll<T>> that is always ready. The call runs with
// the cooperative budget switched off (coop::Unconstrained), so the attempt
// is never refused because the task has used its budget; the enclosing
// budget is restored afterwards, spent units included.
//
// A pending answer means f registered the waker of that poll as a leaf does;
// nothing here waits for it. Polling a second time aborts.
#pragma once

#include <type_traits>
#include <utility>

#include "rt/budget.h"
#include "rt/check.h"
#include "rt/waker.h"

namespace tambrelon::rt {

template <class F>
class [[nodiscard]] PollOnce {
  using Answer = std::invoke_result_t<F&, Context&>;

 public:
  explicit PollOnce(F f) : f_(std::move(f)) {}

  Poll<Answer> poll(Context& cx) {
    detail::check(!polled_, "poll_once polled twice");
    polled_ = true;
    coop::Unconstrained unbudgeted;
    return Poll<Answer>(f_(cx));
  }

 private:
  F f_;
  bool polled_ = false;
};

template <class F>
PollOnce<std::decay_t<F>> poll_once(F&& f) {
  return PollOnce<std::decay_t<F>>(std::forward<F>(f));
}

}  // namespace tambrelon::rt
