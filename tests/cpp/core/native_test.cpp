// Device ports through PortCore, on pseudo-terminals: opening, configuring,
// the synchronous slots, and reads and writes on the process-wide runtime.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/backend/native.h"
#include "core/port.h"
#include "support/pty_pair.h"
#include "support/pty_speed.h"
#include "support/run_on_runtime.h"
#include "core/runtime.h"

namespace tambrelon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::open_fd_count;
using testing::PtyPair;

using testing::run;

// A failed open is only recorded here, and the port still comes back closed. Tests that go on to
// use the descriptor should therefore assert is_open() first. The streamed error text is evaluated
// only when the expectation fails, so error() is not touched after a good open.
std::shared_ptr<PortCore> open_port(const std::string& path, Settings s = {}) {
  auto core = PortCore::create(path, s);
  auto opened = core->open();
  EXPECT_TRUE(opened.ok()) << opened.error().display();
  return core;
}

// Works for device ports only: the first value() unwraps the Result and the second the optional
// descriptor, which is empty for the loopback. The struct starts zeroed, so a failed tcgetattr
// does not hand back indeterminate flags.
termios attributes(const std::shared_ptr<PortCore>& core) {
  termios t{};
  EXPECT_EQ(::tcgetattr(core->fileno().value().value(), &t), 0);
  return t;
}

// Bytes sent on the master reach the slave's input queue a little later.
bool wait_for_input(const std::shared_ptr<PortCore>& core, size_t n) {
  // Polls once a millisecond for at most two seconds. An in_waiting() that fails counts as "not
  // there yet", so a closed port yields false only after the full wait.
  for (auto end = Clock::now() + 2s; Clock::now() < end; std::this_thread::sleep_for(1ms)) {
    auto w = core->in_waiting();
    if (w.ok() && w.value() >= n) return true;
  }
  return false;
}

// A failed read also gives an empty string, but the expectation above it has then already failed
// the test, so comparing with "" cannot hide an error.
std::string text(const Result<Bytes>& r) {
  EXPECT_TRUE(r.ok()) << r.error().display();
  return r.ok() ? std::string(r.value().begin(), r.value().end()) : std::string();
}

struct Configuration {
  const char* name;
  Settings settings;
  // Bits in a "set" mask must be on and bits in a "clear" mask must be off; a bit named in neither
  // is not checked. A mask of 0 makes its check trivially true.
  tcflag_t cflag_set, cflag_clear, iflag_set, iflag_clear;
};

// The rate is stored before edit runs, so an edit that touches baudrate would win. Whatever edit
// leaves alone keeps the Settings default.
Settings make(uint32_t baud, auto&& edit) {
  Settings s;
  s.baudrate = baud;
  edit(s);
  return s;
}

constexpr tcflag_t kSoftFlow = IXON | IXOFF;

class NativeConfigure : public ::testing::TestWithParam<Configuration> {};

TEST_P(NativeConfigure, AppliesTheSettingsAndTheExactRate) {
  const auto& c = GetParam();
  PtyPair pty;
  auto core = open_port(pty.path(), c.settings);
  ASSERT_TRUE(core->is_open());
  const termios t = attributes(core);
  // Compared as a plain number, since 250000 has no B constant in termios to compare with.
  EXPECT_EQ(testing::output_speed(core->fileno().value().value()), c.settings.baudrate);
  // CSIZE masks a multi-bit field, not a flag, so the field is compared whole. No configuration in
  // the table changes the data bits, hence CS8 for each.
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & c.cflag_set, c.cflag_set);
  EXPECT_EQ(t.c_cflag & c.cflag_clear, 0u);
  EXPECT_EQ(t.c_iflag & c.iflag_set, c.iflag_set);
  EXPECT_EQ(t.c_iflag & c.iflag_clear, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Pty, NativeConfigure,
    ::testing::Values(
        Configuration{"Plain9600", make(9600, [](Settings&) {}), 0, PARENB | CSTOPB | CRTSCTS, 0,
                      kSoftFlow | IXANY | INPCK | ISTRIP},
        Configuration{"Fast115200WithSoftwareFlow", make(115200, [](Settings& s) { s.xonxoff = true; }),
                      0, CRTSCTS, kSoftFlow, INPCK | ISTRIP},
        // 1.5 stop bits is not a thing termios can say; two is the nearer.
        Configuration{"Custom250000OneAndAHalfStopBits",
                      make(250000, [](Settings& s) { s.stopbits = Stopbits::OnePointFive; }), CSTOPB,
                      CRTSCTS, 0, kSoftFlow},
        Configuration{"BothFlowControls",
                      make(19200,
                           [](Settings& s) {
                             s.rtscts = true;
                             s.xonxoff = true;
                           }),
                      CRTSCTS, 0, kSoftFlow, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NativePort, ModemLinesAPtyLacksFailOnlyOutsideConfiguration) {
  PtyPair pty;
  auto core = open_port(pty.path());  // configure wrote both lines and ignored the refusal
  ASSERT_TRUE(core->is_open());
  // Both calls go to the same open port, so the second also shows that the first refusal did not
  // close it. Unlike during open, the errors reach the caller here.
  for (auto r : {core->with_backend([](backend::Backend& b) { return b.set_rts(false); }),
                 core->with_backend([](backend::Backend& b) { return b.set_dtr(true); })}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), SerialError::Kind::Io);
    EXPECT_TRUE(r.error().os_errno() == ENOTTY || r.error().os_errno() == EINVAL) << r.error().display();
  }
  EXPECT_FALSE(core->cts().ok());
  EXPECT_TRUE(core->is_open());
}

