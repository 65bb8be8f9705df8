#include "core/backend/native_platform.h"

#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>

#include "core/backend/serial_access.h"

namespace tambrelon::backend::native::platform {
namespace {

SerialError last_os_error() { return SerialError::from_errno(errno); }

template <class Call>
int retry_on_eintr(Call&& call) {
  int rc = call();
  while (rc == -1 && errno == EINTR) rc = call();
  return rc;
}

Result<void> from_layer(access::Result<void> r) {
  if (r) return {};
  return SerialError::from_port_error(r.error());
}

Result<void> write_both(int fd, bool rts, bool dtr) {
  int bits = 0;
  if (retry_on_eintr([&] { return ::ioctl(fd, TIOCMGET, &bits); }) == -1) return last_os_error();
  bits = rts ? bits | TIOCM_RTS : bits & ~TIOCM_RTS;
  bits = dtr ? bits | TIOCM_DTR : bits & ~TIOCM_DTR;
  if (retry_on_eintr([&] { return ::ioctl(fd, TIOCMSET, &bits); }) == -1) return last_os_error();
  return {};
}

// Drivers of pseudo-terminals and some USB adapters have no modem lines;
// the port is still usable without them.
bool lacks_modem_lines(const SerialError& e) {
  return e.kind() == SerialError::Kind::Io && (e.os_errno() == ENOTTY || e.os_errno() == EINVAL);
}

}  // namespace

Result<void> apply(int fd, const Settings& settings) {
  termios t{};
  if (retry_on_eintr([&] { return ::tcgetattr(fd, &t); }) == -1) return last_os_error();
  // Parity errors are not checked and the eighth bit is kept: the bytes
  // reach the caller as the line carried them.
  t.c_iflag &= ~static_cast<tcflag_t>(INPCK | ISTRIP);
  if (settings.xonxoff)
    t.c_iflag |= IXON | IXOFF;
  else
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  if (::cfsetspeed(&t, B9600) == -1) return last_os_error();
  if (retry_on_eintr([&] { return ::tcsetattr(fd, TCSANOW, &t); }) == -1) return last_os_error();
  return {};
}

Result<void> set_lines(int fd, std::optional<bool> rts, std::optional<bool> dtr) {
  Result<void> r;
  if (rts && dtr)
    r = write_both(fd, *rts, *dtr);
  else if (rts)
    r = from_layer(access::write_rts(fd, *rts));
  else if (dtr)
    r = from_layer(access::write_dtr(fd, *dtr));
  if (!r && lacks_modem_lines(r.error())) return {};
  return r;
}

}  // namespace tambrelon::backend::native::platform
