#include "rt/notify.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "support/rt_test_support.h"

namespace tambrelon::rt {
namespace {

using testing::CountingWaker;
using testing::Parker;

TEST(Notify, NotifyOneStoresAtMostOnePermit) {
  Notify n;
  CountingWaker w;
  n.notify_one();
  n.notify_one();
  auto a = n.notified();
  auto b = n.notified();
  EXPECT_TRUE(a.poll(w.cx()).is_ready());
  EXPECT_TRUE(b.poll(w.cx()).is_pending());
}

TEST(Notify, NotifyOneWakesTheOldestWaiter) {
  Notify n;
  CountingWaker wa, wb;
  auto a = n.notified();
  auto b = n.notified();
  EXPECT_TRUE(a.poll(wa.cx()).is_pending());
  EXPECT_TRUE(b.poll(wb.cx()).is_pending());
  n.notify_one();
  EXPECT_EQ(wa.wakes(), 1);
  EXPECT_EQ(wb.wakes(), 0);
  EXPECT_TRUE(b.poll(wb.cx()).is_pending());
  EXPECT_TRUE(a.poll(wa.cx()).is_ready());
  n.notify_one();
  EXPECT_EQ(wb.wakes(), 1);
  EXPECT_TRUE(b.poll(wb.cx()).is_ready());
}

TEST(Notify, NotifyWaitersReachesOnlyTheWaitsRegisteredThen) {
  Notify n;
  CountingWaker w;
  auto polled = n.notified();
  auto enabled = n.notified();
  auto created = n.notified();
  EXPECT_TRUE(polled.poll(w.cx()).is_pending());
  enabled.enable();  // as a closed wait is registered before its first poll
  n.notify_waiters();
  EXPECT_EQ(w.wakes(), 1);
  EXPECT_TRUE(polled.poll(w.cx()).is_ready());
  EXPECT_TRUE(enabled.poll(w.cx()).is_ready());
  EXPECT_TRUE(created.poll(w.cx()).is_pending());  // not registered then
  auto later = n.notified();
  EXPECT_TRUE(later.poll(w.cx()).is_pending());  // nothing was stored
}

TEST(Notify, OnlyAPollTakesTheStoredPermit) {
  Notify n;
  CountingWaker w;
  n.notify_one();
  {
    auto created = n.notified();
    auto enabled = n.notified();
    enabled.enable();
  }  // both dropped without a poll
  auto a = n.notified();
  EXPECT_TRUE(a.poll(w.cx()).is_ready());

  // Enabling keeps the permit stored; the enabled wait's first poll takes it.
  n.notify_one();
  auto b = n.notified();
  b.enable();
  auto other = n.notified();
  EXPECT_TRUE(b.poll(w.cx()).is_ready());
  EXPECT_TRUE(other.poll(w.cx()).is_pending());
}

TEST(Notify, LatestPollsWakerIsWoken) {
  Notify n;
  CountingWaker task;
  auto a = n.notified();
  Context noop(Waker::noop());
  EXPECT_TRUE(a.poll(noop).is_pending());
  EXPECT_TRUE(a.poll(task.cx()).is_pending());
  n.notify_one();
  EXPECT_EQ(task.wakes(), 1);
  EXPECT_TRUE(a.poll(task.cx()).is_ready());
}

TEST(Notify, DroppedWaitHandsItsNotificationOn) {
  CountingWaker wa, wb;
  {
    // To the next registered wait.
    Notify n;
    auto b = n.notified();
    {
      auto a = n.notified();
      EXPECT_TRUE(a.poll(wa.cx()).is_pending());
      EXPECT_TRUE(b.poll(wb.cx()).is_pending());
      n.notify_one();  // reaches a
      EXPECT_EQ(wb.wakes(), 0);
    }  // a ends without observing it
    EXPECT_EQ(wb.wakes(), 1);
    EXPECT_TRUE(b.poll(wb.cx()).is_ready());
  }
  {
    // Back as the stored permit when nobody else waits.
    Notify n;
    {
      auto a = n.notified();
      EXPECT_TRUE(a.poll(wa.cx()).is_pending());
      n.notify_one();
    }
    auto c = n.notified();
    EXPECT_TRUE(c.poll(wb.cx()).is_ready());
  }
  {
    // A wake-all is meant for its moment only and is not handed on.
    Notify n;
    {
      auto a = n.notified();
      EXPECT_TRUE(a.poll(wa.cx()).is_pending());
      n.notify_waiters();
    }
    auto c = n.notified();
    EXPECT_TRUE(c.poll(wb.cx()).is_pending());
  }
  {
    // A dropped wait that was only queued just leaves the queue.
    Notify n;
    auto b = n.notified();
    {
      auto a = n.notified();
      EXPECT_TRUE(a.poll(wa.cx()).is_pending());
    }
    EXPECT_TRUE(b.poll(wb.cx()).is_pending());
    n.notify_one();
    EXPECT_TRUE(b.poll(wb.cx()).is_ready());
  }
}

TEST(NotifyDeathTest, RegisteredWaitCannotMove) {
  Notify n;
  auto a = n.notified();
  auto moved = std::move(a);  // fine: not registered yet
  moved.enable();
  EXPECT_DEATH({ auto again = std::move(moved); }, "registered Notified moved");
  n.notify_waiters();  // unregisters `moved` in this process
}

// Waiters on several threads against notify_one, notify_waiters and dropped
// waits on others: every waiter finishes (no wake is lost for good) and
// TSan sees the list and the states only under the lock.
TEST(Notify, CrossThreadHammer) {
  constexpr int kWaiters = 3, kRounds = 300;
  Notify n;
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kWaiters; ++t) {
    threads.emplace_back([&] {
      Parker parker;
      for (int i = 0; i < kRounds; ++i) {
        auto wait = n.notified();
        parker.drive(wait);
      }
      ++finished;
    });
  }
  threads.emplace_back([&] {  // waits that are reached and then dropped
    CountingWaker w;
    while (finished.load() < kWaiters) {
      auto wait = n.notified();
      (void)wait.poll(w.cx());
      std::this_thread::yield();
    }
  });
  std::thread all([&] {
    while (finished.load() < kWaiters) {
      n.notify_waiters();
      std::this_thread::yield();
    }
  });
  while (finished.load() < kWaiters) {
    n.notify_one();
    std::this_thread::yield();
  }
  for (auto& t : threads) t.join();
  all.join();
}

// Two threads pass one notification back and forth, each notify_one sent
// exactly once: a wake lost between a poll and its notification would hang.
TEST(Notify, PingPongLosesNoWake) {
  constexpr int kRounds = 2000;
  Notify ping, pong;
  std::thread other([&] {
    Parker parker;
    for (int i = 0; i < kRounds; ++i) {
      auto wait = ping.notified();
      parker.drive(wait);
      pong.notify_one();
    }
  });
  Parker parker;
  for (int i = 0; i < kRounds; ++i) {
    ping.notify_one();
    auto wait = pong.notified();
    parker.drive(wait);
  }
  other.join();
}

}  // namespace
}  // namespace tambrelon::rt