TEST(NativePort, FilenoIsTheOpenDevice) {
  PtyPair pty;
  auto core = open_port(pty.path());
  const int fd = core->fileno().value().value();
  ASSERT_TRUE(::isatty(fd));
  // ttyname returns a pointer to a static buffer, so the name is copied into a string before the
  // comparison.
  EXPECT_EQ(std::string(::ttyname(fd)), pty.path());
  const int flags = ::fcntl(fd, F_GETFL);
  // The access mode is a value inside the status flags and has to be masked out before comparing.
  EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
  EXPECT_NE(flags & O_NONBLOCK, 0);
  // Close-on-exec belongs to the descriptor, not to the open file, so it is read with F_GETFD
  // rather than F_GETFL.
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
}

struct OpenFailure {
  const char* name;
  std::string port;
  std::string message;
};

class NativeOpenFails : public ::testing::TestWithParam<OpenFailure> {};

TEST_P(NativeOpenFails, WithTheWrappedErrnoText) {
  const auto& c = GetParam();
  auto core = PortCore::create(c.port, Settings{});
  auto r = core->open();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), SerialError::Kind::Io);
  EXPECT_EQ(r.error().display(), c.message);
  EXPECT_EQ(r.error().os_errno(), ENOENT);
  EXPECT_FALSE(core->is_open());
}

// Only a full "loop://" prefix means the loopback; the shorter names are
// device paths like any other (relative ones, here).
INSTANTIATE_TEST_SUITE_P(
    Names, NativeOpenFails,
    ::testing::Values(
        OpenFailure{"Missing", "/dev/tambrelon-missing",
                    "could not open port /dev/tambrelon-missing: [Errno 2] No such file or directory"},
        OpenFailure{"SchemeOneSlash", "loop:/", "could not open port loop:/: [Errno 2] No such file or directory"},
        OpenFailure{"SchemeNoSlash", "loop:", "could not open port loop:: [Errno 2] No such file or directory"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NativeOpen, AnyCaseOfTheLoopSchemeIsTheLoopback) {
  auto core = open_port("LOOP://x");
  ASSERT_TRUE(core->is_open());
  // The call succeeds with an empty optional: having no descriptor is not an error for the
  // loopback.
  EXPECT_EQ(core->fileno().value(), std::nullopt);
}

struct LockConflict {
  const char* name;
  int held;  // flock held by another open file of the device
  bool exclusive;
  std::string reason;
};

class NativeLocks : public ::testing::TestWithParam<LockConflict> {};

TEST_P(NativeLocks, AConflictFailsTheOpenWithoutAnErrno) {
  const auto& c = GetParam();
  PtyPair pty;
  // flock locks belong to the open file description, so a second open of the path conflicts with
  // the port even within one process. O_NOCTTY keeps the pty from becoming the controlling
  // terminal.
  const int other = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, c.held | LOCK_NB), 0);
  Settings s;
  s.exclusive = c.exclusive;
  auto core = PortCore::create(pty.path(), s);
  // The conflicting lock must still be held during this call. The other descriptor is closed
  // before the assertions, because a failing ASSERT returns at once and would leak it.
  auto r = core->open();
  ::close(other);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "could not open port " + pty.path() + ": " + c.reason);
  EXPECT_EQ(r.error().os_errno(), std::nullopt);
  EXPECT_FALSE(core->is_open());
}

