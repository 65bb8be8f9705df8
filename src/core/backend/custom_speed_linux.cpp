#include "core/backend/custom_speed_linux.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include "core/backend/access_errno.h"

namespace tambrelon::backend::access::linux_tty {

int set_custom_speed(int fd, std::uint32_t rate) noexcept {
  termios2 t{};
  if (retry_on_eintr([&] { return ::ioctl(fd, TCGETS2, &t); }) == -1) return errno;
  // A zero input-speed field means "as the output", so one BOTHER covers both.
  t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
  t.c_cflag |= BOTHER;
  t.c_ospeed = rate;
  t.c_ispeed = rate;
  if (retry_on_eintr([&] { return ::ioctl(fd, TCSETS2, &t); }) == -1) return errno;
  return 0;
}

}  // namespace tambrelon::backend::access::linux_tty
