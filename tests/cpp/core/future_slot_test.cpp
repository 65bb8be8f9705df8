/*
 * Checks that a future's slot takes exactly one result, whether it comes from a finished task, a
 * cancellation or a task that died. GatedOp stands for the operation: it stays pending until the
 * test opens its gate, so the test decides when the task may finish. TestSlot counts the
 * completions that won, and the log records the order in which operations were dropped and results
 * stored. As these happen on worker threads, a test that spawns a task first waits until the task
 * has let go of the slot and only then reads what it left behind.
 */
#include "core/future_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/rt_sched_support.h"

namespace tambrelon::future::test {
namespace {

using rt::test::eventually;
using rt::test::Gate;
using rt::test::GateFuture;

// What happened to the operations and slots of one test, in order.
struct Log {
  std::mutex mu;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  void clear() {
    std::lock_guard lock(mu);
    events.clear();
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return events;
  }
};
// Points at the running test's log; while it is null, completions and dropped operations go
// unrecorded.
Log* g_log = nullptr;

struct Parties {
  std::vector<int> ids;
  bool empty() const { return ids.empty(); }
};

struct TestSlot : Slot<int, Parties> {
  using Slot::Slot;
  std::atomic<int> won{0};
  std::vector<int> served;  // written by the one completion that won
};

bool complete(const std::shared_ptr<TestSlot>& s, Result<int> r) {
  // resolve gives the parties to the first caller only. It stores the result before won and served
  // are written below, so seeing a result doesn't mean those two are ready; wait for the
  // completing thread to be done with the slot.
  auto parties = s->resolve(r);
  if (!parties) return false;
  ++s->won;
  s->served = parties->ids;
  if (g_log) g_log->add(r.ok() ? "completed " + std::to_string(r.value()) : "completed " + r.error().display());
  return true;
}

// Finishes with `value` once its gate opens, or throws instead.
class GatedOp {
 public:
  GatedOp(std::shared_ptr<Gate> g, int value, bool throws = false)
      : gate_(std::move(g)), value_(value), throws_(throws) {}
  // Clearing live_ in the source makes a moved-from op silent, so "op dropped" is logged once per
  // operation, however often it is moved on its way into the task.
  GatedOp(GatedOp&& o) noexcept : gate_(std::move(o.gate_)), value_(o.value_), throws_(o.throws_), live_(std::exchange(o.live_, false)) {}
  ~GatedOp() {
    if (live_ && g_log) g_log->add("op dropped");
  }

  rt::Poll<Result<int>> poll(rt::Context& cx) {
    // The gate comes first, so even a throwing op stays pending until it is opened.
    if (gate_.poll(cx).is_pending()) return rt::Pending;
    if (throws_) throw std::runtime_error("boom");
    return Result<int>(value_);
  }

 private:
  GateFuture gate_;
  int value_;
  bool throws_;
  bool live_ = true;
};

class FutureSlot : public ::testing::Test {
 protected:
  void SetUp() override { g_log = &log; }
  void TearDown() override {
    // The scheduler goes first, while g_log still points at the log, because destroying an
    // operation reads it.
    sched.reset();
    g_log = nullptr;
  }

  // Spawns a gated op and waits until its task has released the slot.
  std::shared_ptr<TestSlot> spawn(std::shared_ptr<Gate> gate, int value, bool throws = false) {
    return spawn_on<TestSlot>(sched->handle(), GatedOp(std::move(gate), value, throws));
  }
  static bool released(const std::shared_ptr<TestSlot>& s) {
    // A count of 1 means that only the test's own pointer is left, so the task can no longer touch
    // the slot.
    return eventually([&] { return s.use_count() == 1; });
  }

