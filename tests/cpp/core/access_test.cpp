// The access layer on pseudo-terminals: the slave side stands in for a
// serial device, the master side for whatever is at the other end of it.
#include <fcntl.h>
#include <pty.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "core/backend/access_errno.h"
#include "core/backend/serial_access.h"
#include "core/backend/termios_edits.h"
#include "support/pty_speed.h"

namespace tambrelon::backend::access {
namespace {

using Kind = PortAccessErrorKind;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_;
};

// A pty whose slave nobody holds open: the layer's open is the first.
class Pty {
 public:
  Pty() {
    int master = -1, slave = -1;
    char name[128] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    ::close(slave);
    master_ = Fd(master);
    path_ = name;
  }
  const std::string& path() const { return path_; }
  int master() const { return master_.get(); }
  void close_master() { master_.reset(); }

  // Another open of the device, outside the layer.
  Fd open_slave() const { return Fd(::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)); }

  void send(std::string_view bytes) const {
    ASSERT_EQ(::write(master(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

 private:
  Fd master_;
  std::string path_;
};

Device open_ok(const std::string& path, std::uint32_t baud = 9600, bool exclusive = false) {
  auto r = open(path, baud, exclusive);
  if (!r) throw std::runtime_error("open failed: " + r.error().description);
  return std::move(r).value();
}

termios attributes(int fd) {
  termios t{};
  EXPECT_EQ(::tcgetattr(fd, &t), 0) << std::strerror(errno);
  return t;
}

std::size_t open_fd_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The pty moves bytes from master to slave on a kernel worker, not at once.
std::uint32_t wait_for_input(int fd, std::uint32_t want) {
  std::uint32_t n = 0;
  for (int i = 0; i < 200; ++i) {
    auto r = bytes_to_read(fd);
    if (!r) return 0;
    if ((n = r.value()) >= want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return n;
}

void expect_error(const PortAccessError& e, Kind kind, const std::string& text) {
  EXPECT_EQ(e.kind, kind);
  EXPECT_EQ(e.description, text);
}

bool same_record(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
         ::cfgetispeed(&a) == ::cfgetispeed(&b) && ::cfgetospeed(&a) == ::cfgetospeed(&b);
}

TEST(AccessOpen, RawEightNOneWhateverTheTerminalHadBefore) {
  Pty pty;
  {  // leave the terminal cooked, with parity, two stop bits and flow control
    Fd other = pty.open_slave();
    termios t = attributes(other.get());
    t.c_lflag |= ICANON | ECHO;
    t.c_oflag |= OPOST;
    t.c_iflag |= IXON | IXOFF | ICRNL;
    t.c_cflag |= CSTOPB | CRTSCTS | PARODD;
    t.c_cflag &= ~CLOCAL;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 5;
    ASSERT_EQ(::tcsetattr(other.get(), TCSANOW, &t), 0);
  }
  Device dev = open_ok(pty.path(), 19200);
  const termios t = attributes(dev.fd());
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL), 0u);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | PARODD | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
  EXPECT_EQ(t.c_cc[VMIN], 1);
  EXPECT_EQ(t.c_cc[VTIME], 0);
  EXPECT_EQ(::cfgetospeed(&t), static_cast<speed_t>(B19200));

  const int fl = ::fcntl(dev.fd(), F_GETFL);
  EXPECT_EQ(fl & O_ACCMODE, O_RDWR);
  EXPECT_NE(fl & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(dev.fd(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(AccessOpen, DroppingTheDeviceClosesIt) {
  Pty pty;
  const auto before = open_fd_count();
  int fd = -1;
  {
    Device dev = open_ok(pty.path());
    fd = dev.fd();
    Device moved = std::move(dev);
    EXPECT_EQ(moved.fd(), fd);
    EXPECT_EQ(dev.fd(), -1);
  }
  EXPECT_EQ(open_fd_count(), before);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST(AccessOpen, NonZeroBaudDiscardsWhatWaitedAndZeroKeepsIt) {
  Pty pty;
  Device first = open_ok(pty.path(), 0);  // raw, so that a count needs no newline
  pty.send("abc");
  ASSERT_EQ(wait_for_input(first.fd(), 3), 3u);
  Device keep = open_ok(pty.path(), 0);
  EXPECT_EQ(bytes_to_read(keep.fd()).value(), 3u);
  Device flush = open_ok(pty.path(), 9600);
  EXPECT_EQ(bytes_to_read(flush.fd()).value(), 0u);
}

TEST(AccessOpen, FailuresGiveTheTableTextAndLeaveNothingOpen) {
  const auto before = open_fd_count();
  auto missing = open("/dev/tambrelon-no-such-device", 9600, false);
  ASSERT_FALSE(missing);
  expect_error(missing.error(), Kind::Io, "No such file or directory");

  // Opens, then finds it is no terminal: the descriptor must not leak.
  auto not_tty = open("/dev/null", 9600, false);
  ASSERT_FALSE(not_tty);
  expect_error(not_tty.error(), Kind::Io, "Not a typewriter");

  auto nul = open(std::string_view("/dev/null\0x", 11), 9600, false);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind, Kind::InvalidInput);
  EXPECT_EQ(open_fd_count(), before);
}

struct LockCase {
  const char* name;
  int held;         // flock held by another open file
  bool exclusive;   // what the layer asks for
  const char* text;
};

class AccessLock : public ::testing::TestWithParam<LockCase> {};

TEST_P(AccessLock, HeldElsewhereFailsWithItsTextAndClosesTheDevice) {
  const auto& c = GetParam();
  Pty pty;
  Fd other = pty.open_slave();
  ASSERT_EQ(::flock(other.get(), c.held | LOCK_NB), 0);
  const auto before = open_fd_count();

  auto r = open(pty.path(), 9600, c.exclusive);
  ASSERT_FALSE(r);
  expect_error(r.error(), Kind::NoDevice, c.text);
  EXPECT_EQ(open_fd_count(), before);

  // Once the other lock goes, the same open works.
  other.reset();
  EXPECT_TRUE(open(pty.path(), 9600, c.exclusive));
}

INSTANTIATE_TEST_SUITE_P(
    Conflicts, AccessLock,
    ::testing::Values(
        LockCase{"ExclusiveAgainstShared", LOCK_SH, true,
                 "Unable to acquire exclusive lock on serial port"},
        LockCase{"ExclusiveAgainstExclusive", LOCK_EX, true,
                 "Unable to acquire exclusive lock on serial port"},
        LockCase{"SharedAgainstExclusive", LOCK_EX, false,
                 "Unable to acquire shared lock on serial port"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AccessLock, SharedOpensCoexistAndAnExclusiveOneHoldsTheLock) {
  Pty pty;
  Device a = open_ok(pty.path(), 9600, false);
  Device b = open_ok(pty.path(), 9600, false);
  Fd probe = pty.open_slave();
  EXPECT_EQ(::flock(probe.get(), LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  EXPECT_EQ(::flock(probe.get(), LOCK_SH | LOCK_NB), 0);
  ::flock(probe.get(), LOCK_UN);

  {
    Pty other_pty;
    Device excl = open_ok(other_pty.path(), 9600, true);
    // TIOCEXCL turns away other opens, except root's; the flock then does.
    Fd second = other_pty.open_slave();
    if (second.get() >= 0) {
      EXPECT_EQ(::flock(second.get(), LOCK_SH | LOCK_NB), -1);
    } else {
      EXPECT_EQ(errno, EBUSY);
    }
  }
}

// The edits, on records: a pty forces CS8 and drops PARENB, so data bits and
// parity can only be seen here.
struct EditCase {
  const char* name;
  std::function<void(termios&)> edit;
  tcflag_t cflag_clear, cflag_set, iflag_clear;
};

termios busy_record() {
  termios t{};
  t.c_iflag = IXON | IXOFF | IXANY | INPCK;
  t.c_cflag = CS6 | PARENB | PARODD | CSTOPB | CRTSCTS | CREAD | CLOCAL | HUPCL;
  t.c_lflag = 0;
  t.c_cc[VMIN] = 0;
  ::cfsetspeed(&t, B57600);
  return t;
}

class AccessEdit : public ::testing::TestWithParam<EditCase> {};

TEST_P(AccessEdit, ChangesOnlyItsOwnFlags) {
  const auto& c = GetParam();
  termios want = busy_record();
  want.c_cflag = (want.c_cflag & ~c.cflag_clear) | c.cflag_set;
  want.c_iflag &= ~c.iflag_clear;
  termios got = busy_record();
  c.edit(got);
  EXPECT_TRUE(same_record(got, want)) << std::hex << "cflag " << got.c_cflag << " want "
                                      << want.c_cflag << ", iflag " << got.c_iflag << " want "
                                      << want.c_iflag;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, AccessEdit,
    ::testing::Values(
        EditCase{"Bits5", [](termios& t) { edit::data_bits(t, 5); }, CSIZE, CS5, 0},
        EditCase{"Bits7", [](termios& t) { edit::data_bits(t, 7); }, CSIZE, CS7, 0},
        EditCase{"Bits8", [](termios& t) { edit::data_bits(t, 8); }, CSIZE, CS8, 0},
        EditCase{"Bits9GivesEight", [](termios& t) { edit::data_bits(t, 9); }, CSIZE, CS8, 0},
        EditCase{"Bits0GivesEight", [](termios& t) { edit::data_bits(t, 0); }, CSIZE, CS8, 0},
        EditCase{"ParityNone", [](termios& t) { edit::parity(t, Parity::None); },
                 PARENB | PARODD, 0, 0},
        EditCase{"ParityEven", [](termios& t) { edit::parity(t, Parity::Even); },
                 PARENB | PARODD, PARENB, 0},
        EditCase{"ParityOdd", [](termios& t) { edit::parity(t, Parity::Odd); },
                 PARENB | PARODD, PARENB | PARODD, 0},
        EditCase{"StopOne", [](termios& t) { edit::stop_bits(t, StopBits::One); }, CSTOPB, 0, 0},
        EditCase{"StopTwo", [](termios& t) { edit::stop_bits(t, StopBits::Two); }, 0, CSTOPB, 0},
        EditCase{"FlowNone", [](termios& t) { edit::flow_control(t, false); }, CRTSCTS, 0,
                 IXON | IXOFF},
        EditCase{"FlowHardware", [](termios& t) { edit::flow_control(t, true); }, 0, CRTSCTS,
                 IXON | IXOFF},
        EditCase{"SevenEvenTwo",
                 [](termios& t) {
                   edit::data_bits(t, 7);
                   edit::parity(t, Parity::Even);
                   edit::stop_bits(t, StopBits::Two);
                 },
                 CSIZE | PARENB | PARODD, CS7 | PARENB | CSTOPB, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AccessEdit, RawModeIsWhatTheOpenChecks) {
  termios t = busy_record();
  t.c_lflag = ICANON | ECHO;
  t.c_oflag = OPOST;
  EXPECT_FALSE(edit::keeps_raw_mode(t));
  edit::raw_8n1(t);
  EXPECT_TRUE(edit::keeps_raw_mode(t));
  EXPECT_EQ(::cfgetospeed(&t), static_cast<speed_t>(B57600));
  t.c_cflag &= ~CREAD;
  EXPECT_FALSE(edit::keeps_raw_mode(t));
}

// The same steps on the device: each one reaches the terminal at once and
// leaves the rest of its attributes as they were.
// A pty keeps CS8 and no parity whatever is written. When that was the only
// change asked for, glibc's tcsetattr may report EINVAL, as POSIX allows
// when none of the changes could be made; older glibc reports success.
struct StepCase {
  const char* name;
  std::function<Result<void>(int)> step;
  std::function<void(termios&)> edit;
  bool pty_may_refuse = false;
};

class AccessStep : public ::testing::TestWithParam<StepCase> {};

TEST_P(AccessStep, WritesOnlyItsAttributeThrough) {
  const auto& c = GetParam();
  Pty pty;
  Device dev = open_ok(pty.path());
  // Start from a record with something in every flag the steps touch.
  ASSERT_TRUE(set_stop_bits(dev.fd(), StopBits::Two));
  ASSERT_TRUE(set_flow_control(dev.fd(), true));
  ASSERT_TRUE(set_parity(dev.fd(), Parity::Odd));
  termios want = attributes(dev.fd());
  c.edit(want);
  auto r = c.step(dev.fd());
  if (!r) {
    EXPECT_TRUE(c.pty_may_refuse) << r.error().description;
    expect_error(r.error(), Kind::Io, "Invalid argument");
  }
  termios got = attributes(dev.fd());
  // What the pty itself forces, whatever was written.
  want.c_cflag = (want.c_cflag & ~(CSIZE | PARENB)) | CS8;
  EXPECT_TRUE(same_record(got, want)) << std::hex << "cflag " << got.c_cflag << " want "
                                      << want.c_cflag;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, AccessStep,
    ::testing::Values(
        StepCase{"Bits7", [](int fd) { return set_data_bits(fd, 7); },
                 [](termios& t) { edit::data_bits(t, 7); }, true},
        StepCase{"ParityEven", [](int fd) { return set_parity(fd, Parity::Even); },
                 [](termios& t) { edit::parity(t, Parity::Even); }},
        StepCase{"ParityEvenAlone",
                 [](int fd) {
                   if (auto r = set_parity(fd, Parity::None); !r) return r;
                   return set_parity(fd, Parity::Even);
                 },
                 [](termios& t) { edit::parity(t, Parity::Even); }, true},
        StepCase{"ParityNone", [](int fd) { return set_parity(fd, Parity::None); },
                 [](termios& t) { edit::parity(t, Parity::None); }},
        StepCase{"StopOne", [](int fd) { return set_stop_bits(fd, StopBits::One); },
                 [](termios& t) { edit::stop_bits(t, StopBits::One); }},
        StepCase{"FlowNone", [](int fd) { return set_flow_control(fd, false); },
                 [](termios& t) { edit::flow_control(t, false); }},
        StepCase{"Baud115200", [](int fd) { return set_baud_rate(fd, 115200); },
                 [](termios& t) { ::cfsetspeed(&t, B115200); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AccessBaud, CustomRateIsExactAndSurvivesTheOtherSteps) {
  Pty pty;
  Device dev = open_ok(pty.path(), 250000);
  EXPECT_EQ(testing::output_speed(dev.fd()), 250000u);

  ASSERT_TRUE(set_baud_rate(dev.fd(), 9600));
  ASSERT_TRUE(set_baud_rate(dev.fd(), 250000));
  ASSERT_TRUE(set_data_bits(dev.fd(), 8));
  ASSERT_TRUE(set_parity(dev.fd(), Parity::Odd));
  ASSERT_TRUE(set_stop_bits(dev.fd(), StopBits::Two));
  ASSERT_TRUE(set_flow_control(dev.fd(), true));
  EXPECT_EQ(testing::output_speed(dev.fd()), 250000u);
  EXPECT_NE(attributes(dev.fd()).c_cflag & CSTOPB, 0u);

  // And back to a standard rate from a custom one.
  ASSERT_TRUE(set_baud_rate(dev.fd(), 115200));
  EXPECT_EQ(testing::output_speed(dev.fd()), 115200u);
  const termios t = attributes(dev.fd());
  EXPECT_EQ(::cfgetospeed(&t), static_cast<speed_t>(B115200));
}

TEST(AccessBaud, ZeroIsRefusedAndChangesNothing) {
  Pty pty;
  Device dev = open_ok(pty.path(), 4800);
  auto r = set_baud_rate(dev.fd(), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::InvalidInput);
  EXPECT_EQ(testing::output_speed(dev.fd()), 4800u);
}

// A pty has no modem lines: the kernel refuses the requests. The layer must
// say so; the port's configuration decides to ignore it.
TEST(AccessModem, PtyRefusesModemLineRequests) {
  Pty pty;
  Device dev = open_ok(pty.path());
  auto expect_refused = [](const PortAccessError& e) {
    EXPECT_EQ(e.kind, Kind::Io);
    EXPECT_TRUE(e.description == "Not a typewriter" || e.description == "Invalid argument")
        << e.description;
  };
  auto status = read_modem_status(dev.fd());
  ASSERT_FALSE(status);
  expect_refused(status.error());
  for (bool level : {true, false}) {
    auto rts = write_rts(dev.fd(), level);
    ASSERT_FALSE(rts);
    expect_refused(rts.error());
    auto dtr = write_dtr(dev.fd(), level);
    ASSERT_FALSE(dtr);
    expect_refused(dtr.error());
  }
}

TEST(AccessQueues, CountsAndClearsOnlyTheQueueAskedFor) {
  Pty pty;
  Device dev = open_ok(pty.path());
  pty.send("hello");
  ASSERT_EQ(wait_for_input(dev.fd(), 5), 5u);

  ASSERT_TRUE(clear(dev.fd(), Queue::Output));
  EXPECT_EQ(bytes_to_read(dev.fd()).value(), 5u);
  ASSERT_TRUE(clear(dev.fd(), Queue::Input));
  EXPECT_EQ(bytes_to_read(dev.fd()).value(), 0u);

  pty.send("again");
  ASSERT_EQ(wait_for_input(dev.fd(), 5), 5u);
  ASSERT_TRUE(clear(dev.fd(), Queue::Both));
  EXPECT_EQ(bytes_to_read(dev.fd()).value(), 0u);

  // A pty hands written bytes straight to the master: nothing stays queued.
  ASSERT_EQ(::write(dev.fd(), "xyz", 3), 3);
  auto out = bytes_to_write(dev.fd());
  ASSERT_TRUE(out);
  EXPECT_EQ(out.value(), 0u);
}

// A pty has no break to send: the kernel accepts both requests and does
// nothing, and the line carries on.
TEST(AccessBreak, OnAndOffSucceedOnAPty) {
  Pty pty;
  Device dev = open_ok(pty.path());
  EXPECT_TRUE(set_break(dev.fd(), true));
  EXPECT_TRUE(set_break(dev.fd(), false));
  pty.send("x");
  EXPECT_EQ(wait_for_input(dev.fd(), 1), 1u);
}

// What the port's device-gone rule relies on: once the other end is gone a
// read gives no bytes (the hung-up line's end of file; older kernels said
// EIO) and a write fails with EIO.
TEST(AccessHangup, ClosingTheMasterEndsTheLine) {
  Pty pty;
  Device dev = open_ok(pty.path());
  pty.send("ab");
  ASSERT_EQ(wait_for_input(dev.fd(), 2), 2u);
  pty.close_master();
  char buf[4];
  errno = 0;
  const auto n = ::read(dev.fd(), buf, sizeof buf);
  EXPECT_TRUE(n == 0 || (n == -1 && errno == EIO)) << n << " " << std::strerror(errno);
  errno = 0;
  EXPECT_EQ(::write(dev.fd(), "x", 1), -1);
  EXPECT_EQ(errno, EIO);
}

TEST(AccessErrno, KindAndTextFollowTheNumber) {
  struct Case {
    int number;
    Kind kind;
    const char* text;
  };
  for (const auto& c : {Case{ENOENT, Kind::Io, "No such file or directory"},
                        Case{EACCES, Kind::Io, "Permission denied"},
                        Case{EAGAIN, Kind::Io, "Try again"},
                        Case{ENXIO, Kind::NoDevice, "No such device or address"},
                        Case{ENODEV, Kind::NoDevice, "No such device"},
                        Case{4095, Kind::Io, "Unknown errno (os error 4095)"}}) {
    SCOPED_TRACE(c.number);
    expect_error(errno_error(c.number), c.kind, c.text);
  }
}

}  // namespace
}  // namespace tambrelon::backend::access
