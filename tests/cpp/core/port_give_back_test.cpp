// Bytes that a read took and never delivered: dropping the read gives them
// back in front of the port's input, on the loopback and on a pty.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "core/port.h"
#include "core/runtime.h"
#include "rt/block_on.h"
#include "rt/race.h"
#include "rt/timer.h"
#include "support/pty_pair.h"
#include "support/run_on_runtime.h"

namespace tambrelon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::PtyPair;
using testing::run;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// One port and a way to make bytes arrive at it.
class Line {
 public:
  Line(bool pty, Settings s) {
    if (pty) pty_.emplace();
    core_ = PortCore::create(pty_ ? pty_->path() : std::string("loop://"), std::move(s));
    EXPECT_TRUE(core_->open().ok());
  }
  ~Line() { core_->close(); }

  const std::shared_ptr<PortCore>& core() const { return core_; }
  PtyPair* pty() { return pty_ ? &*pty_ : nullptr; }

  // Sends s and waits until all of it (and what was there) is waiting.
  void arrive(std::string_view s) {
    const size_t before = core_->in_waiting().value();
    if (pty_) {
      ASSERT_TRUE(pty_->send(s));
    } else {
      auto w = run(PortCore::write_with(core_, bytes(s), false));
      ASSERT_TRUE(w.ok());
    }
    auto end = Clock::now() + 5s;
    while (core_->in_waiting().value() < before + s.size() && Clock::now() < end) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(core_->in_waiting().value(), before + s.size());
  }

 private:
  std::optional<PtyPair> pty_;
  std::shared_ptr<PortCore> core_;
};

Settings timeout(double seconds) {
  Settings s;
  s.timeout = Seconds{seconds};
  return s;
}

using ReadOp = std::function<rt::Future<Result<Bytes>>(std::shared_ptr<PortCore>)>;

rt::Future<Result<Bytes>> joined_lines(std::shared_ptr<PortCore> core) {
  auto r = co_await PortCore::readlines(core, std::nullopt);
  if (!r.ok()) co_return std::move(r).error();
  co_return port::joined(r.value());
}

struct Case {
  const char* name;
  ReadOp op;
  std::string before;  // there when the dropped read runs; it takes all
  std::string after;   // arrives after the drop; the next read ends with it
  double timeout;      // none of the reads ends by itself while polled here
};

const Case kCases[] = {
    {"read", [](auto c) { return PortCore::read(c, 10); }, "0123", "456789", 5.0},
    {"read_until", [](auto c) { return PortCore::read_until(c, bytes("!"), std::nullopt); }, "ab", "c!", 5.0},
    {"readline", [](auto c) { return PortCore::readline(c, std::nullopt); }, "ab", "cd\n", 5.0},
    // Two whole lines and part of a third come back in order; the next
    // readlines ends at its first quiet line.
    {"readlines", joined_lines, "l1\nl2\npa", "rt\n", 0.3},
};

class GiveBack : public ::testing::TestWithParam<bool> {};

TEST_P(GiveBack, ADroppedReadLeavesItsBytesForTheNextRead) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Line line(GetParam(), timeout(c.timeout));
    line.arrive(c.before);
    {
      auto h = runtime::runtime();
      rt::EnterGuard entered(h.value());
      std::optional<rt::Future<Result<Bytes>>> dropped(c.op(line.core()));
      EXPECT_FALSE(rt::block_on_until(*dropped, Clock::now() + 50ms).has_value());
      EXPECT_EQ(line.core()->in_waiting().value(), 0u);  // all taken
      dropped.reset();
    }
    EXPECT_EQ(line.core()->in_waiting().value(), c.before.size());
    line.arrive(c.after);
    auto r = run(c.op(line.core()));
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(text(r.value()), c.before + c.after);
  }
}

