// The access layer on Linux: termios, the tty ioctls and flock.
#include "core/backend/serial_access.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>

#include "core/backend/access_errno.h"
#include "core/backend/custom_speed_linux.h"
#include "core/backend/termios_edits.h"

namespace tambrelon::backend::access {

// Taking the descriptor through release() leaves `other` at -1, so its destructor closes nothing
// and the descriptor keeps one owner.
Device::Device(Device&& other) noexcept : fd_(other.release()) {}

Device& Device::operator=(Device&& other) noexcept {
  if (this != &other) {
    // `old` takes over the previous descriptor and closes it at the end of this block, when fd_
    // already holds the new one.
    Device old(std::exchange(fd_, other.release()));
  }
  return *this;
}

// close() is not retried: on Linux the descriptor is gone even when it
// reports EINTR, and a second close could hit someone else's descriptor.
Device::~Device() {
  // A moved-from or released Device holds -1 and has nothing to close; 0 is a valid descriptor,
  // hence >= and not >.
  if (fd_ >= 0) ::close(fd_);
}

int Device::release() noexcept { return std::exchange(fd_, -1); }

namespace {

struct StandardRate {
  std::uint32_t rate;
  speed_t code;
};

// A rate listed here is set through termios, while one that is not, such as 250000, takes the
// custom-speed path in set_baud_rate. The code is looked up because a B constant need not equal
// its rate.
constexpr StandardRate kStandardRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

// None is no failure here: it tells set_baud_rate to use a custom speed.
std::optional<speed_t> standard_code(std::uint32_t rate) {
  for (const auto& s : kStandardRates)
    if (s.rate == rate) return s.code;
  return std::nullopt;
}

Result<termios> read_attributes(int fd) {
  termios t{};
  // The error is built straight after the failed call, because a later library call may overwrite
  // errno.
  if (retry_on_eintr([&] { return ::tcgetattr(fd, &t); }) == -1) return last_errno_error();
  return t;
}

// tcsetattr reports success when it could make at least one of the changes, so an empty result
// does not prove that the whole record took effect; make_raw reads it back for that reason.
Result<void> write_attributes(int fd, const termios& t) {
  if (retry_on_eintr([&] { return ::tcsetattr(fd, TCSANOW, &t); }) == -1)
    return last_errno_error();
  return {};
}

// Read, change, write back at once. The speed fields come back as they were
// read, so no attribute step moves the speed.
template <class Change>
Result<void> update_attributes(int fd, Change&& change) {
  // The read and the write are two separate calls: a change made to the same terminal between them
  // is undone by the write, so attribute updates must not overlap.
  auto t = read_attributes(fd);
  if (!t) return std::move(t).error();
  change(t.value());
  return write_attributes(fd, t.value());
}

Result<void> checked(int rc) {
  if (rc == -1) return last_errno_error();
  return {};
}

Result<void> ioctl_call(int fd, unsigned long request) {
  return checked(retry_on_eintr([&] { return ::ioctl(fd, request); }));
}

// For requests that pass data through a pointer: TIOCMGET and the queue counts write to `arg`,
// TIOCMBIS and TIOCMBIC read the line mask from it.
template <class Arg>
Result<void> ioctl_call(int fd, unsigned long request, Arg* arg) {
  return checked(retry_on_eintr([&] { return ::ioctl(fd, request, arg); }));
}

Result<std::uint32_t> queue_count(int fd, unsigned long request) {
  // These requests store an int, so the count is received as one and converted only after the call
  // succeeded.
  int n = 0;
  if (auto r = ioctl_call(fd, request, &n); !r) return std::move(r).error();
  return static_cast<std::uint32_t>(n);
}

Result<void> flush_queues(int fd, int which) {
  return checked(retry_on_eintr([&] { return ::tcflush(fd, which); }));
}

Result<void> lock(int fd, bool exclusive) {
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting. Several shared
  // holders can coexist, but an exclusive lock is refused while anyone else holds either kind.
  const int op = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  if (retry_on_eintr([&] { return ::flock(fd, op); }) == 0) return {};
  if (errno != EWOULDBLOCK) return last_errno_error();
  return PortAccessError(PortAccessErrorKind::NoDevice,
                         exclusive ? "Unable to acquire exclusive lock on serial port"
                                   : "Unable to acquire shared lock on serial port");
}

Result<void> make_raw(int fd) {
  if (auto r = update_attributes(fd, edit::raw_8n1); !r) return r;
  // A driver may accept the write and still drop some flags, so the check runs on a fresh read and
  // not on the record just sent.
  auto t = read_attributes(fd);
  if (!t) return std::move(t).error();
  if (!edit::keeps_raw_mode(t.value()))
    return PortAccessError(PortAccessErrorKind::Unknown, "Settings did not apply correctly");
  return {};
}

}  // namespace

Result<Device> open(std::string_view path, std::uint32_t baud_rate, bool exclusive) {
  // The kernel would stop at the first nul and open some other path.
  if (path.find('\0') != std::string_view::npos)
    return PortAccessError(PortAccessErrorKind::InvalidInput, "path contains a nul byte");
  // A string_view need not end in a nul, which ::open requires.
  const std::string c_path(path);
  const int fd = retry_on_eintr(
      [&] { return ::open(c_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); });
  if (fd == -1) return last_errno_error();
  // From here on the Device owns the descriptor, so each early return below closes it, and closing
  // it also gives up the lock.
  Device device(fd);

  // Lock before TIOCEXCL, so that losing the lock leaves no exclusive mark
  // on a terminal that someone else holds open.
  if (auto r = lock(fd, exclusive); !r) return std::move(r).error();
  if (exclusive) {
    // flock binds only programs that also call flock; TIOCEXCL makes the kernel refuse later opens
    // by ordinary processes with EBUSY.
    if (auto r = ioctl_call(fd, TIOCEXCL); !r) return std::move(r).error();
  }
  if (auto r = make_raw(fd); !r) return std::move(r).error();
  if (baud_rate != 0) {
    if (auto r = set_baud_rate(fd, baud_rate); !r) return std::move(r).error();
    // Flushing comes after the speed change, so that bytes received at the old rate are discarded
    // too.
    if (auto r = flush_queues(fd, TCIOFLUSH); !r) return std::move(r).error();
  }
  return device;
}

Result<void> set_data_bits(int fd, int bits) {
  return update_attributes(fd, [bits](termios& t) { edit::data_bits(t, bits); });
}

Result<void> set_parity(int fd, Parity parity) {
  return update_attributes(fd, [parity](termios& t) { edit::parity(t, parity); });
}

Result<void> set_stop_bits(int fd, StopBits stop_bits) {
  return update_attributes(fd, [stop_bits](termios& t) { edit::stop_bits(t, stop_bits); });
}

// Software flow control switched on earlier is lost in this call, so it has to be set afterwards.
Result<void> set_flow_control(int fd, bool hardware) {
  return update_attributes(fd, [hardware](termios& t) { edit::flow_control(t, hardware); });
}

Result<void> set_baud_rate(int fd, std::uint32_t baud_rate) {
  if (baud_rate == 0)
    return PortAccessError(PortAccessErrorKind::InvalidInput, "Invalid baud rate: 0");
  const auto code = standard_code(baud_rate);
  if (!code) {
    // set_custom_speed returns the errno itself, 0 meaning success, so the error is built from `e`
    // and not from the global errno.
    if (int e = linux_tty::set_custom_speed(fd, baud_rate); e != 0) return errno_error(e);
    return {};
  }
  auto t = read_attributes(fd);
  if (!t) return std::move(t).error();
  // This sets the input and output speed in the record only; the terminal changes when the record
  // is written back.
  if (::cfsetspeed(&t.value(), *code) == -1) return last_errno_error();
  return write_attributes(fd, t.value());
}

Result<ModemStatus> read_modem_status(int fd) {
  int bits = 0;
  if (auto r = ioctl_call(fd, TIOCMGET, &bits); !r) return std::move(r).error();
  return ModemStatus{
      .cts = (bits & TIOCM_CTS) != 0,
      .dsr = (bits & TIOCM_DSR) != 0,
      .ri = (bits & TIOCM_RI) != 0,
      .cd = (bits & TIOCM_CD) != 0,
  };
}

namespace {

// TIOCMBIS raises and TIOCMBIC lowers just the lines in the mask, so changing RTS leaves DTR alone
// and no prior read of the lines is needed.
Result<void> write_line(int fd, int line, bool level) {
  return ioctl_call(fd, level ? TIOCMBIS : TIOCMBIC, &line);
}

}  // namespace

Result<void> write_rts(int fd, bool level) { return write_line(fd, TIOCM_RTS, level); }
Result<void> write_dtr(int fd, bool level) { return write_line(fd, TIOCM_DTR, level); }

Result<std::uint32_t> bytes_to_read(int fd) { return queue_count(fd, TIOCINQ); }
Result<std::uint32_t> bytes_to_write(int fd) { return queue_count(fd, TIOCOUTQ); }

Result<void> clear(int fd, Queue queue) {
  switch (queue) {
    case Queue::Input: return flush_queues(fd, TCIFLUSH);
    case Queue::Output: return flush_queues(fd, TCOFLUSH);
    // Both leaves the switch for the common return below, which also gives the function a result
    // for a value without a case.
    case Queue::Both: break;
  }
  return flush_queues(fd, TCIOFLUSH);
}

// The break condition lasts until a second call with `on` false; nothing here times it.
Result<void> set_break(int fd, bool on) { return ioctl_call(fd, on ? TIOCSBRK : TIOCCBRK); }

}  // namespace tambrelon::backend::access
