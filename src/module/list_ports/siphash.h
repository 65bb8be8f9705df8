// SipHash-1-3: one compression round per 8-byte block, three finalisation
// rounds, a 128-bit key given as two little-endian halves.
#pragma once

#include <cstdint>
#include <string_view>

namespace tambrelon::list_ports {

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view message) noexcept;

// The hash of a record: SipHash-1-3 under the zero key of the device's bytes
// and a closing 0xFF, read as signed; never -1, which Python reserves.
std::int64_t device_hash(std::string_view device);

}  // namespace tambrelon::list_ports
