// The `Baudrate` IntEnum, made once per process.
#pragma once

#include <array>
#include <cstdint>

#include "py/ref.h"

namespace tambrelon::serial {

// The standard rates, in the enum's member order.
inline constexpr std::array<std::uint32_t, 30> standard_baudrates = {
    50,     75,     110,    134,    150,     200,     300,     600,     1200,    1800,
    2400,   4800,   9600,   19200,  38400,   57600,   115200,  230400,  460800,  500000,
    576000, 921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000,
};

// The class; a failure stores nothing, so the next call tries again.
py::Ref baudrate_enum();

}  // namespace tambrelon::serial
