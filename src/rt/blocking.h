// Running a blocking function on the pool of blocking threads.
//
// spawn_blocking(h, fn) queues fn on h's pool and gives a BlockingJob, a
// Pollable of JoinResult<R> (R being fn's result, Unit for void): fn's value,
// or a panicked JoinError carrying the what() of an exception fn threw, or
// the text of a failure to start any pool thread. The waker of the latest
// pending poll is the one woken.
//
// The job runs to its end even when its BlockingJob is dropped first: the
// flush drain on a closed port relies on it. Its result is then discarded.
// Without a Handle the pool is the one of the scheduler this thread has
// entered; outside any, the job fails as panicked.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include "rt/handle.h"
#include "rt/join_error.h"
#include "rt/waker.h"

namespace tambrelon::rt {

template <class R>
class BlockingJob {
 public:
  struct State {
    std::mutex mu;
    std::optional<JoinResult<R>> out;
    std::optional<Waker> waker;

    void complete(JoinResult<R>&& r) {
      std::optional<Waker> w;
      {
        std::lock_guard lock(mu);
        out.emplace(std::move(r));
        w = std::move(waker);
        waker.reset();
      }
      if (w) w->wake();
    }
  };

  explicit BlockingJob(std::shared_ptr<State> s) noexcept : state_(std::move(s)) {}

  Poll<JoinResult<R>> poll(Context& cx) {
    std::lock_guard lock(state_->mu);
    if (state_->out) {
      auto r = std::move(*state_->out);
      state_->out.reset();
      return r;
    }
    register_waker(state_->waker, cx.waker());
    return Pending;
  }

 private:
  std::shared_ptr<State> state_;
};

template <class Fn>
using blocking_result_t = std::conditional_t<std::is_void_v<std::invoke_result_t<Fn&>>, Unit,
                                             std::invoke_result_t<Fn&>>;

template <class Fn>
BlockingJob<blocking_result_t<Fn>> spawn_blocking(const Handle& h, Fn fn) {
  using R = blocking_result_t<Fn>;
  auto s = std::make_shared<typename BlockingJob<R>::State>();
  auto error = h.core()->pool.submit([s, fn = std::move(fn)]() mutable {
    s->complete(detail::catch_panic<R>([&]() -> R {
      if constexpr (std::is_void_v<std::invoke_result_t<Fn&>>) {
        fn();
        return Unit{};
      } else {
        return fn();
      }
    }));
  });
  if (error) s->complete(JoinResult<R>(std::in_place_index<1>, JoinError::panicked(*error)));
  return BlockingJob<R>(std::move(s));
}

template <class Fn>
BlockingJob<blocking_result_t<Fn>> spawn_blocking(Fn fn) {
  if (auto h = Handle::current()) return spawn_blocking(*h, std::move(fn));
  using R = blocking_result_t<Fn>;
  auto s = std::make_shared<typename BlockingJob<R>::State>();
  s->complete(JoinResult<R>(std::in_place_index<1>, JoinError::panicked("no scheduler to run a blocking job")));
  return BlockingJob<R>(std::move(s));
}

}  // namespace tambrelon::rt
