// race(a, b): polls two futures until one of them is ready.
//
// Contract:
// - Each poll first takes a unit of the task's cooperative budget
//   (coop::poll_proceed); with the budget spent it answers pending (the
//   budget has already woken the task), so a race whose branches are always
//   ready still yields.
// - Then a fair coin, from a cheap per-thread generator, chooses which branch
//   is polled first; the other is polled only if the first is not ready. So
//   when both are ready, each wins about half the time.
// - race_biased(a, b) always polls a first: b wins only when a is not ready
//   (an attempt is still made after a deadline has passed).
// - The result is an Either: index 0 with a's value, or index 1 with b's.
// - The race completes at the first ready branch; neither branch is polled
//   again. Branches given as temporaries are owned by the race and both are
//   destroyed the moment it completes, so the loser's guards run before the
//   awaiting code goes on. Branches given as lvalues are borrowed and polled
//   in place; their owner drops them (they must outlive the race).
// - Polling a completed race aborts.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "rt/budget.h"
#include "rt/check.h"
#include "rt/pollable.h"

namespace tambrelon::rt {

template <class A, class B>
using Either = std::variant<A, B>;

namespace detail {

// xorshift64*, one state per thread, seeded from the state's own address so
// threads differ without a system call.
inline bool coin() noexcept {
  thread_local std::uint64_t s =
      0x9E3779B97F4A7C15ull ^ reinterpret_cast<std::uintptr_t>(&s);
  s ^= s >> 12;
  s ^= s << 25;
  s ^= s >> 27;
  return ((s * 0x2545F4914F6CDD1Dull) >> 63) != 0;
}

// An owned branch (destroyed on drop()) or a borrowed one (left alone).
template <class F>
class Branch {
 public:
  explicit Branch(F&& f) : f_(std::in_place, std::move(f)) {}
  F& get() { return *f_; }
  void drop() noexcept { f_.reset(); }

 private:
  std::optional<F> f_;
};

template <class F>
class Branch<F&> {
 public:
  explicit Branch(F& f) noexcept : f_(&f) {}
  F& get() noexcept { return *f_; }
  void drop() noexcept {}

 private:
  F* f_;
};

}  // namespace detail

template <class A, class B, bool Biased>
class [[nodiscard]] Race {
  using FA = std::remove_reference_t<A>;
  using FB = std::remove_reference_t<B>;

 public:
  using Output = Either<poll_output_t<FA>, poll_output_t<FB>>;

  template <class X, class Y>
  Race(X&& a, Y&& b) : a_(std::forward<X>(a)), b_(std::forward<Y>(b)) {}

  Poll<Output> poll(Context& cx) {
    detail::check(!done_, "a race polled after it completed");
    if (!coop::poll_proceed(cx)) return Pending;
    if (Biased || detail::coin()) {
      if (auto r = poll_branch<0>(a_, cx); r.is_ready()) return r;
      return poll_branch<1>(b_, cx);
    }
    if (auto r = poll_branch<1>(b_, cx); r.is_ready()) return r;
    return poll_branch<0>(a_, cx);
  }

 private:
  template <std::size_t I, class Br>
  Poll<Output> poll_branch(Br& branch, Context& cx) {
    auto p = branch.get().poll(cx);
    if (p.is_pending()) return Pending;
    Output out(std::in_place_index<I>, std::move(p).value());
    done_ = true;
    a_.drop();
    b_.drop();
    return out;
  }

  detail::Branch<A> a_;
  detail::Branch<B> b_;
  bool done_ = false;
};

template <class A, class B>
  requires Pollable<std::remove_reference_t<A>> && Pollable<std::remove_reference_t<B>>
Race<A, B, false> race(A&& a, B&& b) {
  return Race<A, B, false>(std::forward<A>(a), std::forward<B>(b));
}

template <class A, class B>
  requires Pollable<std::remove_reference_t<A>> && Pollable<std::remove_reference_t<B>>
Race<A, B, true> race_biased(A&& a, B&& b) {
  return Race<A, B, true>(std::forward<A>(a), std::forward<B>(b));
}

}  // namespace tambrelon::rt
