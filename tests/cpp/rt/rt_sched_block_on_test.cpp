#include "rt/block_on.h"

#include <array>
#include <latch>

#include "rt/block_in_place.h"
#include "rt/blocking.h"
#include "support/rt_sched_support.h"

namespace tambrelon::rt::test {
namespace {

TEST(BlockOn, ReadyFutureNeedsNoScheduler) { EXPECT_EQ(block_on(Ready<int>{9}), 9); }

TEST(BlockOn, WokenFromAWorker) {
  auto s = make_scheduler();
  auto gate = std::make_shared<Gate>();
  struct OpensLater {
    std::shared_ptr<Gate> gate;
    Poll<Unit> poll(Context&) {
      std::this_thread::sleep_for(10ms);
      gate->open();
      return Unit{};
    }
  };
  auto join = s->spawn(OpensLater{gate});
  GateFuture wait(gate);
  block_on(wait);
  EXPECT_TRUE(gate->is_open);
}

TEST(BlockOn, UntilGivesUpAndLeavesTheFutureToATask) {
  auto s = make_scheduler();
  auto gate = std::make_shared<Gate>();
  GateFuture wait(gate);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(block_on_until(wait, start + 20ms).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  EXPECT_FALSE(gate->dropped);

  // The wait begun here is taken over by the task's waker at its first poll.
  auto join = s->spawn(std::move(wait));
  ASSERT_TRUE(eventually([&] { return gate->polls >= 2; }));
  gate->open();
  EXPECT_EQ(block_on(join).index(), 0u);
}

TEST(BlockOn, UntilPrefersAReadyAnswerToAPassedDeadline) {
  Ready<int> ready{4};
  auto out = block_on_until(ready, std::chrono::steady_clock::now() - 1s);
  EXPECT_EQ(out, 4);
}

TEST(BlockInPlace, WorkersBlockedInPlaceLeaveTheOthersRunning) {
  auto s = make_scheduler();
  // Both workers block in a nested block_on that only a third task can end;
  // without a stand-in thread that task would never run.
  auto first = std::make_shared<Gate>(), second = std::make_shared<Gate>();
  struct BlocksInPlace {
    std::shared_ptr<Gate> release;
    const Scheduler* s;
    Poll<bool> poll(Context&) {
      EXPECT_TRUE(s->is_worker_thread());
      return block_in_place([&] {
        EXPECT_FALSE(s->is_worker_thread());
        GateFuture wait(release);
        return block_on_until(wait, std::chrono::steady_clock::now() + 5s).has_value();
      });
    }
  };
  auto a = s->spawn(BlocksInPlace{first, s.get()});
  auto b = s->spawn(BlocksInPlace{second, s.get()});
  ASSERT_TRUE(eventually([&] { return first->polls > 0 && second->polls > 0; }));
  struct Opens {
    std::shared_ptr<Gate> g1, g2;
    Poll<Unit> poll(Context&) {
      g1->open();
      g2->open();
      return Unit{};
    }
  };
  auto c = s->spawn(Opens{first, second});
  EXPECT_EQ(block_on(c).index(), 0u);
  EXPECT_TRUE(std::get<0>(block_on(a)));
  EXPECT_TRUE(std::get<0>(block_on(b)));
}

TEST(BlockInPlace, OffAWorkerJustRuns) {
  auto s = make_scheduler();
  EXPECT_FALSE(s->is_worker_thread());
  EXPECT_EQ(block_in_place([] { return 8; }), 8);
}

// The binding layer keeps a thread state on the threads that say yes here;
// a thread that comes and goes must say no, or it would leave one behind.
TEST(BlockInPlace, OnlyTheTwoWorkersAreTheSchedulersOwn) {
  auto s = make_scheduler();
  auto other = make_scheduler();
  const Handle& h = s->handle();
  EXPECT_FALSE(h.is_own_worker());

  struct Asks {
    const Handle* h;
    const Handle* other;
    Poll<std::array<bool, 3>> poll(Context&) {
      bool here = h->is_own_worker();
      // Blocked in place it is still the same long-lived thread.
      bool in_place = block_in_place([&] { return h->is_own_worker(); });
      return std::array{here, in_place, other->is_own_worker()};
    }
  };
  auto asked = block_on(s->spawn(Asks{&h, &other->handle()}));
  EXPECT_EQ(std::get<0>(asked), (std::array{true, true, false}));

  EXPECT_FALSE(std::get<0>(block_on(spawn_blocking(h, [&] { return h.is_own_worker(); }))));

  // With both workers blocked in place, a third task runs on a helper. Any
  // thread that runs the io_context may take a task, a helper too (Asks's,
  // finishing its last run, or one that a first blocker started), and a
  // blocker on a helper would leave a worker free for the third task. So
  // Asks's helper is gone first, and the blockers meet before either blocks
  // in place: until then the two workers are the only such threads.
  h.core()->wait_for_helpers();
  auto first = std::make_shared<Gate>(), second = std::make_shared<Gate>();
  auto met = std::make_shared<std::latch>(Scheduler::kWorkers);
  struct BlocksInPlace {
    std::shared_ptr<Gate> release;
    std::shared_ptr<std::latch> met;
    Poll<bool> poll(Context&) {
      met->arrive_and_wait();
      return block_in_place([&] {
        GateFuture wait(release);
        return block_on_until(wait, std::chrono::steady_clock::now() + 5s).has_value();
      });
    }
  };
  auto a = s->spawn(BlocksInPlace{first, met});
  auto b = s->spawn(BlocksInPlace{second, met});
  ASSERT_TRUE(eventually([&] { return first->polls > 0 && second->polls > 0; }));
  struct OnHelper {
    const Handle* h;
    std::shared_ptr<Gate> g1, g2;
    Poll<bool> poll(Context&) {
      bool own = h->is_own_worker();
      g1->open();
      g2->open();
      return own;
    }
  };
  EXPECT_FALSE(std::get<0>(block_on(s->spawn(OnHelper{&h, first, second}))));
  EXPECT_TRUE(std::get<0>(block_on(a)));
  EXPECT_TRUE(std::get<0>(block_on(b)));
}

}  // namespace
}  // namespace tambrelon::rt::test
