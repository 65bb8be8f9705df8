// Reads, writes, drains and breaks of PortCore on the loopback port, run on
// the process-wide runtime from the test thread.
#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <thread>

#include "core/port.h"
#include "support/run_on_runtime.h"
#include "core/runtime.h"

namespace tambrelon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::run;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// With the default Settings there is no timeout, so a read that finds too little waits for data, a
// close or a cancellation. The open is checked with EXPECT because ASSERT only works in functions
// that return void.
std::shared_ptr<PortCore> loop_port(Settings s = {}) {
  auto core = PortCore::create(std::string("loop://"), s);
  EXPECT_TRUE(core->open().ok());
  return core;
}

Settings with_timeout(std::optional<Seconds> t, std::optional<Seconds> inter = std::nullopt) {
  Settings s;
  s.timeout = t;
  s.inter_byte_timeout = inter;
  return s;
}

// A failed ASSERT leaves only this helper, and the calling test goes on.
void put(const std::shared_ptr<PortCore>& core, std::string_view s) {
  auto r = run(PortCore::write_with(core, bytes(s), false));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.value(), s.size());
}

// An error gives an empty string too, so the EXPECT is what tells a failed read from one that
// ended with no bytes.
std::string text(const Result<Bytes>& r) {
  EXPECT_TRUE(r.ok()) << r.error().display();
  return r.ok() ? std::string(r.value().begin(), r.value().end()) : std::string();
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

TEST(PortReads, ZeroTimeoutTakesWhatIsThereWithoutWaiting) {
  auto core = loop_port(with_timeout(Seconds{int64_t{0}}));
  put(core, "0123456789");
  EXPECT_EQ(text(run(PortCore::read(core, 4))), "0123");
  EXPECT_EQ(core->in_waiting().value(), 6u);
  EXPECT_EQ(text(run(PortCore::read(core, 100))), "456789");
  auto t0 = Clock::now();
  EXPECT_EQ(text(run(PortCore::read(core, 5))), "");
  EXPECT_LT(seconds_since(t0), 0.5);
}

TEST(PortReads, SizeZeroReadsNothing) {
  auto core = loop_port();  // no timeout: anything that waited would hang
  put(core, "ab\n");
  EXPECT_EQ(text(run(PortCore::read(core, 0))), "");
  EXPECT_EQ(text(run(PortCore::read_until(core, bytes("\n"), size_t{0}))), "");
  EXPECT_EQ(text(run(PortCore::readline(core, size_t{0}))), "");
  EXPECT_EQ(core->in_waiting().value(), 3u);
}

TEST(PortReads, InterByteTimeoutEndsAReadAfterAGap) {
  // With no overall timeout, only the gap rule can end this read: three of the ten bytes are
  // there, and 0.1 s of silence after them returns the three.
  auto core = loop_port(with_timeout(std::nullopt, Seconds{0.1}));
  put(core, "abc");
  auto t0 = Clock::now();
  EXPECT_EQ(text(run(PortCore::read(core, 10))), "abc");
  EXPECT_GE(seconds_since(t0), 0.09);
  EXPECT_LT(seconds_since(t0), 2.0);
}

TEST(PortReads, ReadlineGivesEveryByteAFreshTimeout) {
  // Gaps well inside the timeout, so a busy machine does not end it early.
  auto core = loop_port(with_timeout(Seconds{0.6}));
  // The bytes come at about 0.25, 0.5, 0.75 and 1.0 s. A single 0.6 s limit for the whole line
  // would return "ab"; restarted at each byte, it runs out only after "d", as no newline comes.
  std::thread slow([&] {
    for (char c : std::string("abcd")) {
      std::this_thread::sleep_for(250ms);
      put(core, std::string(1, c));
    }
  });
  auto t0 = Clock::now();
  EXPECT_EQ(text(run(PortCore::readline(core, std::nullopt))), "abcd");
  EXPECT_GT(seconds_since(t0), 0.9);  // longer than the timeout in total
  slow.join();
}

TEST(PortReads, ReadUntilStopsAtTerminatorOrSize) {
  auto core = loop_port(with_timeout(Seconds{0.2}));
  put(core, "one--two--three");
  EXPECT_EQ(text(run(PortCore::read_until(core, bytes("--"), std::nullopt))), "one--");
  EXPECT_EQ(text(run(PortCore::read_until(core, Bytes{}, size_t{4}))), "two-");  // empty term: size only
  EXPECT_EQ(text(run(PortCore::read_until(core, Bytes{}, std::nullopt))), "-three");  // then the timeout
}

TEST(PortReads, ReadlinesStopsAtTheHintOrAQuietLine) {
  auto core = loop_port(with_timeout(Seconds{0.1}));
  put(core, "abc\nabcdefg\nabc\n");
  // The hint counts bytes but lines stay whole: 4 after the first line is below 10, 4 + 8 = 12
  // after the second reaches it, so the third stays queued.
  auto first = run(PortCore::readlines(core, size_t{10}));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value(), (std::vector<Bytes>{bytes("abc\n"), bytes("abcdefg\n")}));
  put(core, "x\ny");
  // Without a hint, only the 0.1 s timeout ends the call, and the unfinished "y" is still returned
  // as the last element.
  auto rest = run(PortCore::readlines(core, std::nullopt));
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(rest.value(), (std::vector<Bytes>{bytes("abc\n"), bytes("x\n"), bytes("y")}));
}

