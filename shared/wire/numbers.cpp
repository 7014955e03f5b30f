/*
 * Converts between floating-point values and their decimal text. Writing takes the shortest
 * round-trip digits in scientific form, splits them into sign, digits and exponent, and lays them
 * out again as fixed or scientific text by the bounds given for each width. Reading leaves the
 * conversion to std::from_chars and examines the text itself only when that reports a value out of
 * range.
 */
#include "shared/wire/numbers.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

namespace jorv::wire {
namespace {

// Lays out shortest digits d1..dn with value 0.d1..dn * 10^(exp10+1), i.e. d1.d2..dn * 10^exp10.
void layout(std::string& out, bool negative, std::string_view digits, int exp10, int fixed_lo,
            int fixed_hi) {
  if (negative) out += '-';
  const int n = static_cast<int>(digits.size());
  if (exp10 >= fixed_lo && exp10 <= fixed_hi) {
    // Three fixed layouts follow, by where the point falls. Digits 15 with exponent -3 give
    // 0.0015, digits 1234 with exponent 1 give 12.34, and digits 12 with exponent 3 give 1200.0.
    if (exp10 < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp10 - 1), '0');
      out += digits;
    } else if (exp10 <= n - 2) {
      out.append(digits.substr(0, static_cast<std::size_t>(exp10 + 1)));
      out += '.';
      out.append(digits.substr(static_cast<std::size_t>(exp10 + 1)));
    } else {
      out += digits;
      out.append(static_cast<std::size_t>(exp10 - n + 1), '0');
      out += ".0";
    }
    return;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits.substr(1));
  }
  out += 'e';
  out += exp10 >= 0 ? '+' : '-';
  out += std::to_string(exp10 >= 0 ? exp10 : -exp10);
}

template <class F>
void append_float(std::string& out, F v, int fixed_lo, int fixed_hi) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Negative zero also compares equal to 0, so its sign has to come from signbit.
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool negative = false;
  if (sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  digits.reserve(e);
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // The exponent text carries a sign, as in +20, which atoi accepts. The copy into a string
  // supplies the terminating zero that a view into buf lacks.
  const int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  layout(out, negative, digits, exp10, fixed_lo, fixed_hi);
}

}  // namespace

void append_f32(std::string& out, float v) { append_float(out, v, -6, 12); }
void append_f64(std::string& out, double v) { append_float(out, v, -5, 15); }

std::optional<double> parse_f64(std::string_view text) {
  double v = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec != std::errc::result_out_of_range) return v;
  // Out of range either way: decide overflow or underflow from the decimal magnitude.
  const bool negative = !text.empty() && text.front() == '-';
  std::size_t i = negative ? 1 : 0;
  long long magnitude = 0;  // power of ten of the first significant digit, before the exponent
  bool found = false;
  long long int_digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (found) ++int_digits;
    else if (text[i] != '0') { found = true; int_digits = 1; }
  }
  // The first significant digit sets the magnitude: 1234 gives 3, and 0.00123 gives -3 in the
  // fraction loop below.
  if (found) magnitude = int_digits - 1;
  if (i < text.size() && text[i] == '.') {
    ++i;
    long long pos = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      ++pos;
      if (!found && text[i] != '0') { found = true; magnitude = -pos; }
    }
  }
  long long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool neg_exp = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg_exp = text[i++] == '-';
    // The cap stops the growth after the value reaches 1e9, so a very long exponent cannot
    // overflow the sum with the magnitude.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
    if (neg_exp) exponent = -exponent;
  }
  // from_chars has already ruled the value out of range, so the sign of the sum suffices:
  // 0.001e400 gives 397 and is too large, 1e-400 gives -400 and reads as zero.
  if (found && magnitude + exponent > 0) return std::nullopt;
  return negative ? -0.0 : 0.0;
}

float narrow_to_f32(double v) {
  // Halfway between FLT_MAX and the next power of two rounds to infinity (ties to even).
  constexpr double kOverflow = 0x1.ffffffp+127;
  if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
  // Values above FLT_MAX but below this bound still round down to FLT_MAX in the cast at the end.
  if (v >= kOverflow) return std::numeric_limits<float>::infinity();
  if (v <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(v);
}

}  // namespace jorv::wire
