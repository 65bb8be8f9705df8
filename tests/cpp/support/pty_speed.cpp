// Apart from the tests: <asm/termbits.h> cannot share a file with <termios.h>.
#include "support/pty_speed.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace tambrelon::testing {

std::uint32_t output_speed(int fd) {
  termios2 t{};
  if (::ioctl(fd, TCGETS2, &t) == -1) return 0;
  return t.c_ospeed;
}

}  // namespace tambrelon::testing
