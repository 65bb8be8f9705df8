#include "rt/frame_arena.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <new>

#include "core/port.h"
#include "rt/future.h"

// Counts this thread's heap allocations, to show what an operation costs.
// The replacements pair malloc with free themselves; the compiler, seeing
// only the names, may not believe it.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
namespace {
thread_local long t_allocations = 0;
}
void* operator new(std::size_t n) {
  ++t_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tambrelon::rt {
namespace {

long allocations_during(auto&& body) {
  long before = t_allocations;
  body();
  return t_allocations - before;
}

template <class T>
T poll_ready(Future<T>& f) {
  Context cx(Waker::noop());
  auto p = f.poll(cx);
  EXPECT_TRUE(p.is_ready());
  return std::move(p).value();
}

// The shape of a port operation: an outer coroutine whose arena holds the
// frames of what it awaits.
template <class Make>
Future<Result<Bytes>> in_one_allocation(Make make) {
  FrameArena arena;
  auto work = make_in(arena, make);
  co_return co_await in_arena(arena, work);
}

TEST(FrameArena, AReadOfWaitingDataCostsItsFrameAndItsBytes) {
  auto core = PortCore::create(std::string("loop://"), Settings{});
  ASSERT_TRUE(core->open().ok());
  const Bytes data{'a', 'b', 'c'};
  {
    rt::Context cx(rt::Waker::noop());
    ASSERT_TRUE(core->poll_write_some(cx, data).is_ready());
  }
  Result<Bytes> got = Bytes{};
  long n = allocations_during([&] {
    auto op = in_one_allocation([core] { return PortCore::read(core, 3); });
    got = poll_ready(op);
  });
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), data);
  EXPECT_EQ(n, 2);  // the operation's frame and the bytes read
}

Future<int> child(int i) { co_return i; }

Future<int> many_children(int count) {
  FrameArena arena;
  int sum = 0;
  for (int i = 0; i < count; ++i) {
    auto c = make_in(arena, [i] { return child(i); });
    sum += co_await in_arena(arena, c);
  }
  EXPECT_EQ(arena.used(), 0u);  // every child gave its room back
  co_return sum;
}

TEST(FrameArena, ChildrenAwaitedOneAfterAnotherReuseTheRoom) {
  long n = allocations_during([] {
    auto f = many_children(1000);
    EXPECT_EQ(poll_ready(f), 999 * 1000 / 2);
  });
  EXPECT_EQ(n, 1);
}

Future<int> big_child() {
  std::array<char, FrameArena::kSize> filler{};
  filler[0] = 7;
  co_await child(0);  // keeps `filler` in the frame
  co_return filler[0];
}

TEST(FrameArena, AFrameThatDoesNotFitComesFromTheHeap) {
  FrameArena arena;
  long n = allocations_during([&] {
    auto f = make_in(arena, big_child);
    auto polled = in_arena(arena, f);
    Context cx(Waker::noop());
    auto p = polled.poll(cx);  // its small child still fits
    ASSERT_TRUE(p.is_ready());
    EXPECT_EQ(p.value(), 7);
  });
  EXPECT_EQ(n, 1);  // the big frame alone
  EXPECT_EQ(arena.used(), 0u);
}

}  // namespace
}  // namespace tambrelon::rt
