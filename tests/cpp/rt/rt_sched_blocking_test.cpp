/*
 * Runs plain functions as blocking jobs of a scheduler and checks how they end. The outcome is a
 * variant: index 0 holds the function's result, index 1 a panic carrying the exception's message.
 * Jobs are awaited from the test thread with block_on, or polled inside a spawned task.
 */
#include "rt/blocking.h"

#include <stdexcept>

#include "rt/block_on.h"
#include "support/rt_sched_support.h"

namespace tambrelon::rt::test {
namespace {

TEST(SpawnBlocking, GivesTheResultFromANamedThread) {
  auto s = make_scheduler();
  auto out = block_on(spawn_blocking(s->handle(), [] { return this_thread_name(); }));
  EXPECT_EQ(std::get<0>(out), "tambrelon");
  auto unit = block_on(spawn_blocking(s->handle(), [] {}));
  EXPECT_EQ(unit.index(), 0u);
}

TEST(SpawnBlocking, AnExceptionIsAPanic) {
  auto s = make_scheduler();
  auto out = block_on(spawn_blocking(s->handle(), []() -> int { throw std::runtime_error("stuck"); }));
  ASSERT_EQ(out.index(), 1u);
  EXPECT_EQ(std::get<1>(out).message, "stuck");
}

TEST(SpawnBlocking, JobOutlivesItsDroppedHandle) {
  auto s = make_scheduler();
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    // The closure owns a share of the flag, so the flag outlives the inner scope. The 30 ms sleep
    // lets the check after the scope still see false: dropping the handle must not wait for the
    // job.
    auto job = spawn_blocking(s->handle(), [done] {
      std::this_thread::sleep_for(30ms);
      done->store(true);
    });
  }
  EXPECT_FALSE(*done);
  EXPECT_TRUE(eventually([&] { return done->load(); }));
}

TEST(SpawnBlocking, FromATaskThroughItsContext) {
  auto s = make_scheduler();
  struct WaitsForJob {
    std::optional<BlockingJob<int>> job;
    Poll<int> poll(Context& cx) {
      // Started at the first poll and kept, so that later polls ask the same job instead of
      // starting another.
      if (!job) job.emplace(spawn_blocking([] { return 11; }));
      auto r = job->poll(cx);
      if (r.is_pending()) return Pending;
      return std::get<0>(r.value());
    }
  };
  EXPECT_EQ(std::get<0>(block_on(s->spawn(WaitsForJob{}))), 11);
}

TEST(SpawnBlocking, ConcurrentJobsEachGetAThread) {
  auto s = make_scheduler();
  // Two jobs that wait for each other finish only if both run at once.
  auto a = std::make_shared<std::atomic<bool>>(false), b = std::make_shared<std::atomic<bool>>(false);
  auto ja = spawn_blocking(s->handle(), [a, b] {
    a->store(true);
    // Run one after the other, the first job would give up waiting and return false.
    return eventually([&] { return b->load(); });
  });
  auto jb = spawn_blocking(s->handle(), [a, b] {
    b->store(true);
    return eventually([&] { return a->load(); });
  });
  EXPECT_TRUE(std::get<0>(block_on(ja)));
  EXPECT_TRUE(std::get<0>(block_on(jb)));
}

}  // namespace
}  // namespace tambrelon::rt::test
