/*
 * Checks timeouts, turns them into durations and deadlines, formats floats for messages and maps
 * parities to letters. A timeout first passes through seconds(), which refuses a negative or NaN
 * value and words the refusal of a float with float_text(). duration() then splits it into whole
 * seconds and nanoseconds, and deadline_after() adds that to a clock reading. Both of these answer
 * an empty optional when there is no limit.
 */
#include "core/settings.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

namespace tambrelon {
namespace {

// Indexed by the enumerator's value, so the letters must stay in the order in which Parity
// declares them.
constexpr std::string_view kParityLetters = "NEOMS";
constexpr uint64_t kNanosPerSec = 1'000'000'000;

}  // namespace

char parity_letter(Parity parity) { return kParityLetters[static_cast<size_t>(parity)]; }

std::optional<Parity> parity_from_letter(char letter) {
  // The match is case-sensitive: 'O' is found at 2 and gives Odd, while 'o' gives no value.
  auto at = kParityLetters.find(letter);
  if (at == std::string_view::npos) return std::nullopt;
  return static_cast<Parity>(at);
}

namespace settings {

Result<std::optional<Seconds>> seconds(std::optional<Seconds> timeout) {
  if (!timeout) return timeout;
  if (timeout->is_int()) {
    if (timeout->as_int() >= 0) return timeout;
    return SerialError::invalid_value("Not a valid timeout: " + std::to_string(timeout->as_int()));
  }
  double x = timeout->as_double();
  if (x >= 0.0) return timeout;  // false for NaN
  return SerialError::invalid_value("Not a valid timeout: " + float_text(x));
}

std::optional<Duration> duration(std::optional<Seconds> timeout) {
  if (!timeout) return std::nullopt;
  const double x = timeout->as_double();
  // Written as !(x >= 0.0) so that NaN is caught too; the 2^64 bound keeps the seconds within
  // uint64_t.
  if (!(x >= 0.0) || std::isinf(x) || x >= 0x1p64) return std::nullopt;
  // 2^-31 s is about 0.47 ns, so anything smaller would round to zero anyway.
  if (x < 0x1p-31) return Duration{};

  // x = mantissa * 2^exponent exactly, with a 53-bit integer mantissa, so
  // the rounding below sees the double's own binary value.
  int exp2 = 0;
  const double fraction = std::frexp(x, &exp2);
  const auto mantissa = static_cast<uint64_t>(std::ldexp(fraction, 53));
  const int exponent = exp2 - 53;
  // Here x is a whole number of at least 2^52; being below 2^64, it needs a shift of at most 11,
  // which a 53-bit mantissa survives in 64 bits.
  if (exponent >= 0) return Duration{mantissa << exponent, 0};

  // x >= 2^-31 keeps the shift below 85 bits and frac * 1e9 below 2^115.
  using u128 = unsigned __int128;
  const int shift = -exponent;
  const u128 mask = (u128{1} << shift) - 1;
  uint64_t secs = static_cast<uint64_t>(u128{mantissa} >> shift);
  const u128 scaled = (u128{mantissa} & mask) * kNanosPerSec;
  uint64_t nanos = static_cast<uint64_t>(scaled >> shift);
  const u128 rest = scaled & mask;
  const u128 half = u128{1} << (shift - 1);
  // Rounds to the nearest nanosecond, ties to even: 2^-10 s is 976562.5 ns and stays at 976562,
  // while 3 * 2^-10 s is 2929687.5 ns and becomes 2929688.
  if (rest > half || (rest == half && (nanos & 1) != 0)) ++nanos;
  // Rounding up can reach a full second, as 0.9999999999 does; the carry keeps nanos below 1e9.
  if (nanos == kNanosPerSec) {
    ++secs;
    nanos = 0;
  }
  return Duration{secs, static_cast<uint32_t>(nanos)};
}

std::string float_text(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";

  // Shortest round-trip digits, read off the scientific form "d.ddde±xx".
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  const bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  const auto e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at))
    if (c != '.') digits += c;
  int exponent = 0;
  auto exp_text = sci.substr(e_at + 1);
  // from_chars accepts a minus sign but not a plus.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  std::string out = negative ? "-" : "";
  const double magnitude = std::fabs(x);
  if (magnitude == 0.0 || (magnitude >= 1e-4 && magnitude < 1e16)) {
    if (exponent < 0) {
      // 0.00015 has digits "15" and exponent -4, so three zeros go in between.
      out += "0.";
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += digits;
    } else {
      const auto whole = static_cast<size_t>(exponent) + 1;
      // 1200 has digits "12" and whole 4, so it is padded to "1200.0"; 12.5 has digits "125" and
      // whole 2, so it is split.
      if (digits.size() <= whole) {
        out += digits;
        out.append(whole - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, whole);
        out += '.';
        out += digits.substr(whole);
      }
    }
    return out;
  }
  out += digits.front();
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += 'e';
  out += std::to_string(exponent);
  return out;
}

std::optional<std::chrono::steady_clock::time_point> deadline_after(
    std::chrono::steady_clock::time_point now, std::optional<Duration> d) {
  using namespace std::chrono;
  if (!d) return std::nullopt;
  const auto room = (steady_clock::time_point::max() - now);
  // 128 bits, because secs may be close to 2^64 and would overflow 64 bits once multiplied.
  const unsigned __int128 wanted =
      static_cast<unsigned __int128>(d->secs) * kNanosPerSec + d->nanos;
  const auto room_ns = duration_cast<nanoseconds>(room).count();
  // Compared before adding, so that the time point itself cannot overflow.
  if (room_ns < 0 || wanted > static_cast<unsigned __int128>(room_ns)) return std::nullopt;
  return now + duration_cast<steady_clock::duration>(nanoseconds(static_cast<int64_t>(wanted)));
}

}  // namespace settings
}  // namespace tambrelon
