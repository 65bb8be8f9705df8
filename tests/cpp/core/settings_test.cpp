/*
 * Pins down the defaults of Settings and the conversions around it, from parity letters and number
 * text to timeouts and deadlines. A timeout is an integer or a double, and both forms are fed in.
 * Refusing and converting are separate steps: settings::seconds reports a negative or NaN value as
 * an error, while settings::duration turns the same value into no limit. The resulting seconds and
 * nanoseconds then go into settings::deadline_after.
 */
#include "core/settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tambrelon {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A plain int argument would be ambiguous between these two overloads, which is why the tables
// below write int64_t{5} or 5.0.
Seconds secs(int64_t v) { return Seconds{v}; }
Seconds secs(double v) { return Seconds{v}; }

TEST(Settings, DefaultsAreThoseOfANewPort) {
  Settings s;
  EXPECT_EQ(s.timeout, std::nullopt);
  EXPECT_EQ(s.baudrate, 9600u);
  EXPECT_EQ(s.stopbits, Stopbits::One);
  EXPECT_EQ(s.exclusive, std::nullopt);
  EXPECT_EQ(s.parity, Parity::None);
  EXPECT_EQ(s.bytesize, 8);
  EXPECT_FALSE(s.xonxoff || s.rtscts || s.dsrdtr);
}

TEST(Parity, LettersRoundTrip) {
  const std::pair<Parity, char> pairs[] = {{Parity::None, 'N'}, {Parity::Even, 'E'},
                                           {Parity::Odd, 'O'},  {Parity::Mark, 'M'},
                                           {Parity::Space, 'S'}};
  for (auto [parity, letter] : pairs) {
    EXPECT_EQ(parity_letter(parity), letter);
    EXPECT_EQ(parity_from_letter(letter), parity);
  }
  // The lookup is case-sensitive, and unknown letters give an empty optional rather than a default
  // parity.
  EXPECT_EQ(parity_from_letter('n'), std::nullopt);
  EXPECT_EQ(parity_from_letter('X'), std::nullopt);
  EXPECT_EQ(parity_from_letter('\0'), std::nullopt);
}

TEST(FloatText, ShortestDigitsInPlainOrExponentForm) {
  // The pairs sit on both sides of each switch of form: 1e-4 is still plain and 1e-5 is not, and
  // 9999999999999998.0, the last double before 1e16, is still plain. Zero keeps its sign, NaN
  // loses it.
  const std::pair<double, const char*> cases[] = {
      {-1.0, "-1.0"},       {-0.5, "-0.5"},        {-123.25, "-123.25"},
      {0.0, "0.0"},         {-0.0, "-0.0"},        {0.1, "0.1"},
      {1e-4, "0.0001"},     {-1e-5, "-1e-5"},      {-2.5e-7, "-2.5e-7"},
      {-1e16, "-1e16"},     {9999999999999998.0, "9999999999999998.0"},
      {-1.5e20, "-1.5e20"}, {1e100, "1e100"},      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {123456.0, "123456.0"}, {0.30000000000000004, "0.30000000000000004"},
      {kNaN, "NaN"},        {-kNaN, "NaN"},        {kInf, "inf"},
      {-kInf, "-inf"},
  };
  for (auto [x, text] : cases) EXPECT_EQ(settings::float_text(x), text) << text;
}

TEST(SecondsCheck, RefusesNegativeAndNaN) {
  // The message keeps the form of the input: the integer prints as -1, the double as -1.0.
  const std::pair<Seconds, const char*> refused[] = {
      {secs(int64_t{-1}), "Not a valid timeout: -1"},
      {secs(-1.0), "Not a valid timeout: -1.0"},
      {secs(kNaN), "Not a valid timeout: NaN"},
      {secs(-kInf), "Not a valid timeout: -inf"},
      {secs(-0.00001), "Not a valid timeout: -1e-5"},
      {secs(std::numeric_limits<int64_t>::min()),
       "Not a valid timeout: -9223372036854775808"},
  };
  for (const auto& [value, text] : refused) {
    auto r = settings::seconds(value);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), SerialError::invalid_value(text));
  }

  // Negative zero compares equal to zero, so it is not refused as negative; infinity passes as
  // well.
  const std::optional<Seconds> accepted[] = {std::nullopt, secs(int64_t{0}), secs(int64_t{5}),
                                             secs(0.0),    secs(-0.0),       secs(kInf)};
  for (const auto& value : accepted) {
    auto r = settings::seconds(value);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.value().has_value(), value.has_value());
    if (value) {
      EXPECT_EQ(r.value()->is_int(), value->is_int());  // kept as given
    }
  }
}

