// The cooperative budget.
//
// A task that always finds its leaves ready would never give its worker back
// to the other tasks. Each task poll therefore runs with a budget of
// kTaskBudget units; a leaf (or a combinator such as race) calls
// coop::poll_proceed before doing work. While units remain it takes one and
// proceeds; once the budget is spent it wakes the task by reference and
// answers pending, so the task yields and is polled again later with a fresh
// budget.
//
// Corner cases:
// - Outside any task poll (a plain block_on, a test) the budget is
//   unconstrained: poll_proceed always proceeds.
// - Unconstrained{} switches the budget off for a scope (poll_once uses it:
//   a single attempt must never be refused for budget) and restores the
//   enclosing budget, spent units included, on exit.
// - The budget is per thread, so a nested block_on on a worker starts from
//   whatever its scope says, and the outer one is restored afterwards.
#pragma once

#include <optional>

#include "rt/waker.h"

namespace tambrelon::rt::coop {

inline constexpr int kTaskBudget = 128;

namespace detail {
inline thread_local std::optional<int> budget;  // empty: unconstrained
}

// Sets the thread's budget for a scope; the previous one comes back at exit.
class [[nodiscard]] BudgetScope {
 public:
  explicit BudgetScope(std::optional<int> units) : saved_(detail::budget) { detail::budget = units; }
  ~BudgetScope() { detail::budget = saved_; }
  BudgetScope(const BudgetScope&) = delete;
  BudgetScope& operator=(const BudgetScope&) = delete;

 private:
  std::optional<int> saved_;
};

// The budget of one task poll.
class [[nodiscard]] TaskBudget : public BudgetScope {
 public:
  TaskBudget() : BudgetScope(kTaskBudget) {}
};

// No budget for a scope.
class [[nodiscard]] Unconstrained : public BudgetScope {
 public:
  Unconstrained() : BudgetScope(std::nullopt) {}
};

inline bool has_budget_remaining() { return !detail::budget || *detail::budget > 0; }

// Takes one unit, or, with none left, wakes the task and says no.
inline bool poll_proceed(Context& cx) {
  auto& b = detail::budget;
  if (!b) return true;
  if (*b > 0) {
    --*b;
    return true;
  }
  cx.waker().wake_by_ref();
  return false;
}

}  // namespace tambrelon::rt::coop
