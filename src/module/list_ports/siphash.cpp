/*
 * Computes a keyed 64-bit hash and derives from it the signed hash of a device name. The key is
 * mixed into four state words, the message is fed in eight bytes at a time, and the words are
 * folded into one result after the closing rounds.
 */
#include "module/list_ports/siphash.h"

#include <bit>
#include <string>

namespace tambrelon::list_ports {

namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void compress(std::uint64_t block) noexcept {
    v3 ^= block;
    round();
    v0 ^= block;
  }
};

// Takes at most eight bytes, as a longer shift would be undefined. The unsigned cast stops a byte
// such as 0x80 from spreading sign bits over the higher ones.
std::uint64_t little_endian(std::string_view bytes) noexcept {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) value |= std::uint64_t(static_cast<unsigned char>(bytes[i])) << (8 * i);
  return value;
}

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view message) noexcept {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  // For 13 bytes whole is 8 and five bytes remain. At most seven can remain, which leaves the top
  // byte free for the length.
  std::size_t whole = message.size() - message.size() % 8;
  for (std::size_t i = 0; i < whole; i += 8) s.compress(little_endian(message.substr(i, 8)));
  // The last block: the remaining bytes, the length's low byte on top.
  s.compress(little_endian(message.substr(whole)) | (std::uint64_t(message.size()) << 56));
  s.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::int64_t device_hash(std::string_view device) {
  std::string message(device);
  message.push_back('\xff');
  auto hash = static_cast<std::int64_t>(siphash13(0, 0, message));
  return hash == -1 ? -2 : hash;
}

}  // namespace tambrelon::list_ports
