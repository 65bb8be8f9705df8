/*
 * Checks the loopback port, which queues written bytes in memory and hands them back to its own
 * reader. The queue holds 4096 bytes: a write to a full queue and a read from an empty one are
 * pending and leave a waker behind, which progress on the other side then wakes. The helpers write
 * and read do a single poll and turn pending into nullopt, so the tests can follow each step and
 * count the wakes. The last test runs both sides on separate threads to check that hand-off under
 * real concurrency.
 */
#include "core/backend/loopback.h"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>
#include <vector>

#include "support/flag_waker.h"

namespace tambrelon::backend {
namespace {

using testing::FlagWaker;

// The values wrap after 255, so byte 256 is 0 again.
std::vector<uint8_t> counting(size_t n) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), uint8_t{0});
  return v;
}

// One poll_write; the count, or nullopt when pending.
std::optional<size_t> write(LoopbackPort& port, FlagWaker& w, std::span<const uint8_t> data) {
  auto waker = w.waker();
  rt::Context cx(waker);
  auto p = port.poll_write(cx, data);
  if (p.is_pending()) return std::nullopt;
  // The outer value is the finished poll's and the inner one the Result's.
  return p.value().value();
}

// One poll_read of up to `max` bytes; the bytes, or nullopt when pending.
std::optional<std::vector<uint8_t>> read(LoopbackPort& port, FlagWaker& w, size_t max) {
  std::vector<uint8_t> out(max);
  ReadBuf buf{out.data(), out.size()};
  auto waker = w.waker();
  rt::Context cx(waker);
  auto p = port.poll_read(cx, buf);
  if (p.is_pending()) return std::nullopt;
  EXPECT_TRUE(p.value().ok());
  // The port reports through filled how much it wrote; the rest of the buffer is cut off.
  out.resize(buf.filled);
  return out;
}

TEST(Loopback, FullQueueParksTheWriterUntilAReadMakesRoom) {
  LoopbackPort port(true, true);
  FlagWaker writer, reader;
  const auto data = counting(5000);

  // Only 4096 of the 5000 bytes fit, which leaves 904 for the next write.
  EXPECT_EQ(write(port, writer, data), 4096u);
  EXPECT_EQ(port.in_waiting().value(), 4096u);
  // Both counters look at the same queue: a written byte is at once unsent output and unread
  // input.
  EXPECT_EQ(port.out_waiting().value(), 4096u);

  const std::span rest = std::span(data).subspan(4096);
  EXPECT_EQ(write(port, writer, rest), std::nullopt);
  EXPECT_EQ(write(port, writer, {}), 0u);  // an empty write is never parked
  EXPECT_EQ(writer.wakes(), 0);

  auto got = read(port, reader, 100);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector(data.begin(), data.begin() + 100));
  EXPECT_EQ(writer.wakes(), 1);
  // The read freed 100 places, so 100 of the 904 bytes go in and the queue is full again.
  EXPECT_EQ(write(port, writer, rest), 100u);
  EXPECT_EQ(port.in_waiting().value(), 4096u);
}

TEST(Loopback, EmptyReadWaitsForTheLatestPollersWaker) {
  LoopbackPort port(true, true);
  FlagWaker first, latest, writer;

  EXPECT_EQ(read(port, first, 16), std::nullopt);  // never end of data
  // This poll replaces the waker stored by the one before, so only the latest is woken by the
  // write.
  EXPECT_EQ(read(port, latest, 16), std::nullopt);
  const uint8_t bytes[] = {'a', 'b', 'c'};
  EXPECT_EQ(write(port, writer, bytes), 3u);
  EXPECT_EQ(first.wakes(), 0);
  EXPECT_EQ(latest.wakes(), 1);

  // A short destination takes what fits and leaves the rest queued.
  EXPECT_EQ(read(port, latest, 2), (std::vector<uint8_t>{'a', 'b'}));
  EXPECT_EQ(read(port, latest, 16), (std::vector<uint8_t>{'c'}));
  EXPECT_EQ(read(port, latest, 16), std::nullopt);
}

TEST(Loopback, ClearingEitherSideEmptiesTheQueueAndWakesTheWriter) {
  const std::pair<bool, bool> sides[] = {{true, false}, {false, true}, {true, true}};
  for (auto [input, output] : sides) {
    LoopbackPort port(true, true);
    FlagWaker writer, reader;
    // One byte more than the queue holds, so that the last one has to park the writer.
    const auto data = counting(4097);
    EXPECT_EQ(write(port, writer, data), 4096u);
    EXPECT_EQ(write(port, writer, std::span(data).last(1)), std::nullopt);

    ASSERT_TRUE(port.clear_buffers(input, output).ok());
    EXPECT_EQ(port.in_waiting().value(), 0u);
    EXPECT_EQ(writer.wakes(), 1);
    EXPECT_EQ(read(port, reader, 16), std::nullopt);
  }

  LoopbackPort port(true, true);
  FlagWaker writer;
  const uint8_t one[] = {1};
  EXPECT_EQ(write(port, writer, one), 1u);
  // With neither side chosen the queued byte must survive.
  ASSERT_TRUE(port.clear_buffers(false, false).ok());
  EXPECT_EQ(port.in_waiting().value(), 1u);
}

