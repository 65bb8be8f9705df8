// The configuration of one port, and its timeouts.
//
// Settings is a plain value, copied whole whenever it is read or written;
// nothing keeps a reference into a stored one.
//
// A timeout is kept as the user gave it (Seconds: an int stays an int, a
// float a float) and turned into a Duration only when an operation starts.
// Corner cases of that conversion, all of which mean "no limit" rather than
// an error: negative values, NaN, +inf and anything of 2^64 s or more. Values
// below 2^-31 s (so also -0.0) are a zero duration.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/errors.h"

namespace tambrelon {

// A timeout in seconds, whole or fractional.
struct Seconds {
  std::variant<int64_t, double> value;

  bool is_int() const noexcept { return value.index() == 0; }
  int64_t as_int() const { return std::get<0>(value); }  // only when is_int()
  double as_double() const noexcept {
    return is_int() ? static_cast<double>(std::get<0>(value)) : std::get<1>(value);
  }

  friend bool operator==(const Seconds&, const Seconds&) = default;
};

enum class Parity : uint8_t { None, Even, Odd, Mark, Space };
enum class Stopbits : uint8_t { One, OnePointFive, Two };

char parity_letter(Parity parity);  // 'N', 'E', 'O', 'M', 'S'
std::optional<Parity> parity_from_letter(char letter);

struct Settings {
  std::optional<Seconds> timeout;
  std::optional<Seconds> write_timeout;
  std::optional<Seconds> inter_byte_timeout;
  uint32_t baudrate = 9600;
  bool xonxoff = false;
  bool rtscts = false;
  bool dsrdtr = false;
  Stopbits stopbits = Stopbits::One;
  std::optional<bool> exclusive;  // only true asks for exclusive access
  Parity parity = Parity::None;
  uint8_t bytesize = 8;  // 5 to 8

  friend bool operator==(const Settings&, const Settings&) = default;
};

// A duration that may be longer than std::chrono's nanosecond clocks hold.
struct Duration {
  uint64_t secs = 0;
  uint32_t nanos = 0;  // below 1e9

  friend bool operator==(const Duration&, const Duration&) = default;
};

namespace settings {

// The value unchanged, or InvalidValue "Not a valid timeout: {}" for a
// negative int or a float that is not >= 0.0 (NaN included).
Result<std::optional<Seconds>> seconds(std::optional<Seconds> timeout);

// No value means no limit.
std::optional<Duration> duration(std::optional<Seconds> timeout);

// The float as our messages show it: the shortest digits that read back as
// the same double, plain for 0 and 1e-4 <= |x| < 1e16 ("-1.0"), else with an
// exponent ("-1e-5", "-1.5e20"); "NaN", "inf", "-inf".
std::string float_text(double x);

// now + d, or no deadline when d is absent or the sum leaves the clock.
std::optional<std::chrono::steady_clock::time_point> deadline_after(
    std::chrono::steady_clock::time_point now, std::optional<Duration> d);

}  // namespace settings
}  // namespace tambrelon
