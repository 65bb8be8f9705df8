#include "rt/race.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "rt/future.h"
#include "rt/notify.h"
#include "support/rt_test_support.h"

namespace tambrelon::rt {
namespace {

using testing::CountingWaker;
using testing::ManualLeaf;
using testing::Ready;

TEST(Race, BothBranchesWinWhenBothAreReady) {
  CountingWaker w;
  int first = 0, second = 0;
  for (int i = 0; i < 2000; ++i) {
    auto r = race(Ready{1}, Ready{2}).poll(w.cx());
    ASSERT_TRUE(r.is_ready());
    (r.value().index() == 0 ? first : second)++;
  }
  EXPECT_GT(first, 800);
  EXPECT_GT(second, 800);
}

TEST(Race, BiasedRacePollsTheFirstBranchFirst) {
  CountingWaker w;
  for (int i = 0; i < 100; ++i) {
    auto r = race_biased(Ready{1}, Ready{2}).poll(w.cx());
    ASSERT_EQ(r.value().index(), 0u);
  }
  ManualLeaf pending;
  auto r = race_biased(pending, Ready{2}).poll(w.cx());
  ASSERT_TRUE(r.is_ready());
  EXPECT_EQ(std::get<1>(r.value()), 2);
  EXPECT_EQ(pending.polls, 1);
}

TEST(Race, SecondBranchPolledOnlyWhenTheFirstIsPending) {
  CountingWaker w;
  ManualLeaf a, b;
  a.set(5);
  auto r = race_biased(a, b).poll(w.cx());
  EXPECT_EQ(std::get<0>(r.value()), 5);
  EXPECT_EQ(b.polls, 0);
}

// A pending leaf owned by the race, logging its destruction.
struct Dropped {
  std::vector<std::string>* log;
  explicit Dropped(std::vector<std::string>* l) : log(l) {}
  Dropped(Dropped&& o) noexcept : log(std::exchange(o.log, nullptr)) {}
  ~Dropped() {
    if (log) log->push_back("loser dropped");
  }
  Poll<int> poll(Context&) { return Pending; }
};

TEST(Race, OwnedLoserIsDroppedWhenTheRaceCompletes) {
  CountingWaker w;
  std::vector<std::string> log;
  ManualLeaf winner;
  auto r = race(winner, Dropped(&log));
  EXPECT_TRUE(r.poll(w.cx()).is_pending());
  EXPECT_TRUE(log.empty());
  winner.set(3);
  auto p = r.poll(w.cx());
  ASSERT_TRUE(p.is_ready());
  EXPECT_EQ(std::get<0>(p.value()), 3);
  EXPECT_EQ(log, std::vector<std::string>{"loser dropped"});  // race itself still alive
}

TEST(Race, SpentBudgetAnswersPendingWithoutPollingBranches) {
  CountingWaker w;
  ManualLeaf a, b;
  a.set(1);
  auto r = race(a, b);
  {
    coop::TaskBudget budget;
    while (coop::has_budget_remaining()) ASSERT_TRUE(coop::poll_proceed(w.cx()));
    EXPECT_TRUE(r.poll(w.cx()).is_pending());
    EXPECT_EQ(w.take_wakes(), 1);  // yields: the task is polled again
    EXPECT_EQ(a.polls + b.polls, 0);
  }
  EXPECT_TRUE(r.poll(w.cx()).is_ready());
}

// The shape of a read chunk: data raced against a cancel wait. When the
// cancellation reaches the wait but the data wins, the cancellation is kept.
TEST(Race, CancellationReachingTheLosingWaitIsKept) {
  CountingWaker w;
  Notify cancel;
  ManualLeaf data;
  {
    auto chunk = race_biased(data, cancel.notified());
    EXPECT_TRUE(chunk.poll(w.cx()).is_pending());  // the cancel wait is queued
    cancel.notify_one();
    data.set(9);
    auto p = chunk.poll(w.cx());
    ASSERT_TRUE(p.is_ready());
    EXPECT_EQ(p.value().index(), 0u);
  }
  ManualLeaf idle;
  auto next = race(idle, cancel.notified());
  auto p = next.poll(w.cx());
  ASSERT_TRUE(p.is_ready());
  EXPECT_EQ(p.value().index(), 1u);
}

Future<std::string> first_of(ManualLeaf& a, ManualLeaf& b) {
  auto r = co_await race(a, b);
  co_return r.index() == 0 ? "a" : "b";
}

TEST(Race, AwaitedInsideAFuture) {
  CountingWaker w;
  ManualLeaf a, b;
  auto f = first_of(a, b);
  EXPECT_TRUE(f.poll(w.cx()).is_pending());
  b.set(0);
  EXPECT_EQ(w.wakes(), 1);
  EXPECT_EQ(f.poll(w.cx()).value(), "b");
}

// The shape of an operation raced against a port's closing: the closed wait
// is registered before anything else and then awaited in place.
Future<int> until_closed(Notify& closed, ManualLeaf& op, bool close_first) {
  auto wait = closed.notified();
  wait.enable();
  if (close_first) closed.notify_waiters();  // a close before the race's first poll
  auto r = co_await race(op, wait);
  co_return r.index() == 0 ? std::get<0>(r) : -1;
}

TEST(Race, RegisteredWaitAwaitedInPlaceSeesAnEarlierClose) {
  CountingWaker w;
  {
    Notify closed;
    ManualLeaf op;
    auto f = until_closed(closed, op, true);
    EXPECT_EQ(f.poll(w.cx()).value(), -1);
  }
  {
    Notify closed;
    ManualLeaf op;
    auto f = until_closed(closed, op, false);
    EXPECT_TRUE(f.poll(w.cx()).is_pending());
    closed.notify_waiters();
    EXPECT_EQ(w.take_wakes(), 1);
    EXPECT_EQ(f.poll(w.cx()).value(), -1);
  }
  {
    Notify closed;
    ManualLeaf op;
    auto f = until_closed(closed, op, false);
    EXPECT_TRUE(f.poll(w.cx()).is_pending());
    op.set(8);
    EXPECT_EQ(f.poll(w.cx()).value(), 8);
  }
}

}  // namespace
}  // namespace tambrelon::rt
