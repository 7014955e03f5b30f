// Unicode white space: a byte-level matcher of the 25 characters, and trimming and splitting on it;
// the cutting of over-long texts.

#include "agent/base/text.h"

#include <fmt/format.h>

namespace jorv::text {

namespace {

// Byte length of the white-space character that ends `s`, or 0.
std::size_t white_space_before_end(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    if (white_space_at(s, s.size() - len) == len) return len;
  }
  return 0;
}

}  // namespace

std::size_t white_space_at(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  const unsigned c0 = b(0);
  if (c0 == ' ' || (c0 >= 0x09 && c0 <= 0x0d)) return 1;
  if (c0 == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;  // U+0085, U+00A0
  if (c0 == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;    // U+1680
  if (c0 == 0xe2 && b(1) == 0x80) {
    const unsigned c2 = b(2);
    if ((c2 >= 0x80 && c2 <= 0x8a) || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf) return 3;  // U+2000..200A, 2028, 2029, 202F
  }
  if (c0 == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;  // U+205F
  if (c0 == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::string_view trim_white_space(std::string_view text) {
  while (std::size_t n = white_space_at(text, 0)) text.remove_prefix(n);
  while (std::size_t n = white_space_before_end(text)) text.remove_suffix(n);
  return text;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (std::size_t n = white_space_at(text, i)) i += n;
    const std::size_t start = i;
    while (i < text.size() && white_space_at(text, i) == 0) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

std::string escaped_controls(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (is_control(c)) out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    else out += c;
  }
  return out;
}

std::string bounded_text(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t cut = max_bytes;
  // A UTF-8 character has at most three continuation bytes; backing off over more would only eat
  // text that is not UTF-8 anyway.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) --cut;
  return fmt::format("{}\u2026 ({} bytes)", text.substr(0, cut), text.size());
}

}  // namespace jorv::text
