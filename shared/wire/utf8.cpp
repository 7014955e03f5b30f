/*
 * Validates UTF-8 and repairs ill-formed text. Both public functions step through the input by
 * sequence_length; where it returns 0, is_valid_utf8 stops, while utf8_lossy writes one U+FFFD and
 * skips what invalid_prefix_length measures.
 */
#include "shared/wire/utf8.h"

#include <cstdint>

namespace jorv::wire {
namespace {

// Length of the well-formed sequence starting at s[i], or 0 when it is ill-formed.
std::size_t sequence_length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  // False past the end, so a truncated sequence is ill-formed.
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
    if (i + k >= s.size()) return false;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return b >= lo && b <= hi;
  };
  if (b0 >= 0xc2 && b0 <= 0xdf) return cont(1) ? 2 : 0;
  // Narrowed second-byte ranges shut out overlong forms (after E0 and F0), surrogates (after ED)
  // and code points above U+10FFFF (after F4).
  if (b0 == 0xe0) return cont(1, 0xa0) && cont(2) ? 3 : 0;
  if ((b0 >= 0xe1 && b0 <= 0xec) || b0 == 0xee || b0 == 0xef) return cont(1) && cont(2) ? 3 : 0;
  if (b0 == 0xed) return cont(1, 0x80, 0x9f) && cont(2) ? 3 : 0;
  if (b0 == 0xf0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (b0 >= 0xf1 && b0 <= 0xf3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (b0 == 0xf4) return cont(1, 0x80, 0x8f) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Length of the longest prefix of an ill-formed sequence, which one replacement stands for.
std::size_t invalid_prefix_length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t need = b0 >= 0xf0 ? 4 : b0 >= 0xe0 ? 3 : b0 >= 0xc0 ? 2 : 1;
  std::size_t k = 1;
  while (k < need && i + k < s.size()) {
    std::string_view probe = s.substr(i, k + 1);
    // Extend while the bytes so far could still begin a valid sequence.
    const auto b = static_cast<unsigned char>(probe[k]);
    if ((b & 0xc0) != 0x80) break;
    // Only the second byte has lead-specific limits. ED A0 80 stops here with length 1, so its
    // three bytes get three replacements.
    if (k == 1) {
      if ((b0 == 0xe0 && b < 0xa0) || (b0 == 0xed && b > 0x9f) || (b0 == 0xf0 && b < 0x90) ||
          (b0 == 0xf4 && b > 0x8f) || b0 < 0xc2 || b0 > 0xf4)
        break;
    }
    ++k;
  }
  return k;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = sequence_length(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t len = sequence_length(s, i);
    if (len) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Advances at least one byte, so the loop ends. E2 82 41 skips two bytes for one replacement
      // and keeps the 'A'.
      i += invalid_prefix_length(s, i);
    }
  }
  return out;
}

}  // namespace jorv::wire
