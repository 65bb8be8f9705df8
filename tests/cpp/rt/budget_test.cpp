/*
 * Checks that poll_proceed grants kTaskBudget polls inside a TaskBudget scope, then refuses and
 * wakes the task so that it gets polled again, while outside the scope nothing is limited.
 */
#include "rt/budget.h"

#include <gtest/gtest.h>

#include <atomic>

namespace tambrelon::rt::coop {
namespace {

struct CountWakes {
  std::atomic<int> wakes{0};
  static const WakerVTable vtable;
};
// No entry owns anything: the first returns the same pointer and the last does nothing, so the
// counter must outlive the wakers made from it.
const WakerVTable CountWakes::vtable{
    [](const void* d) { return d; },
    [](const void* d) { ++static_cast<CountWakes*>(const_cast<void*>(d))->wakes; },
    [](const void* d) { ++static_cast<CountWakes*>(const_cast<void*>(d))->wakes; },
    [](const void*) {},
};

TEST(Budget, SpentBudgetWakesAndRefusesUntilTheScopeEnds) {
  CountWakes c;
  Waker w(&c, &CountWakes::vtable);
  Context cx(w);
  EXPECT_TRUE(poll_proceed(cx));  // no task: unconstrained
  {
    TaskBudget scope;
    for (int i = 0; i < kTaskBudget; ++i) ASSERT_TRUE(poll_proceed(cx));
    EXPECT_FALSE(has_budget_remaining());
    EXPECT_FALSE(poll_proceed(cx));
    EXPECT_EQ(c.wakes, 1);
    {
      Unconstrained off;  // a single attempt is never refused
      EXPECT_TRUE(poll_proceed(cx));
    }
    EXPECT_FALSE(poll_proceed(cx));  // the spent budget is back
  }
  EXPECT_TRUE(poll_proceed(cx));
}

}  // namespace
}  // namespace tambrelon::rt::coop
