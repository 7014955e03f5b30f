// The written forms of floats: shortest round-trip digits placed in fixed notation for a range of
// decimal exponents (32-bit: -6..12, 64-bit: -5..15) and in scientific notation outside it.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "shared/wire/numbers.h"

namespace jorv::wire {
namespace {

// Compares the text that append_f32 and append_f64 produce with literal expectations, then feeds
// 32-bit output back through parse_f64 and narrow_to_f32. Two small wrappers give each append call
// a fresh string, so a result holds one number only. The tables pin both edges of the fixed range,
// signed zero, the extreme values, and null for NaN and, at 32 bits, infinity.
std::string f32(float v) {
  std::string out;
  append_f32(out, v);
  return out;
}
std::string f64(double v) {
  std::string out;
  append_f64(out, v);
  return out;
}

// Digits must be the shortest for a float: 0.1f widened to double would need 0.10000000149011612.
// At the edges, 1e12f stays fixed and 1e13f turns scientific, as do 1e-6f and 1e-7f.
TEST(FloatLayout, Float32) {
  struct Case {
    float v;
    std::string_view text;
  } cases[] = {
      {0.5f, "0.5"},
      {100.0f, "100.0"},
      {1e-7f, "1e-7"},
      {12345678.0f, "12345678.0"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {1.0f, "1.0"},
      {-1.5f, "-1.5"},
      {0.1f, "0.1"},
      {0.0001234f, "0.0001234"},
      {12.34f, "12.34"},
      {1234000.0f, "1234000.0"},
      {1e-6f, "0.000001"},
      {1.5e-6f, "0.0000015"},
      {1.5e-7f, "1.5e-7"},
      {1e12f, "1000000000000.0"},
      {1.5e12f, "1500000000000.0"},
      {1e13f, "1e+13"},
      {1.2345e13f, "1.2345e+13"},
      {16777216.0f, "16777216.0"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::lowest(), "-3.4028235e+38"},
      {std::numeric_limits<float>::min(), "1.1754944e-38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {std::nanf(""), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(f32(c.v), c.text) << c.text;
}

// The switch points differ from the 32-bit ones: 1e-6 is already scientific here, while 1e15 is
// still fixed.
TEST(FloatLayout, Float64) {
  struct Case {
    double v;
    std::string_view text;
  } cases[] = {
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {1.5, "1.5"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {1e-5, "0.00001"},
      {1.25e-5, "0.0000125"},
      {1e-6, "1e-6"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {18446744073709551616.0, "1.8446744073709552e+19"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {123456789.125, "123456789.125"},
      {1e100, "1e+100"},
      {-2.5e-100, "-2.5e-100"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(f64(c.v), c.text) << c.text;
}

TEST(FloatLayout, EveryWrittenFloat32ReadsBackAsTheSameValue) {
  // Powers of two and their neighbours across the whole exponent range, both signs.
  for (int e = -149; e <= 127; ++e) {
    // Below a power of two floats lie closer together than above it, so shortest digits are
    // easiest to get wrong here.
    for (float base : {std::ldexp(1.0f, e), std::nextafter(std::ldexp(1.0f, e), 0.0f), std::ldexp(1.0f, e) * 1.1f}) {
      for (float v : {base, -base}) {
        // The neighbour of the smallest subnormal towards zero is zero itself.
        if (!std::isfinite(v) || v == 0) continue;
        const std::string text = f32(v);
        const auto back = parse_f64(text);
        // Stops the test before an empty result is dereferenced below.
        ASSERT_TRUE(back.has_value()) << text;
        EXPECT_EQ(narrow_to_f32(*back), v) << text;
      }
    }
  }
}

}  // namespace
}  // namespace jorv::wire