TEST(Loopback, LinesAreLoopedAndEverySettingAccepted) {
  // The two arguments are the starting RTS and DTR levels; CTS reads back the first and DSR the
  // second.
  LoopbackPort port(false, true);
  EXPECT_FALSE(port.cts().value());
  EXPECT_TRUE(port.dsr().value());
  EXPECT_FALSE(port.ri().value());
  EXPECT_TRUE(port.cd().value());

  for (auto parity : {Parity::Mark, Parity::Space}) {
    Settings s;
    s.parity = parity;
    s.bytesize = 5;
    s.stopbits = Stopbits::OnePointFive;
    s.baudrate = 12345;
    // configure also sets both lines, here to the opposite of how the port was built.
    ASSERT_TRUE(port.configure(s, true, false).ok());
  }
  EXPECT_TRUE(port.cts().value());
  EXPECT_FALSE(port.dsr().value());

  ASSERT_TRUE(port.set_rts(false).ok());
  ASSERT_TRUE(port.set_dtr(true).ok());
  EXPECT_FALSE(port.cts().value());
  EXPECT_TRUE(port.dsr().value());

  EXPECT_TRUE(port.set_break_state(true).ok());
  // With no descriptor behind the port, there is none to report or to drain.
  EXPECT_EQ(port.fileno(), std::nullopt);
  EXPECT_TRUE(port.drain_handle().value().empty());
  EXPECT_FALSE(port.cancel_write().value());
  EXPECT_EQ(port.detach_write(), 0u);
}

TEST(Loopback, VectoredWriteTakesTheFirstNonEmptySlice) {
  LoopbackPort port(true, true);
  FlagWaker w;
  const uint8_t ab[] = {'a', 'b'}, cd[] = {'c', 'd'};
  const std::span<const uint8_t> slices[] = {{}, ab, cd};
  auto waker = w.waker();
  rt::Context cx(waker);
  auto p = port.poll_write_vectored(cx, slices);
  ASSERT_TRUE(p.is_ready());
  // The empty slice is skipped and cd stays unwritten despite the free room, so a caller has to go
  // by the count and send the rest itself.
  EXPECT_EQ(p.value().value(), 2u);
  EXPECT_EQ(read(port, w, 16), (std::vector<uint8_t>{'a', 'b'}));
}

TEST(Loopback, DroppingThePortDropsParkedWakersUnwoken) {
  FlagWaker reader;
  {
    // The inner scope destroys the port while its waker is still parked, before the wakes are
    // counted.
    LoopbackPort port(true, true);
    EXPECT_EQ(read(port, reader, 1), std::nullopt);
  }
  EXPECT_EQ(reader.wakes(), 0);
}

// A reader and a writer on two threads, each parking on its own waker: all
// bytes arrive in order, so no wake is lost between a pending poll and the
// other side's progress.
TEST(Loopback, WakersHandOffAcrossThreads) {
  LoopbackPort port(true, true);
  const auto data = counting(20000);
  std::vector<uint8_t> received;

  std::thread reader([&] {
    FlagWaker w;
    while (received.size() < data.size()) {
      // Read before polling: a wake that arrives between the pending poll and wait_past then
      // counts as new. Read after the poll, it would already be included in seen, and the thread
      // would wait for another one.
      const int seen = w.wakes();
      auto got = read(port, w, 1500);
      if (!got) {
        ASSERT_TRUE(w.wait_past(seen));
        continue;
      }
      received.insert(received.end(), got->begin(), got->end());
    }
  });
  std::thread writer([&] {
    FlagWaker w;
    size_t sent = 0;
    while (sent < data.size()) {
      const int seen = w.wakes();
      // At most 3000 bytes are offered at a time, or whatever remains. The queue may take fewer,
      // so sent advances by the returned count.
      auto n = write(port, w, std::span(data).subspan(sent, std::min<size_t>(3000, data.size() - sent)));
      if (!n) {
        ASSERT_TRUE(w.wait_past(seen));
        continue;
      }
      sent += *n;
    }
  });
  writer.join();
  reader.join();
  // Only the reader thread fills received, so it is compared after the join.
  EXPECT_EQ(received, data);
}

}  // namespace
}  // namespace tambrelon::backend
