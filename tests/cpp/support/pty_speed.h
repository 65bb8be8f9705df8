// The terminal's output speed in bits per second, read with TCGETS2 so that
// custom speeds show as they are (tcgetattr may only know the B-constants).
#pragma once

#include <cstdint>

namespace tambrelon::testing {

// 0 when the speed cannot be read.
std::uint32_t output_speed(int fd);

}  // namespace tambrelon::testing
