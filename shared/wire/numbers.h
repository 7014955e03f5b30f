#pragma once

// The wire forms of floating-point numbers: shortest round-trip digits (from std::to_chars) laid
// out in fixed or scientific notation, and the decimal-to-binary conversions of the reader.

#include <optional>
#include <string>
#include <string_view>

namespace jorv::wire {

// 32-bit floats: fixed notation for decimal exponents -6..12, else scientific; NaN/inf as null.
void append_f32(std::string& out, float v);
// 64-bit floats (any-JSON numbers and error texts): fixed notation for exponents -5..15.
// Non-finite values never come from the reader; they are written as null.
void append_f64(std::string& out, double v);

// Converts a number text that the JSON grammar accepted. nullopt: too large for a double.
// Magnitudes too small for a double read as zero with their sign.
std::optional<double> parse_f64(std::string_view number_text);

// Nearest 32-bit float; beyond the 32-bit range the result is infinite with the value's sign.
float narrow_to_f32(double v);

}  // namespace jorv::wire