TEST(PortReads, AStoredCancellationEndsTheNextWaitOnlyOnce) {
  auto core = loop_port();  // no timeout
  core->cancel_read().notify_one();
  core->cancel_read().notify_one();  // repeated calls keep one
  EXPECT_EQ(text(run(PortCore::read(core, 10))), "");
  // The next read is not cancelled: it waits for its data.
  std::thread later([&] {
    std::this_thread::sleep_for(100ms);
    put(core, "z");
  });
  EXPECT_EQ(text(run(PortCore::read(core, 1))), "z");
  later.join();
}

TEST(PortReads, ASinglePastDeadlineAttemptLeavesTheCancellationPending) {
  auto core = loop_port(with_timeout(Seconds{int64_t{0}}));
  core->cancel_read().notify_one();
  EXPECT_EQ(text(run(PortCore::read(core, 1))), "");  // nothing there, not cancelled
  // The permit is still stored: a waiting read on the same port ends at once.
  core->with_state([](port::State& s) { s.settings.timeout.reset(); });
  // With the timeout gone, no data and no writer, only the stored permit can end this read; if the
  // zero-timeout read had used it up, the test would hang.
  EXPECT_EQ(text(run(PortCore::read(core, 1))), "");
}

TEST(PortReads, CloseEndsAWaitingReadWithPortNotOpen) {
  auto core = loop_port();
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    core->close();
  });
  auto r = run(PortCore::read(core, 1));
  // Join before the ASSERT, which returns from the test on failure: destroying a thread that is
  // still joinable terminates the process.
  closer.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), SerialError::port_not_open());
  EXPECT_EQ(run(PortCore::read(core, 1)).error(), SerialError::port_not_open());
}

TEST(PortReads, ReadAvailableTakesOneChunkOfWhatIsThere) {
  auto core = loop_port();
  put(core, "hello");
  EXPECT_EQ(text(run(PortCore::read_available(core, 3))), "hel");
  EXPECT_EQ(text(run(PortCore::read_available(core, 0))), "l");  // a one-byte buffer
  EXPECT_EQ(text(run(PortCore::read_available(core, 100))), "o");
}

Settings with_write_timeout(std::optional<Seconds> t) {
  Settings s;
  s.write_timeout = t;
  return s;
}

TEST(PortWrites, ZeroTimeoutReturnsThePartAcceptedNow) {
  // An integer zero and a floating-point zero must both mean one attempt. The queue holds 4096
  // bytes, so 904 of the 5000 are not accepted, and the next write finds no room and reports 0
  // rather than an error.
  for (auto zero : {Seconds{int64_t{0}}, Seconds{0.0}}) {
    auto core = loop_port(with_write_timeout(zero));
    EXPECT_EQ(run(PortCore::write_with(core, Bytes{}, false)).value(), 0u);
    EXPECT_EQ(run(PortCore::write_with(core, Bytes(5000, 'x'), false)).value(), 4096u);
    EXPECT_EQ(run(PortCore::write_with(core, Bytes(10, 'x'), false)).value(), 0u);
  }
}

TEST(PortWrites, TinyTimeoutFailsOnceTheDeviceStopsAccepting) {
  // This is less than a nanosecond but not zero, so it must not be taken for the zero timeout,
  // which gives a count of 4096 instead of an error.
  auto core = loop_port(with_write_timeout(Seconds{1e-10}));
  auto r = run(PortCore::write_with(core, Bytes(5000, 'x'), false));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), SerialError::timeout("Write timeout"));
  EXPECT_EQ(core->out_waiting().value(), 4096u);  // those bytes were sent
}