TEST(Duration, ConvertsExactlyOrMeansNoLimit) {
  struct Case {
    std::optional<Seconds> in;
    std::optional<Duration> out;
  };
  // Doubles just below 2^64 are 2048 apart, which makes 2^64 - 2048 the last one whose seconds fit
  // in 64 bits. Below a second the nearest nanosecond counts: 0.9999999996 s is 999999999.6 ns,
  // which rounds to 1000000000 and must become one second and no nanoseconds, never a nanosecond
  // field of a full second.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {secs(-1.0), std::nullopt},
      {secs(-kInf), std::nullopt},
      {secs(kNaN), std::nullopt},
      {secs(kInf), std::nullopt},
      {secs(1e20), std::nullopt},
      {secs(0x1p64), std::nullopt},
      {secs(int64_t{-3}), std::nullopt},
      {secs(0x1p64 - 2048), Duration{18446744073709549568u, 0}},  // largest below 2^64
      {secs(-0.0), Duration{}},
      {secs(0.0), Duration{}},
      {secs(1e-10), Duration{}},
      {secs(0x1p-32), Duration{}},
      {secs(0x1p-31), Duration{0, 0}},  // 0.4657 ns rounds down
      {secs(int64_t{5}), Duration{5, 0}},
      {secs(1.5), Duration{1, 500'000'000}},
      {secs(0.1), Duration{0, 100'000'000}},
      {secs(0.9999999996), Duration{1, 0}},  // carries into the seconds
      {secs(2.5e-9), Duration{0, 3}},  // the double lies just above 2.5 ns
      {secs(1.0000000005), Duration{1, 1}},  // likewise just above 1 s + 0.5 ns
      {secs(0x1p-30 + 0x1p-31 + 0x1p-32), Duration{0, 2}},  // 1.63 ns
      {secs(int64_t{1} << 62), Duration{uint64_t{1} << 62, 0}},
  };
  for (const auto& c : cases) {
    auto d = settings::duration(c.in);
    // -999.0 merely labels the empty input in a failure message.
    EXPECT_EQ(d, c.out) << (c.in ? c.in->as_double() : -999.0);
  }
}

// Two cases are needed to tell the rounding rules apart: the even neighbour of 976562.5 lies below
// it and that of 2929687.5 above it, so always rounding halves up fails the first and always down
// fails the second.
TEST(Duration, ExactHalvesRoundToEven) {
  // 2^-10 s is exactly 976562.5 ns and 3 * 2^-10 s exactly 2929687.5 ns.
  EXPECT_EQ(settings::duration(secs(0x1p-10)), (Duration{0, 976562}));
  EXPECT_EQ(settings::duration(secs(3 * 0x1p-10)), (Duration{0, 2929688}));
}

TEST(Deadline, AddsOrGivesNoneOnOverflow) {
  using namespace std::chrono;
  const auto now = steady_clock::now();
  EXPECT_EQ(settings::deadline_after(now, std::nullopt), std::nullopt);
  EXPECT_EQ(settings::deadline_after(now, Duration{1, 500'000'000}), now + milliseconds(1500));
  EXPECT_EQ(settings::deadline_after(now, Duration{}), now);
  // 2^62 seconds is about 4.6e27 ns, while a signed 64-bit nanosecond count ends near 9.2e18, so
  // the sum must be detected as too large instead of wrapping into the past.
  EXPECT_EQ(settings::deadline_after(now, Duration{uint64_t{1} << 62, 0}), std::nullopt);
  EXPECT_EQ(settings::deadline_after(now, Duration{~uint64_t{0}, 999'999'999}), std::nullopt);
}

}  // namespace
}  // namespace tambrelon