  Log log;
  std::unique_ptr<rt::Scheduler> sched = rt::test::make_scheduler();
};

TEST_F(FutureSlot, ResolvesOnceAndServesThePartiesOnce) {
  auto s = std::make_shared<TestSlot>();
  s->with_state([](auto& st) { st.parties.ids = {1, 2, 3}; });
  EXPECT_TRUE(complete(s, Result<int>(7)));
  EXPECT_FALSE(complete(s, Result<int>(8)));
  EXPECT_EQ(s->result()->value(), 7);
  EXPECT_EQ(s->served, (std::vector<int>{1, 2, 3}));
  // The winning completion moved the parties out, which is why a later one has nobody to serve.
  EXPECT_TRUE(s->with_state([](auto& st) { return st.parties.empty(); }));
  EXPECT_EQ(s->won.load(), 1);
}

TEST_F(FutureSlot, ABornResolvedSlotIgnoresLaterCompletions) {
  auto s = std::make_shared<TestSlot>(Result<int>(SerialError::timeout("t")));
  EXPECT_TRUE(s->is_resolved());
  EXPECT_FALSE(complete(s, Result<int>(1)));
  EXPECT_EQ(s->result()->error(), SerialError::timeout("t"));
}

TEST_F(FutureSlot, WaitUntilWakesOnCompletionAndTimesOut) {
  auto s = std::make_shared<TestSlot>();
  // Nothing completes the slot within these 5 ms, so the wait ends at its deadline and returns
  // false.
  EXPECT_FALSE(s->wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(5)));
  std::thread t([&] { (void)complete(s, Result<int>(1)); });
  EXPECT_TRUE(s->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  t.join();
}

TEST_F(FutureSlot, AFinishedTaskDropsItsOperationBeforeTheResultIsStored) {
  auto gate = std::make_shared<Gate>();
  auto s = spawn(gate, 5);
  // A first poll proves that the task is running and waiting at the gate, so opening it now
  // exercises the wake-up path.
  ASSERT_TRUE(eventually([&] { return gate->polls.load() > 0; }));
  EXPECT_TRUE(s->abort_handle().has_value());
  gate->open();
  ASSERT_TRUE(released(s));
  EXPECT_EQ(s->result()->value(), 5);
  EXPECT_EQ(log.get(), (std::vector<std::string>{"op dropped", "completed 5"}));
  // The guard found the slot resolved; the handle went with the completion.
  EXPECT_EQ(s->won.load(), 1);
  EXPECT_FALSE(s->abort_handle().has_value());
}

TEST_F(FutureSlot, CancelStoresCancelledThenDropsTheOperationOnAWorker) {
  auto gate = std::make_shared<Gate>();
  auto s = spawn(gate, 5);
  ASSERT_TRUE(eventually([&] { return gate->polls.load() > 0; }));
  EXPECT_TRUE(cancel(s));
  EXPECT_FALSE(cancel(s));
  EXPECT_EQ(s->result()->error(), SerialError::cancelled());
  ASSERT_TRUE(released(s));
  ASSERT_TRUE(eventually([&] { return gate->dropped.load(); }));  // publishes dropped_on
  EXPECT_EQ(gate->dropped_on, "tambrelon");
  // The reverse of a normal finish: the cancelled result is stored by the caller at once, and the
  // operation is dropped afterwards.
  EXPECT_EQ(log.get(), (std::vector<std::string>{"completed " + SerialError::cancelled().display(), "op dropped"}));
  EXPECT_EQ(s->won.load(), 1);
}

TEST_F(FutureSlot, CancellingAResolvedSlotAbortsNothing) {
  auto gate = std::make_shared<Gate>();
  gate->open();
  auto s = spawn(gate, 9);
  // Without this wait the cancellation could still beat the task, although its gate is already
  // open.
  ASSERT_TRUE(released(s));
  EXPECT_FALSE(cancel(s));
  EXPECT_EQ(s->result()->value(), 9);
}

TEST_F(FutureSlot, ATaskThatEndsWithoutAResultResolvesAsPanicked) {
  struct Case {
    const char* name;
    bool throws;
  };
  for (Case c : {Case{"aborted", false}, Case{"threw", true}}) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<Gate>();
    auto s = spawn(gate, 1, c.throws);
    ASSERT_TRUE(eventually([&] { return gate->polls.load() > 0; }));
    if (c.throws)
      gate->open();
    else
      s->abort_handle()->abort();  // an abort nobody stored a result for
    // In both cases the task goes away without storing a result, so the slot gets the panicked
    // error and its waiters aren't left hanging.
    ASSERT_TRUE(released(s));
    EXPECT_EQ(s->result()->error(), panicked());
    EXPECT_EQ(log.get().front(), "op dropped");
    log.clear();
  }
}

// A worker finishing and a thread cancelling at the same moment: exactly one
// completion wins, and a won cancellation is what the slot keeps.
TEST_F(FutureSlot, CompletionRacesACancellingThread) {
  // Turned off for the 200 rounds, whose events would come in no fixed order.
  g_log = nullptr;
  for (int i = 0; i < 200; ++i) {
    auto gate = std::make_shared<Gate>();
    auto s = spawn(gate, i);
    // Both threads spin on this flag so that opening and cancelling start as close together as
    // possible.
    std::atomic<bool> go{false};
    bool cancelled = false;
    std::thread opener([&] {
      while (!go.load()) {}
      gate->open();
    });
    std::thread canceller([&] {
      while (!go.load()) {}
      cancelled = cancel(s);
    });
    go = true;
    opener.join();
    canceller.join();
    ASSERT_TRUE(released(s));
    EXPECT_EQ(s->won.load(), 1);
    // Either side may win, but what cancel returned has to agree with the kept result: true means
    // cancelled, false means the op's value i.
    auto r = *s->result();
    if (cancelled)
      EXPECT_EQ(r.error(), SerialError::cancelled());
    else
      EXPECT_EQ(r.value(), i);
    EXPECT_FALSE(s->abort_handle().has_value());
  }
}

}  // namespace
}  // namespace tambrelon::future::test