INSTANTIATE_TEST_SUITE_P(
    Pty, NativeLocks,
    ::testing::Values(LockConflict{"ExclusiveAgainstShared", LOCK_SH, true,
                                   "Unable to acquire exclusive lock on serial port"},
                      LockConflict{"SharedAgainstExclusive", LOCK_EX, false,
                                   "Unable to acquire shared lock on serial port"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NativeLocks, TwoSharedPortsCoexistAndAnExclusiveOneIsTurnedAway) {
  PtyPair pty;
  // Both shared ports stay in scope to the end of the test, so their locks are still held when the
  // exclusive open is tried.
  auto first = open_port(pty.path());
  auto second = open_port(pty.path());
  EXPECT_TRUE(first->is_open() && second->is_open());
  Settings s;
  s.exclusive = true;
  auto third = PortCore::create(pty.path(), s);
  auto r = third->open();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "could not open port " + pty.path() + ": Unable to acquire exclusive lock on serial port");
}

TEST(NativeOpen, MarkOrSpaceParityLeavesNothingOpen) {
  PtyPair pty;
  // The runtime's reactor makes its own descriptors at the first device
  // open; they are not ours to count.
  open_port(pty.path())->close();
  for (auto [parity, message] : {std::pair{Parity::Mark, "Invalid parity: 'M'"},
                                 std::pair{Parity::Space, "Invalid parity: 'S'"}}) {
    const int before = open_fd_count();
    Settings s;
    s.parity = parity;
    auto core = PortCore::create(pty.path(), s);
    auto r = core->open();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), SerialError::Kind::InvalidValue);
    EXPECT_EQ(r.error().display(), message);
    EXPECT_FALSE(core->is_open());
    // Counted while core and r are still alive, so the failed open itself must have closed the
    // descriptor; the destructor cannot be what cleans up.
    EXPECT_EQ(open_fd_count(), before);
  }
}

