/*
 * Drives Future coroutines by hand, with counting wakers and leaves the test completes itself, so
 * suspensions and wakes can be observed without a scheduler. One poll carries on through finished
 * children into their parents until something is pending or the outermost body returns. Other
 * tests cover what happens around that path: lazy start, destruction order, moved handles,
 * exceptions and a wake from another thread.
 */
#include "rt/future.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/rt_test_support.h"

namespace tambrelon::rt {
namespace {

using testing::CountingWaker;
using testing::ManualLeaf;
using testing::Ready;

Future<int> add(int a, int b) { co_return a + b; }

Future<int> sum_of_children() {
  int x = co_await add(1, 2);
  int y = co_await Ready{10};
  co_return x + y;
}

TEST(Future, ChainOfReadyChildrenCompletesInOnePoll) {
  CountingWaker w;
  auto f = sum_of_children();
  auto p = f.poll(w.cx());
  ASSERT_TRUE(p.is_ready());
  // add gives 3 and Ready gives 10; nothing suspended on the way, hence no wake.
  EXPECT_EQ(p.value(), 13);
  EXPECT_TRUE(f.done());
  EXPECT_EQ(w.wakes(), 0);
}

Future<int> wait_leaf(ManualLeaf& leaf) { co_return co_await leaf + 1; }

Future<int> outer(ManualLeaf& a, ManualLeaf& b) {
  int x = co_await wait_leaf(a);
  int y = co_await wait_leaf(b);
  co_return x * y;
}

TEST(Future, PendingChildrenArePolledAgainWithTheLatestWaker) {
  ManualLeaf a, b;
  auto f = outer(a, b);
  CountingWaker first, second;
  EXPECT_TRUE(f.poll(first.cx()).is_pending());
  EXPECT_EQ(a.polls, 1);
  // A later poll with nothing ready re-polls the leaf, which takes the new waker.
  EXPECT_TRUE(f.poll(second.cx()).is_pending());
  EXPECT_EQ(a.polls, 2);
  a.set(2);
  // The leaf keeps just the waker of its last poll, so a task that polled earlier is not woken.
  EXPECT_EQ(first.wakes(), 0);
  EXPECT_EQ(second.wakes(), 1);
  EXPECT_TRUE(f.poll(second.cx()).is_pending());  // a done, now waiting on b
  EXPECT_EQ(b.polls, 1);
  b.set(4);
  auto p = f.poll(second.cx());
  ASSERT_TRUE(p.is_ready());
  // wait_leaf adds one to each value: (2 + 1) * (4 + 1) = 15.
  EXPECT_EQ(p.value(), 15);
  EXPECT_EQ(a.polls, 3);  // never polled again after it was ready
}

Future<void> set_flag(bool& flag, ManualLeaf& leaf) {
  co_await leaf;
  flag = true;
}

Future<int> await_void(bool& flag, ManualLeaf& leaf) {
  co_await set_flag(flag, leaf);
  co_return 7;
}

TEST(Future, VoidFutureGivesUnit) {
  ManualLeaf leaf;
  bool flag = false;
  auto f = set_flag(flag, leaf);
  CountingWaker w;
  EXPECT_TRUE(f.poll(w.cx()).is_pending());
  leaf.set(0);
  EXPECT_TRUE(f.poll(w.cx()).is_ready());
  EXPECT_TRUE(flag);

  ManualLeaf leaf2;
  bool flag2 = false;
  auto g = await_void(flag2, leaf2);
  EXPECT_TRUE(g.poll(w.cx()).is_pending());
  leaf2.set(0);
  EXPECT_EQ(g.poll(w.cx()).value(), 7);
  EXPECT_TRUE(flag2);
}

TEST(Future, NothingRunsBeforeTheFirstPoll) {
  bool ran = false;
  auto body = [](bool& r) -> Future<int> {
    r = true;
    co_return 1;
  };
  auto f = body(ran);
  EXPECT_FALSE(ran);
  CountingWaker w;
  EXPECT_EQ(f.poll(w.cx()).value(), 1);
  EXPECT_TRUE(ran);
}

struct Guard {
  std::vector<std::string>* log;
  std::string name;
  ~Guard() { log->push_back(name); }
};

// A leaf by value whose destruction is logged: shows a temporary child is
// owned by the await and dropped with the frame.
struct LoggedPending {
  std::vector<std::string>* log;
  LoggedPending(std::vector<std::string>* l) : log(l) {}
  // Clearing the source's log means that only the final owner records "child", however often the
  // object is moved on its way into the await.
  LoggedPending(LoggedPending&& o) noexcept : log(std::exchange(o.log, nullptr)) {}
  ~LoggedPending() {
    if (log) log->push_back("child");
  }
  Poll<int> poll(Context&) { return Pending; }
};

Future<int> guarded(std::vector<std::string>& log) {
  Guard outer_guard{&log, "outer"};
  {
    Guard done{&log, "scoped"};
  }
  Guard inner_guard{&log, "inner"};
  co_return co_await LoggedPending(&log);
}

TEST(Future, DestroyingASuspendedFutureRunsItsGuards) {
  std::vector<std::string> log;
  {
    auto f = guarded(log);
    CountingWaker w;
    EXPECT_TRUE(f.poll(w.cx()).is_pending());
    EXPECT_EQ(log, std::vector<std::string>{"scoped"});
  }
  // "scoped" dates from the first poll. The rest is the frame being torn down in reverse order:
  // the awaited temporary, then the locals from last to first.
  EXPECT_EQ(log, (std::vector<std::string>{"scoped", "child", "inner", "outer"}));
}

TEST(Future, DestroyingAnUnpolledFutureRunsNothingOfTheBody) {
  std::vector<std::string> log;
  { auto f = guarded(log); }
  // The guards are locals of a body that never started, so there is nothing to destroy and nothing
  // is logged.
  EXPECT_TRUE(log.empty());
}

TEST(Future, MovedHandleKeepsTheSameSuspendedFrame) {
  ManualLeaf leaf;
  auto f = wait_leaf(leaf);
  CountingWaker w;
  EXPECT_TRUE(f.poll(w.cx()).is_pending());
  // Only the handle changes owner. The source becomes empty, and the leaf's completion still
  // reaches the suspended body through g, giving 41 + 1.
  Future<int> g = std::move(f);
  EXPECT_FALSE(f);
  leaf.set(41);
  EXPECT_EQ(g.poll(w.cx()).value(), 42);
}

Future<int> throws_after(ManualLeaf& leaf) {
  co_await leaf;
  throw std::runtime_error("boom");
}

// Throws on the second poll because the first happens as the body reaches co_await, while the
// second comes from polling the suspended future again. That exception must be carried into the
// body for its try block to see it.
struct ThrowingLeaf {
  int polls = 0;
  Poll<int> poll(Context&) {
    if (++polls == 2) throw std::logic_error("leaf failed");
    return Pending;
  }
};

Future<std::string> catches(ThrowingLeaf& leaf) {
  try {
    co_await leaf;
  } catch (const std::logic_error& e) {
    co_return std::string("caught ") + e.what();
  }
  co_return "not thrown";
}

TEST(Future, ExceptionsPropagate) {
  CountingWaker w;
  {
    // Out of the body, through a parent, out of poll().
    ManualLeaf leaf;
    // The lambda is a temporary that is gone before the first poll. Its leaf is therefore a
    // parameter, which the coroutine frame keeps; a capture would dangle.
    auto parent = [](ManualLeaf& l) -> Future<int> { co_return co_await throws_after(l); }(leaf);
    EXPECT_TRUE(parent.poll(w.cx()).is_pending());
    leaf.set(0);
    EXPECT_THROW((void)parent.poll(w.cx()), std::runtime_error);
    // A body left by an exception counts as completed, just like one that returned.
    EXPECT_TRUE(parent.done());
  }
  {
    // A throwing re-poll of a leaf surfaces at the co_await inside the body.
    ThrowingLeaf leaf;
    auto f = catches(leaf);
    EXPECT_TRUE(f.poll(w.cx()).is_pending());
    auto p = f.poll(w.cx());
    ASSERT_TRUE(p.is_ready());
    EXPECT_EQ(p.value(), "caught leaf failed");
  }
}

TEST(FutureDeathTest, PollAfterCompletionAborts) {
  CountingWaker w;
  auto f = add(1, 1);
  EXPECT_EQ(f.poll(w.cx()).value(), 2);
  // The death test runs this poll in a child process, so the abort does not end the test run.
  EXPECT_DEATH((void)f.poll(w.cx()), "polled after it completed");
}

// Each level adds one to the leaf's value, so deep(50) with a leaf set to 1 gives 51, and the
// final poll has to return through the whole chain.
Future<int> deep(int n, ManualLeaf& leaf) {
  if (n == 0) co_return co_await leaf;
  co_return 1 + co_await deep(n - 1, leaf);
}

TEST(Future, WokenFromAnotherThread) {
  ManualLeaf leaf;
  auto f = deep(50, leaf);
  CountingWaker w;
  EXPECT_TRUE(f.poll(w.cx()).is_pending());
  std::thread t([&] { leaf.set(1); });
  // Joining first ensures that the wake has been counted and that the leaf's value is visible to
  // this thread.
  t.join();
  EXPECT_EQ(w.wakes(), 1);
  EXPECT_EQ(f.poll(w.cx()).value(), 51);
}

}  // namespace
}  // namespace tambrelon::rt
