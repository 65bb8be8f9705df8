/*
 * Checks that poll_once calls its function a single time, outside the task's budget, and completes
 * at once with the answer, pending or ready, as its value.
 */
#include "rt/poll_once.h"

#include <gtest/gtest.h>

#include "rt/budget.h"
#include "support/rt_test_support.h"

namespace tambrelon::rt {
namespace {

using testing::CountingWaker;
using testing::ManualLeaf;

TEST(PollOnce, OneAttemptUnderNoBudgetGivesItsAnswerAsAValue) {
  CountingWaker w;
  ManualLeaf leaf;
  int calls = 0;
  auto attempt = poll_once([&](Context& cx) -> Poll<int> {
    ++calls;
    if (!coop::poll_proceed(cx)) return Pending;  // a budgeted leaf
    return leaf.poll(cx);
  });
  // The budget is used up beforehand, so the poll_proceed inside the attempt can succeed only if
  // poll_once lifts the limit for that call.
  coop::TaskBudget budget;
  while (coop::has_budget_remaining()) ASSERT_TRUE(coop::poll_proceed(w.cx()));

  auto p = attempt.poll(w.cx());
  ASSERT_TRUE(p.is_ready());         // the attempt completes...
  EXPECT_TRUE(p.value().is_pending());  // ...with the leaf's pending answer
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(leaf.polls, 1);  // not refused for budget
  EXPECT_EQ(w.wakes(), 0);
  EXPECT_FALSE(coop::has_budget_remaining());  // the spent budget is back
}

TEST(PollOnce, ReadyAnswer) {
  CountingWaker w;
  auto attempt = poll_once([](Context&) -> Poll<int> { return 4; });
  auto p = attempt.poll(w.cx());
  // The outer value() is the attempt's answer, itself a Poll; the inner one is the 4.
  EXPECT_EQ(p.value().value(), 4);
}

TEST(PollOnceDeathTest, SecondPollAborts) {
  CountingWaker w;
  auto attempt = poll_once([](Context&) -> Poll<int> { return Pending; });
  (void)attempt.poll(w.cx());
  // A pending answer uses up the attempt too, so it cannot be retried.
  EXPECT_DEATH((void)attempt.poll(w.cx()), "poll_once polled twice");
}

}  // namespace
}  // namespace tambrelon::rt