TEST(NativeOpen, MarkParityOnAnOpenPortChangesNothing) {
  PtyPair pty;
  Settings s;
  s.baudrate = 115200;
  auto core = open_port(pty.path(), s);
  Settings changed = s;
  // The bad parity travels with a valid new rate and flow control. If configure applied those
  // before rejecting the parity, the rate would read 9600 or the IXON and IXOFF bits would be on
  // below.
  changed.parity = Parity::Mark;
  changed.baudrate = 9600;
  changed.xonxoff = true;
  auto r = core->with_backend([&](backend::Backend& b) { return b.configure(changed, true, true); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "Invalid parity: 'M'");
  EXPECT_TRUE(core->is_open());
  EXPECT_EQ(testing::output_speed(core->fileno().value().value()), 115200u);
  EXPECT_EQ(attributes(core).c_iflag & kSoftFlow, 0u);
}

TEST(NativePort, ResetInputDiscardsReceivedBytesAndResetOutputLeavesThem) {
  PtyPair pty;
  Settings s;
  s.timeout = Seconds{int64_t{0}};
  auto core = open_port(pty.path(), s);
  ASSERT_TRUE(pty.send("abc"));
  ASSERT_TRUE(wait_for_input(core, 3));
  // Done while three bytes are waiting and before the input reset; in the other order there would
  // be nothing left to show that the input survives.
  ASSERT_TRUE(core->reset_output_buffer().ok());
  EXPECT_EQ(core->in_waiting().value(), 3u);
  ASSERT_TRUE(core->reset_input_buffer().ok());
  EXPECT_EQ(core->in_waiting().value(), 0u);
  EXPECT_EQ(text(run(PortCore::read(core, 10))), "");
  ASSERT_TRUE(pty.send("d"));
  ASSERT_TRUE(wait_for_input(core, 1));
  EXPECT_EQ(text(run(PortCore::read(core, 10))), "d");
}

TEST(NativePort, DrainHandleIsAClosedOnExecDuplicateOwnedByTheDrain) {
  PtyPair pty;
  auto core = open_port(pty.path());
  const int fd = core->fileno().value().value();
  auto drain = core->with_backend([](backend::Backend& b) { return b.drain_handle(); });
  ASSERT_TRUE(drain.ok());
  const int dup = drain.value().fd().value();
  EXPECT_GE(dup, 3);
  EXPECT_NE(dup, fd);
  EXPECT_NE(::fcntl(dup, F_GETFD) & FD_CLOEXEC, 0);
  // A duplicate has another number but the same device behind it, so the two are matched by
  // st_rdev.
  struct stat a{}, b{};
  ASSERT_EQ(::fstat(fd, &a), 0);
  ASSERT_EQ(::fstat(dup, &b), 0);
  EXPECT_EQ(a.st_rdev, b.st_rdev);
  // Replacing the held Drain destroys it, which has to close the duplicate; fcntl on the old
  // number then fails.
  drain = backend::Drain{};
  EXPECT_EQ(::fcntl(dup, F_GETFD), -1);

  // A whole flush leaves no descriptor behind either.
  const int before = open_fd_count();
  auto flushed = run(PortCore::flush(core));
  EXPECT_TRUE(flushed.ok()) << flushed.error().display();
  EXPECT_EQ(open_fd_count(), before);
}

TEST(NativeRuntime, StartedByADeviceOpenAndNotByTheLoopback) {
  // In a fresh process: the other tests here start the shared runtime.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style runs the binary anew for this statement, so runtime::started() begins
  // false. The exit code names the step that failed: 1 for a runtime already running, 2 for the
  // loopback, 3 for the device. _Exit leaves without running destructors.
  EXPECT_EXIT(
      {
        if (runtime::started()) std::_Exit(1);
        auto loop = PortCore::create(std::string("loop://"), Settings{});
        if (!loop->open().ok() || runtime::started()) std::_Exit(2);
        PtyPair pty;
        auto device = PortCore::create(pty.path(), Settings{});
        if (!device->open().ok() || !runtime::started()) std::_Exit(3);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(NativeIo, ZeroTimeoutTakesWhatIsThere) {
  PtyPair pty;
  Settings s;
  s.timeout = Seconds{int64_t{0}};
  auto core = open_port(pty.path(), s);
  EXPECT_EQ(text(run(PortCore::read(core, 10))), "");  // nothing there yet
  ASSERT_TRUE(pty.send("hello"));
  ASSERT_TRUE(wait_for_input(core, 5));
  // Five bytes wait: this read takes its three and leaves two, and the next returns those two
  // although it asks for 100.
  EXPECT_EQ(text(run(PortCore::read(core, 3))), "hel");
  EXPECT_EQ(text(run(PortCore::read(core, 100))), "lo");
  EXPECT_EQ(text(run(PortCore::read(core, 100))), "");
  EXPECT_TRUE(core->is_open());
}

TEST(NativeIo, BytesCrossTheLineBothWays) {
  PtyPair pty;
  Settings s;
  // Bounds the read below, so a lost answer fails the test instead of hanging it.
  s.timeout = Seconds{2.0};
  auto core = open_port(pty.path(), s);
  auto w = run(PortCore::write_with(core, Bytes{'p', 'i', 'n', 'g'}, false));
  ASSERT_TRUE(w.ok()) << w.error().display();
  EXPECT_EQ(w.value(), 4u);
  EXPECT_EQ(pty.receive(4), "ping");
  std::thread answer([&] {
    std::this_thread::sleep_for(50ms);  // the read waits for it
    EXPECT_TRUE(pty.send("pong"));
  });
  EXPECT_EQ(text(run(PortCore::read(core, 4))), "pong");
  // The thread uses pty by reference and must be joined before pty goes away; destroying a
  // joinable thread would also terminate the process.
  answer.join();
}

TEST(NativeIo, AMasterClosingDuringAReadEndsItAndClosesThePort) {
  PtyPair pty;
  auto core = open_port(pty.path());  // no timeout: only the hang-up ends the read
  std::thread hangup([&] {
    std::this_thread::sleep_for(100ms);
    pty.close_master();
  });
  const auto t0 = Clock::now();
  auto r = run(PortCore::read(core, 10));
  hangup.join();
  // The clock starts after the thread does, so slightly less than its 100ms sleep may be measured;
  // 90ms leaves room for that.
  EXPECT_GE(Clock::now() - t0, 90ms);  // an empty line is no hang-up
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(port::is_device_gone(r.error())) << r.error().display();
  // Nothing in the test closes the port; the failing read did.
  EXPECT_FALSE(core->is_open());
}

// Without the shift the bytes would repeat every 256 positions. With it, positions 0, 1 and 2 give
// 0, 131 and 6, and position 512 gives 1 instead of 0 again. The whole sequence repeats after 128
// KiB, so a loss of exactly that length shows only in the byte count.
uint8_t pattern(size_t i) { return static_cast<uint8_t>((i * 131) ^ (i >> 9)); }

// Checks a chunk that begins at offset in the stream and returns the absolute position of the
// first wrong byte. SIZE_MAX means none, which is also the answer for an empty chunk.
size_t first_mismatch(const Bytes& got, size_t offset) {
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != pattern(offset + i)) return offset + i;
  return SIZE_MAX;
}

TEST(NativeIo, MiBsBothWaysWithCancelledReadsKeepEveryByte) {
  constexpr size_t kIn = 3 << 20, kOut = 2 << 20;
  PtyPair pty;
  Settings s;
  s.timeout = Seconds{0.5};
  auto core = open_port(pty.path(), s);
  std::atomic<bool> done{false};

  std::thread feeder([&] {
    Bytes all(kIn);
    for (size_t i = 0; i < kIn; ++i) all[i] = pattern(i);
    // Send sizes run 1, 8, 57, 400, 2801, 3226 and so on, never above 8191, so chunk edges keep
    // shifting against the reads. The min trims the last one to end exactly at kIn.
    for (size_t at = 0, step = 1; at < kIn; at += step, step = step * 7 % 8191 + 1)
      if (!pty.send(all.data() + at, std::min(step, kIn - at))) return;
  });
  std::thread canceller([&] {
    while (!done.load()) {
      // Wakes the read in progress about every 300us, so many reads end early and the bytes they
      // had taken must still turn up in order.
      core->cancel_read().notify_one();
      std::this_thread::sleep_for(300us);
    }
  });
  std::thread sender([&] {
    for (size_t at = 0, step = 1000; at < kOut; at += step) {
      Bytes chunk(std::min(step, kOut - at));
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = pattern(at + i);
      auto w = run(PortCore::write_with(core, chunk, false));
      // Inside a thread's lambda an ASSERT leaves only that lambda; the test body goes on and
      // still joins.
      ASSERT_TRUE(w.ok()) << w.error().display();
      ASSERT_EQ(w.value(), chunk.size());
    }
  });
  // Runs alongside the sender because a pty buffers far less than 2 MiB, and writes would stall
  // with nobody receiving.
  std::thread drainer([&] {
    std::string got = pty.receive(kOut);
    ASSERT_EQ(got.size(), kOut);
    EXPECT_EQ(first_mismatch(Bytes(got.begin(), got.end()), 0), SIZE_MAX);
  });

  size_t received = 0, mismatch = SIZE_MAX;
  // An empty result from a cancelled or timed-out read is no failure; it adds nothing and the loop
  // goes on. The deadline is checked between reads.
  for (auto end = Clock::now() + 60s; received < kIn && Clock::now() < end;) {
    auto r = run(PortCore::read(core, 10000));
    if (!r.ok()) {
      ADD_FAILURE() << r.error().display();
      // A break and not a return, since the four threads still have to be joined.
      break;
    }
    // Keeps the first bad position only; once one byte is missing, what follows would mismatch
    // too.
    if (mismatch == SIZE_MAX) mismatch = first_mismatch(r.value(), received);
    received += r.value().size();
  }
  // Must come before the joins, as the canceller loops until it sees this.
  done = true;
  feeder.join();
  canceller.join();
  sender.join();
  drainer.join();
  // The count catches bytes lost or repeated at the end, and the mismatch check catches wrong or
  // reordered ones earlier.
  EXPECT_EQ(received, kIn);
  EXPECT_EQ(mismatch, SIZE_MAX);
}

}  // namespace
}  // namespace tambrelon
