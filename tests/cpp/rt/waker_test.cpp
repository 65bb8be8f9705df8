/*
 * A waker whose vtable counts its calls is driven through cloning, waking, moving and dropping,
 * and the tests compare the counts after each step. A clone adds a reference and a drop takes one
 * away. A consuming wake adds a wake and takes its reference along, while a wake by reference
 * leaves the references alone. Balanced handling therefore ends with refs at 0.
 */
#include "rt/waker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tambrelon::rt {
namespace {

// A counted waker: `refs` clones alive, `wakes` wakes seen.
struct Counter {
  std::atomic<int> refs{0};
  std::atomic<int> wakes{0};

  static const WakerVTable vtable;
  Waker waker() {
    ++refs;
    return Waker(this, &vtable);
  }
};

const WakerVTable Counter::vtable{
    [](const void* d) -> const void* {
      ++static_cast<Counter*>(const_cast<void*>(d))->refs;
      return d;
    },
    [](const void* d) {
      auto* c = static_cast<Counter*>(const_cast<void*>(d));
      // The consuming wake gives up the handle's own reference too, so no drop may follow for that
      // handle: refs go from 2 to 1 at b.wake() below.
      ++c->wakes;
      --c->refs;
    },
    [](const void* d) { ++static_cast<Counter*>(const_cast<void*>(d))->wakes; },
    [](const void* d) { --static_cast<Counter*>(const_cast<void*>(d))->refs; },
};

TEST(Waker, CloneWakeAndDropKeepTheCountsStraight) {
  Counter c;
  {
    Waker a = c.waker();
    Waker b = a;  // clone
    EXPECT_EQ(c.refs, 2);
    EXPECT_TRUE(a.will_wake(b));
    b.wake_by_ref();
    EXPECT_EQ(c.wakes, 1);
    EXPECT_EQ(c.refs, 2);
    b.wake();  // consumes
    EXPECT_FALSE(b);
    EXPECT_EQ(c.wakes, 2);
    EXPECT_EQ(c.refs, 1);
    b.wake();  // empty: nothing
    EXPECT_EQ(c.wakes, 2);
    Waker moved = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_EQ(c.refs, 1);
  }
  EXPECT_EQ(c.refs, 0);
}

TEST(Waker, RegisterKeepsTheSameTaskAndReplacesAnother) {
  Counter first, second;
  std::optional<Waker> slot;
  Waker w1 = first.waker();
  register_waker(slot, w1);
  register_waker(slot, w1);
  EXPECT_EQ(first.refs, 2);  // w1 and one stored clone
  Waker w2 = second.waker();
  register_waker(slot, w2);  // a later poll's waker takes over
  EXPECT_EQ(first.refs, 1);
  EXPECT_EQ(second.refs, 2);
  slot->wake();
  EXPECT_EQ(second.wakes, 1);
  EXPECT_EQ(first.wakes, 0);
}

TEST(Waker, NoopWakesNothingAndIsShared) {
  const Waker& n = Waker::noop();
  Waker copy = n;
  copy.wake_by_ref();
  copy.wake();
  EXPECT_TRUE(n);
  EXPECT_TRUE(Waker::noop().will_wake(n));
}

TEST(Waker, WakesFromAnotherThread) {
  Counter c;
  Waker w = c.waker();
  // The lambda owns a clone, and waking it uses up that clone's reference. Only w's own reference
  // is left for the reset. The lambda is mutable because wake() empties the waker it is called on.
  std::thread t([w]() mutable { w.wake(); });
  t.join();
  EXPECT_EQ(c.wakes, 1);
  w.reset();
  EXPECT_EQ(c.refs, 0);
}

}  // namespace
}  // namespace tambrelon::rt
