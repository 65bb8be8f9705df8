#include "rt/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "rt/future.h"
#include "support/rt_test_support.h"

namespace tambrelon::rt {
namespace {

using testing::CountingWaker;
using testing::Parker;

TEST(Semaphore, OneHolderAndWaitersServedInOrder) {
  Semaphore sem;
  CountingWaker wa, wb, wc;
  auto first = sem.acquire().poll(wa.cx());
  ASSERT_TRUE(first.is_ready());
  std::optional<SemaphorePermit> held(std::move(first).value());

  auto b = sem.acquire();
  auto c = sem.acquire();
  EXPECT_TRUE(b.poll(wb.cx()).is_pending());
  EXPECT_TRUE(c.poll(wc.cx()).is_pending());

  held.reset();
  EXPECT_EQ(wb.wakes(), 1);
  EXPECT_EQ(wc.wakes(), 0);
  // A newcomer does not overtake the queue, even at the moment of handover.
  auto late = sem.acquire();
  EXPECT_TRUE(late.poll(wa.cx()).is_pending());
  EXPECT_TRUE(c.poll(wc.cx()).is_pending());
  {
    auto pb = b.poll(wb.cx());
    ASSERT_TRUE(pb.is_ready());
  }  // b's permit released: c is next
  EXPECT_EQ(wc.wakes(), 1);
  EXPECT_TRUE(c.poll(wc.cx()).is_ready());  // its permit is dropped at once
  EXPECT_EQ(wa.wakes(), 1);
  EXPECT_TRUE(late.poll(wa.cx()).is_ready());
  EXPECT_TRUE(sem.acquire().poll(wa.cx()).is_ready());  // free again
}

TEST(Semaphore, DroppedWaiterLeavesTheQueueOrPassesThePermitOn) {
  Semaphore sem;
  CountingWaker w, wc;
  std::optional<SemaphorePermit> held(sem.acquire().poll(w.cx()).value());
  auto c = sem.acquire();
  {
    auto b = sem.acquire();
    EXPECT_TRUE(b.poll(w.cx()).is_pending());
    EXPECT_TRUE(c.poll(wc.cx()).is_pending());
    held.reset();  // hands the permit to b
  }  // b dropped before picking it up: it goes on to c
  EXPECT_EQ(wc.wakes(), 1);
  auto pc = c.poll(wc.cx());
  ASSERT_TRUE(pc.is_ready());

  {
    auto d = sem.acquire();
    EXPECT_TRUE(d.poll(w.cx()).is_pending());
  }  // merely queued: leaves the queue
  { auto release = std::move(pc).value(); }
  EXPECT_TRUE(sem.acquire().poll(w.cx()).is_ready());
}

Future<int> locked_section(Semaphore& sem, testing::ManualLeaf& leaf) {
  auto permit = co_await sem.acquire();
  co_return co_await leaf;
}

TEST(Semaphore, DroppingTheHoldingFutureReleasesThePermit) {
  Semaphore sem;
  testing::ManualLeaf leaf;
  CountingWaker w, wb;
  auto holder = locked_section(sem, leaf);
  EXPECT_TRUE(holder.poll(w.cx()).is_pending());  // holds it, waits on the leaf
  auto b = sem.acquire();
  EXPECT_TRUE(b.poll(wb.cx()).is_pending());
  holder.reset();
  EXPECT_EQ(wb.wakes(), 1);
  EXPECT_TRUE(b.poll(wb.cx()).is_ready());
}

// Threads take the permit in turn, some giving up while queued. A plain
// counter bumped inside the section shows mutual exclusion to TSan.
TEST(Semaphore, CrossThreadHammer) {
  constexpr int kThreads = 4, kRounds = 1000;
  Semaphore sem;
  int inside = 0;
  long total = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Parker parker;
      CountingWaker quitter;
      for (int i = 0; i < kRounds; ++i) {
        if ((i + t) % 5 == 0) {
          auto giving_up = sem.acquire();
          (void)giving_up.poll(quitter.cx());
        }
        auto acquire = sem.acquire();
        SemaphorePermit permit = parker.drive(acquire);
        EXPECT_EQ(++inside, 1);
        ++total;
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(total, long{kThreads} * kRounds);
}

}  // namespace
}  // namespace tambrelon::rt