TEST(PortWrites, CancelWriteEndsABlockedWriteWithItsCount) {
  // No write timeout is set, so after 4096 bytes the write blocks until the cancellation. That
  // ends it as a success with the partial count, unlike a timeout, which is an error.
  auto core = loop_port();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    core->cancel_write().notify_one();
  });
  auto r = run(PortCore::write_with(core, Bytes(5000, 'x'), false));
  canceller.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), 4096u);
}

TEST(PortWrites, UninterruptibleWritesLeaveTheCancellationForTheNextWrite) {
  auto core = loop_port();
  core->cancel_write().notify_one();
  std::thread reader([&] {
    std::this_thread::sleep_for(100ms);
    (void)run(PortCore::read(core, 2000));
  });
  // With true as the last argument the write ignores the stored permit and waits for the reader to
  // make room for the 904 bytes that did not fit.
  EXPECT_EQ(run(PortCore::write_with(core, Bytes(5000, 'x'), true)).value(), 5000u);
  reader.join();
  // The stored cancellation ends this one instead of letting it block on the
  // full queue; the room left may or may not be taken first (the order of
  // device and cancellation is a coin toss).
  auto n = run(PortCore::write_with(core, Bytes(5000, 'y'), false)).value();
  // The 5000 bytes less the 2000 read leave 3000 queued, so there is room for 4096 - 3000 = 1096.
  EXPECT_TRUE(n == 0 || n == 1096u) << n;
}

TEST(PortWrites, FlushOnLoopbackReturnsAtOnceAndFailsWhenClosed) {
  auto core = loop_port();
  EXPECT_TRUE(run(PortCore::flush(core)).ok());
  core->close();
  EXPECT_EQ(run(PortCore::flush(core)).error(), SerialError::port_not_open());
}

bool break_flag(PortCore& core) {
  return core.with_state([](port::State& s) { return s.break_condition; });
}

TEST(PortBreaks, ShortBreaksSwitchOnAndOff) {
  auto core = loop_port();
  for (auto d : {Duration{0, 0}, Duration{0, 3'000'000}, Duration{0, 20'000'000}}) {
    EXPECT_TRUE(run(PortCore::send_break(core, d)).ok());
    EXPECT_FALSE(break_flag(*core));
  }
}

TEST(PortBreaks, ClosingDuringABreakEndsItAndSwitchesItOff) {
  auto core = loop_port();
  std::thread closer([&] {
    // Once the break is on: a slow start of the break must not pass for a fault.
    for (auto end = Clock::now() + 5s; !break_flag(*core) && Clock::now() < end;)
      std::this_thread::sleep_for(1ms);
    // The loop above also ends after 5 s without a break, and this check tells the two exits
    // apart.
    EXPECT_TRUE(break_flag(*core));
    core->close();
  });
  auto t0 = Clock::now();
  auto r = run(PortCore::send_break(core, Duration{10, 0}));
  closer.join();
  EXPECT_LT(seconds_since(t0), 5.0);  // ended by the close, not by its 10 s
  EXPECT_EQ(r.error(), SerialError::port_not_open());
  EXPECT_FALSE(break_flag(*core));
}

TEST(PortIo, ReadsAndWritesRunTogetherAndKeepEveryByte) {
  auto core = loop_port();
  constexpr size_t kTotal = 1 << 20;
  Bytes sent(kTotal);
  std::iota(sent.begin(), sent.end(), uint8_t{0});
  // Overwriting every seventh byte (index 7 becomes 217) makes the pattern repeat after 7 * 256 =
  // 1792 bytes instead of 256, so a shift of 256 bytes does not go unnoticed.
  for (size_t i = 0; i < kTotal; i += 7) sent[i] = static_cast<uint8_t>(i * 31);

  std::thread writer([&] {
    for (size_t off = 0; off < kTotal; off += 10000) {
      size_t n = std::min<size_t>(10000, kTotal - off);
      auto r = run(PortCore::write_with(core, Bytes(sent.begin() + off, sent.begin() + off + n), false));
      ASSERT_TRUE(r.ok());
      ASSERT_EQ(r.value(), n);
    }
  });
  Bytes got;
  while (got.size() < kTotal) {
    // The port has no timeout, so asking for more than is still to come would wait forever. The
    // last read asks for 1576 bytes, not 3000.
    auto r = run(PortCore::read(core, std::min<size_t>(3000, kTotal - got.size())));
    ASSERT_TRUE(r.ok());
    got.insert(got.end(), r.value().begin(), r.value().end());
  }
  writer.join();
  EXPECT_TRUE(got == sent);
}

}  // namespace
}  // namespace tambrelon
