#include "rt/timer.h"

#include "rt/block_on.h"
#include "support/rt_sched_support.h"

namespace tambrelon::rt::test {
namespace {

TEST(Sleep, PassedDeadlineIsReadyWithoutATimer) {
  // No scheduler is entered: making a timer here would throw.
  for (auto d : {Sleep::Clock::now(), Sleep::Clock::now() - 1s}) {
    Sleep sleep(d);
    Context cx(Waker::noop());
    EXPECT_TRUE(sleep.poll(cx).is_ready());
    EXPECT_FALSE(sleep.has_timer());
  }
}

TEST(Sleep, FiresAfterTheDeadlineAndWakesTheLatestWaker) {
  auto s = make_scheduler();
  EnterGuard enter(s->handle());
  auto start = Sleep::Clock::now();
  Sleep sleep(start + 30ms);
  CountingWaker first, latest;
  {
    Waker w1 = first.waker(), w2 = latest.waker();
    Context cx1(w1), cx2(w2);
    EXPECT_TRUE(sleep.poll(cx1).is_pending());
    EXPECT_TRUE(sleep.has_timer());
    EXPECT_TRUE(sleep.poll(cx2).is_pending());
    ASSERT_TRUE(eventually([&] { return latest.wakes > 0; }));
    EXPECT_GE(Sleep::Clock::now() - start, 30ms);
    EXPECT_EQ(first.wakes, 0);
    EXPECT_TRUE(sleep.poll(cx2).is_ready());
  }
}

TEST(Sleep, InATaskAndUnderBlockOn) {
  auto s = make_scheduler();
  auto start = Sleep::Clock::now();
  auto join = s->spawn(sleep_for(20ms));  // the worker's context supplies the timer
  EXPECT_EQ(block_on(join).index(), 0u);
  EXPECT_GE(Sleep::Clock::now() - start, 20ms);
  block_on(Sleep(s->handle(), Sleep::Clock::now() + 10ms));
}

TEST(Sleep, DroppedWhileArmedForgetsItsWaker) {
  auto s = make_scheduler();
  CountingWaker cw;
  {
    Sleep sleep(s->handle(), Sleep::Clock::now() + 1h);
    Waker w = cw.waker();
    Context cx(w);
    EXPECT_TRUE(sleep.poll(cx).is_pending());
  }
  EXPECT_EQ(cw.refs, 0);
  EXPECT_EQ(cw.wakes, 0);
}

// Dropped before their deadline, timers are kept armed for later Sleeps:
// each later Sleep still fires at its own deadline, never before, and one
// with an earlier deadline than a kept timer's gets a timer of its own.
TEST(Sleep, ATimerKeptFromADroppedSleepFiresAtTheNextSleepsDeadline) {
  auto s = make_scheduler();
  auto drop_armed = [&](Sleep::Clock::duration d, int n) {
    for (int i = 0; i < n; ++i) {
      Sleep sleep(s->handle(), Sleep::Clock::now() + d);
      Context cx(Waker::noop());
      EXPECT_TRUE(sleep.poll(cx).is_pending());
    }
  };
  auto fires_at = [&](Sleep::Clock::duration d) {
    auto start = Sleep::Clock::now();
    CountingWaker cw;
    Sleep sleep(s->handle(), start + d);
    {
      Waker w = cw.waker();
      Context cx(w);
      EXPECT_TRUE(sleep.poll(cx).is_pending());
      EXPECT_TRUE(eventually([&] { return cw.wakes > 0; }));
      EXPECT_TRUE(sleep.poll(cx).is_ready());
    }
    return Sleep::Clock::now() - start;
  };
  drop_armed(20ms, 1);
  EXPECT_GE(fires_at(60ms), 60ms);  // the kept one fires at 20 ms and moves on
  drop_armed(300ms, 1);
  auto early = fires_at(20ms);  // earlier than the kept one: not late
  EXPECT_GE(early, 20ms);
  EXPECT_LT(early, 250ms);
  // More dropped than are kept, then shutdown with kept timers armed.
  drop_armed(1h, 40);
  EXPECT_GE(fires_at(10ms), 10ms);
  drop_armed(1h, 40);
}

TEST(Sleep, PendingOutsideAnySchedulerIsAFault) {
  Sleep sleep(Sleep::Clock::now() + 1h);
  Context cx(Waker::noop());
  EXPECT_THROW((void)sleep.poll(cx), std::logic_error);
}

}  // namespace
}  // namespace tambrelon::rt::test
