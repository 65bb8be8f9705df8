// PortCore::read_now and write_now, the attempts that a blocking caller
// makes at once, and read_on / write_on, which go on from where they
// stopped: they must give the same bytes, in the same order, as the
// coroutines they stand in for, also against other readers, a close and a
// cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/backend/loopback.h"
#include "core/port.h"
#include "rt/block_on.h"
#include "support/pty_pair.h"
#include "support/run_on_runtime.h"

namespace tambrelon {
namespace {

using namespace std::chrono_literals;
using testing::run;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

Settings timeouts(std::optional<Seconds> read, std::optional<Seconds> write = std::nullopt) {
  Settings s;
  s.timeout = read;
  s.write_timeout = write;
  return s;
}

std::shared_ptr<PortCore> loop_port(Settings s) {
  auto core = PortCore::create(std::string("loop://"), std::move(s));
  EXPECT_TRUE(core->open().ok());
  return core;
}

void put(const std::shared_ptr<PortCore>& core, std::string_view s) {
  auto w = run(PortCore::write_with(core, bytes(s), false));
  ASSERT_TRUE(w.ok());
  ASSERT_EQ(w.value(), s.size());
}

port::Now<Bytes, port::ReadHead> read_now(const std::shared_ptr<PortCore>& core, size_t size) {
  return rt::with_thread_context([&](rt::Context& cx) { return core->read_now(cx, size); });
}

// What a blocking read does: at once when it can, else on from the head,
// else the whole coroutine.
Result<Bytes> read_now_or_wait(const std::shared_ptr<PortCore>& core, size_t size) {
  auto now = read_now(core, size);
  if (auto* r = std::get_if<Result<Bytes>>(&now)) return std::move(*r);
  if (auto* head = std::get_if<port::ReadHead>(&now)) return run(PortCore::read_on(core, std::move(*head), size));
  return run(PortCore::read(core, size));
}

port::ReadHead head_of(port::Now<Bytes, port::ReadHead> now) {
  EXPECT_EQ(now.index(), 2u) << "the read ended at once or found the lock taken";
  return std::get<port::ReadHead>(std::move(now));
}

TEST(PortNow, ZeroTimeoutReadEndsAtOnceWithWhatIsWaiting) {
  auto core = loop_port(timeouts(Seconds{int64_t{0}}));
  put(core, "0123456789");
  auto four = read_now(core, 4);
  ASSERT_EQ(four.index(), 1u);
  EXPECT_EQ(text(std::get<1>(four).value()), "0123");
  auto rest = read_now(core, 100);
  ASSERT_EQ(rest.index(), 1u);
  EXPECT_EQ(text(std::get<1>(rest).value()), "456789");
  auto none = read_now(core, 5);
  ASSERT_EQ(none.index(), 1u);
  EXPECT_TRUE(std::get<1>(none).value().empty());
  // More than one chunk waiting: all of it, in order.
  const std::string big(backend::loopback::kCapacity, 'x');
  put(core, big);
  auto all = read_now(core, 2 * PortCore::kChunk);
  ASSERT_EQ(all.index(), 1u);
  EXPECT_EQ(text(std::get<1>(all).value()), big);
}

TEST(PortNow, AHeldLockMeansBusyAndNothingTaken) {
  auto core = loop_port(timeouts(Seconds{int64_t{0}}, Seconds{int64_t{0}}));
  put(core, "abc");
  {
    auto permit = run(core->read_lock().acquire());
    EXPECT_EQ(read_now(core, 3).index(), 0u);
    auto w = run(core->write_lock().acquire());
    auto busy = rt::with_thread_context([&](rt::Context& cx) { return core->write_now(cx, bytes("z")); });
    EXPECT_EQ(busy.index(), 0u);
  }
  EXPECT_EQ(core->in_waiting().value(), 3u);
}

TEST(PortNow, ClosedPortAndSizeZero) {
  auto core = loop_port(timeouts(std::nullopt));
  put(core, "ab");
  auto zero = read_now(core, 0);
  ASSERT_EQ(zero.index(), 1u);
  EXPECT_TRUE(std::get<1>(zero).value().empty());
  EXPECT_EQ(core->in_waiting().value(), 2u);
  core->close();
  auto closed = read_now(core, 0);
  ASSERT_EQ(closed.index(), 1u);
  EXPECT_EQ(std::get<1>(closed).error().kind(), SerialError::Kind::PortNotOpen);
  auto w = rt::with_thread_context([&](rt::Context& cx) { return core->write_now(cx, Bytes{}); });
  ASSERT_EQ(w.index(), 1u);
  EXPECT_EQ(std::get<1>(w).error().kind(), SerialError::Kind::PortNotOpen);
}

// The head keeps the lock: a reader that came after the attempt gets only
// what the first read leaves.
TEST(PortNow, AHeadGoesOnBeforeALaterReader) {
  auto core = loop_port(timeouts(Seconds{5.0}));
  put(core, "abc");
  auto head = head_of(read_now(core, 5));
  EXPECT_EQ(text(head.taken), "abc");
  Result<Bytes> later = Bytes{};
  std::thread second([&] { later = run(PortCore::read(core, 2)); });
  std::this_thread::sleep_for(50ms);  // queued on the lock, or about to be
  put(core, "defg");
  auto first = run(PortCore::read_on(core, std::move(head), 5));
  second.join();
  EXPECT_EQ(text(first.value()), "abcde");
  EXPECT_EQ(text(later.value()), "fg");
}

// An attempt that found nothing leaves the device with this thread's waker;
// read_on's first poll, which does not ask again, still wakes on the device.
TEST(PortNow, AHeadThatFoundNothingWakesOnTheDevice) {
  testing::PtyPair pty;
  auto core = PortCore::create(pty.path(), timeouts(Seconds{5.0}));
  ASSERT_TRUE(core->open().ok());
  auto head = head_of(read_now(core, 2));
  EXPECT_TRUE(head.waiting);
  std::thread sender([&] {
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(pty.send("hi"));
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto r = run(PortCore::read_on(core, std::move(head), 2));
  sender.join();
  EXPECT_EQ(text(r.value()), "hi");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);  // the device, not the timeout, ended it
}

// A head is of one opening: after a close (and a reopening) it ends with
// PortNotOpen and takes nothing from the new opening.
TEST(PortNow, AHeadEndsWithTheClosingOfItsOpening) {
  for (bool reopen : {false, true}) {
    auto core = loop_port(timeouts(Seconds{5.0}));
    put(core, "ab");
    auto head = head_of(read_now(core, 5));
    core->close();
    if (reopen) {
      ASSERT_TRUE(core->open().ok());
      put(core, "new");
    }
    auto r = run(PortCore::read_on(core, std::move(head), 5));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), SerialError::Kind::PortNotOpen);
    if (reopen) {
      EXPECT_EQ(core->in_waiting().value(), 3u);
    }
  }
}

// A stored cancellation races the device in the coroutine; the attempt at
// once leaves both to it untouched.
TEST(PortNow, APendingCancellationIsLeftToTheCoroutine) {
  auto core = loop_port(timeouts(Seconds{5.0}, Seconds{5.0}));
  put(core, "abc");
  core->cancel_read().notify_one();
  auto head = head_of(read_now(core, 3));
  EXPECT_TRUE(head.taken.empty());
  EXPECT_EQ(core->in_waiting().value(), 3u);
  auto r = run(PortCore::read_on(core, std::move(head), 3));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(text(r.value()) == "abc" || text(r.value()).empty()) << text(r.value());

  core->cancel_write().notify_one();
  auto w = rt::with_thread_context([&](rt::Context& cx) { return core->write_now(cx, bytes("xy")); });
  ASSERT_EQ(w.index(), 2u);
  EXPECT_EQ(std::get<port::WriteHead>(w).written, 0u);
}

TEST(PortNow, WritesTakeWhatTheDeviceTakesAndGoOnFromThere) {
  const size_t cap = backend::loopback::kCapacity;
  const Bytes data(cap + 10, 'w');
  {
    // Zero timeout: the part accepted now, at once.
    auto core = loop_port(timeouts(std::nullopt, Seconds{int64_t{0}}));
    auto w = rt::with_thread_context([&](rt::Context& cx) { return core->write_now(cx, data); });
    ASSERT_EQ(w.index(), 1u);
    EXPECT_EQ(std::get<1>(w).value(), cap);
  }
  // With a timeout the rest waits for room, and the count is the whole.
  auto core = loop_port(timeouts(std::nullopt, Seconds{5.0}));
  auto w = rt::with_thread_context([&](rt::Context& cx) { return core->write_now(cx, data); });
  ASSERT_EQ(w.index(), 2u);
  auto head = std::get<port::WriteHead>(std::move(w));
  EXPECT_EQ(head.written, cap);
  Result<Bytes> drained = Bytes{};
  std::thread reader([&] { drained = run(PortCore::read(core, data.size())); });
  auto total = run(PortCore::write_on(core, std::move(head), data));
  reader.join();
  ASSERT_TRUE(total.ok());
  EXPECT_EQ(total.value(), data.size());
  EXPECT_EQ(drained.value(), data);
}

TEST(PortNow, AnAttemptThatMeetsAGoneDeviceClosesThePort) {
  testing::PtyPair pty;
  auto core = PortCore::create(pty.path(), timeouts(Seconds{int64_t{0}}));
  ASSERT_TRUE(core->open().ok());
  pty.close_master();
  auto r = read_now(core, 10);
  ASSERT_EQ(r.index(), 1u);
  ASSERT_FALSE(std::get<1>(r).ok());
  EXPECT_TRUE(port::is_device_gone(std::get<1>(r).error())) << std::get<1>(r).error().display();
  EXPECT_FALSE(core->is_open());
}

// Readers on the attempt at once, readers queued on the lock and a writer,
// all at once: every byte reaches exactly one reader, and each reader sees
// its bytes in the order they were written.
TEST(PortNow, ReadersAtOnceAndQueuedReadersShareTheBytesInOrder) {
  auto core = loop_port(timeouts(Seconds{5.0}));
  constexpr int kReaders = 3, kPerReader = 80;  // each byte value once
  std::vector<std::vector<uint8_t>> got(kReaders);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i)
    readers.emplace_back([&, i] {
      for (int n = 0; n < kPerReader; ++n) {
        auto r = i == 0 ? run(PortCore::read(core, 1)) : read_now_or_wait(core, 1);
        ASSERT_TRUE(r.ok());
        ASSERT_EQ(r.value().size(), 1u);
        got[i].push_back(r.value()[0]);
      }
    });
  for (int n = 0; n < kReaders * kPerReader; ++n) put(core, std::string(1, static_cast<char>(n)));
  for (auto& t : readers) t.join();
  std::vector<int> seen(kReaders * kPerReader, 0);
  for (auto& g : got) {
    for (size_t k = 0; k < g.size(); ++k) {
      ++seen[g[k]];
      if (k > 0) {
        EXPECT_LT(g[k - 1], g[k]);
      }
    }
  }
  for (int b = 0; b < kReaders * kPerReader; ++b) EXPECT_EQ(seen[b], 1) << "byte " << b;
}

// An attempt at once racing a close from another thread ends with its bytes
// or with PortNotOpen, never with part of a later opening's input.
TEST(PortNow, AnAttemptRacingACloseEndsCleanly) {
  for (int round = 0; round < 200; ++round) {
    auto core = loop_port(timeouts(Seconds{int64_t{0}}));
    put(core, "abc");
    std::atomic<bool> go{false};
    std::thread closer([&] {
      while (!go.load()) {
      }
      core->close();
      (void)core->open();
    });
    go = true;
    auto r = read_now_or_wait(core, 3);
    closer.join();
    if (r.ok()) {
      EXPECT_TRUE(text(r.value()) == "abc" || r.value().empty()) << text(r.value());
    } else {
      EXPECT_EQ(r.error().kind(), SerialError::Kind::PortNotOpen);
    }
    core->close();
  }
}

}  // namespace
}  // namespace tambrelon
