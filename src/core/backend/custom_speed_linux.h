// Speeds that have no B-constant, through the kernel's termios2 and BOTHER.
// Kept apart because <asm/termbits.h> cannot share a file with <termios.h>.
#pragma once

#include <cstdint>

namespace tambrelon::backend::access::linux_tty {

// Sets both speeds of the terminal to `rate`, every other attribute kept.
// Returns 0, or the errno of the failed call.
int set_custom_speed(int fd, std::uint32_t rate) noexcept;

}  // namespace tambrelon::backend::access::linux_tty