TEST_P(GiveBack, ResetInputCloseAndAStaleSessionDiscardTheBytes) {
  Line line(GetParam(), timeout(5.0));
  auto& core = line.core();
  auto h = runtime::runtime();
  rt::EnterGuard entered(h.value());
  auto taken = [&](std::string_view s) {
    line.arrive(s);
    auto f = std::make_unique<rt::Future<Result<Bytes>>>(PortCore::read(core, 100));
    EXPECT_FALSE(rt::block_on_until(*f, Clock::now() + 50ms).has_value());
    return f;
  };

  taken("abc").reset();
  ASSERT_EQ(core->in_waiting().value(), 3u);
  ASSERT_TRUE(core->reset_input_buffer().ok());
  EXPECT_EQ(core->in_waiting().value(), 0u);

  taken("def").reset();
  core->close();
  ASSERT_TRUE(core->open().ok());
  EXPECT_EQ(core->in_waiting().value(), 0u);

  // Closed and opened again while the read still holds its bytes: they are
  // the earlier opening's and reach no later one.
  auto stale = taken("ghi");
  const uint64_t session = core->session();
  core->close();
  ASSERT_TRUE(core->open().ok());
  EXPECT_NE(core->session(), session);
  stale.reset();
  EXPECT_EQ(core->in_waiting().value(), 0u);
  core->unread(session, bytes("xyz"));
  EXPECT_EQ(core->in_waiting().value(), 0u);

  // The input cleared while a read still holds its bytes (a cancel whose
  // drop lands after the reset): they stay gone, and what comes next is read.
  auto held = taken("jkl");
  ASSERT_TRUE(core->reset_input_buffer().ok());
  held.reset();
  EXPECT_EQ(core->in_waiting().value(), 0u);
  line.arrive("mn");
  auto r = run(PortCore::read(core, 2));
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(text(r.value()), "mn");
}

INSTANTIATE_TEST_SUITE_P(Ports, GiveBack, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Pty" : "Loopback"; });

TEST(GiveBack, AReadThatFailsWithTheDeviceStillFailsWithNoBytes) {
  PtyPair pty;
  auto core = PortCore::create(pty.path(), Settings{});  // no timeout
  ASSERT_TRUE(core->open().ok());
  ASSERT_TRUE(pty.send("012"));
  std::thread hangup([&] {
    std::this_thread::sleep_for(150ms);
    pty.close_master();
  });
  auto r = run(PortCore::read(core, 10));
  hangup.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(port::is_device_gone(r.error())) << r.error().display();
  EXPECT_FALSE(core->is_open());
  EXPECT_FALSE(core->in_waiting().ok());
}

// A read dropped at a random moment, as a race against a short timer drops
// it: whatever it took comes back.
rt::Future<Result<Bytes>> read_or_drop(std::shared_ptr<PortCore> core, size_t n, std::chrono::microseconds after) {
  auto won = co_await rt::race(PortCore::read(core, n), rt::Sleep(Clock::now() + after));
  if (won.index() == 1) co_return Bytes{};
  co_return std::get<0>(std::move(won));
}

TEST(GiveBack, ReadsDroppedAtRandomAgainstAWriterLoseNothingAndDoubleNothing) {
  constexpr size_t kTotal = 1 << 20;
  Line line(true, timeout(5.0));
  auto& core = line.core();
  Bytes sent(kTotal);
  for (size_t i = 0; i < kTotal; ++i) sent[i] = static_cast<uint8_t>((i * 131) ^ (i >> 8));
  // The feeder pauses now and then, so that some reads certainly outlive
  // their timer however fast the reader keeps up.
  std::thread feeder([&] {
    for (size_t at = 0, step = 1; at < kTotal; at += step, step = step * 7 % 997 + 1) {
      if (at / (64 << 10) != (at + step) / (64 << 10)) std::this_thread::sleep_for(5ms);
      if (!line.pty()->send(sent.data() + at, std::min(step, kTotal - at))) return;
    }
  });
  Bytes got;
  size_t dropped = 0;
  const auto end = Clock::now() + 60s;
  for (size_t i = 0; got.size() < kTotal && Clock::now() < end; ++i) {
    const auto after = std::chrono::microseconds(50 + (i * 37) % 400);
    // Never more than is still to come, so the last read can finish.
    const size_t n = std::min<size_t>(1 + (i * 53) % 16000, kTotal - got.size());
    auto r = run(read_or_drop(core, n, after));
    if (!r.ok()) {
      ADD_FAILURE() << r.error().display();
      break;
    }
    if (r.value().empty()) ++dropped;
    got.insert(got.end(), r.value().begin(), r.value().end());
  }
  feeder.join();
  EXPECT_GT(dropped, 0u);
  ASSERT_EQ(got.size(), kTotal);
  EXPECT_TRUE(got == sent);
}

}  // namespace
}  // namespace tambrelon
