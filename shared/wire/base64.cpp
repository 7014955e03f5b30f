/*
 * Turns bytes into padded base64 text and back. Encoding takes three bytes at a time through a
 * table of character pairs, then finishes the one or two left over. Decoding is strict: a loop
 * handles the quads that cannot hold padding, the last characters are checked apart, and a fault
 * comes back as text.
 */
#include "shared/wire/base64.h"

#include <fmt/format.h>

#include <array>
#include <cstring>

namespace jorv::wire {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xff;
constexpr uint8_t kPad = '=';

// The reverse of kAlphabet: a byte gives its value 0 to 63, or kInvalid. '=' is kInvalid too, so
// padding inside the body is refused.
constexpr std::array<uint8_t, 256> make_decode_table() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kDecode = make_decode_table();

// Two input bytes' worth of output characters at a time: a 4096-entry table of character pairs.
struct PairTable {
  // Entry i holds the two characters for the 12-bit value i.
  std::array<char, 8192> pairs{};
  constexpr PairTable() {
    for (int i = 0; i < 4096; ++i) {
      pairs[2 * i] = kAlphabet[i >> 6];
      pairs[2 * i + 1] = kAlphabet[i & 63];
    }
  }
};
constexpr PairTable kPairs;

std::string invalid_symbol(std::size_t offset, uint8_t b) {
  return fmt::format("Invalid symbol {}, offset {}.", b, offset);
}

}  // namespace

// `in` must not view `out`'s own buffer, since the resize may move it.
void append_base64(std::string& out, std::span<const uint8_t> in) {
  const std::size_t start = out.size();
  out.resize(start + (in.size() + 2) / 3 * 4);
  char* o = out.data() + start;
  const uint8_t* p = in.data();
  std::size_t n = in.size();
  while (n >= 3) {
    // "Man" is 0x4d616e: the upper 12 bits, 0x4d6, give "TW" and the lower, 0x16e, give "Fu".
    const uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
    std::memcpy(o, &kPairs.pairs[2 * (v >> 12)], 2);
    std::memcpy(o + 2, &kPairs.pairs[2 * (v & 0xfff)], 2);
    o += 4;
    p += 3;
    n -= 3;
  }
  // The unused low bits are written as zero, which base64_decode insists on: the single byte 0x41
  // becomes "QQ==".
  if (n == 1) {
    o[0] = kAlphabet[p[0] >> 2];
    o[1] = kAlphabet[(p[0] & 3) << 4];
    o[2] = '=';
    o[3] = '=';
  } else if (n == 2) {
    o[0] = kAlphabet[p[0] >> 2];
    o[1] = kAlphabet[((p[0] & 3) << 4) | (p[1] >> 4)];
    o[2] = kAlphabet[(p[1] & 15) << 2];
    o[3] = '=';
  }
}

std::string base64_encode(std::span<const uint8_t> bytes) {
  std::string out;
  append_base64(out, bytes);
  return out;
}

Expected<std::vector<uint8_t>, std::string> base64_decode(std::string_view text) {
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  const std::size_t len = text.size();
  const std::size_t rem = len % 4;
  // A lone trailing character that is not even in the alphabet is reported as such.
  if (rem == 1) {
    const uint8_t last = in[len - 1];
    if (last != kPad && kDecode[last] == kInvalid) return unexpected(invalid_symbol(len - 1, last));
  }
  // Every complete quad except the last one cannot hold padding.
  const std::size_t body = len >= 4 ? len - rem - (rem == 0 ? 4 : 0) : 0;
  std::vector<uint8_t> out;
  // Room for the body plus at most three tail bytes; the final resize trims the excess.
  out.resize(body / 4 * 3 + 3);
  uint8_t* o = out.data();
  for (std::size_t i = 0; i < body; i += 4) {
    const uint8_t a = kDecode[in[i]], b = kDecode[in[i + 1]], c = kDecode[in[i + 2]], d = kDecode[in[i + 3]];
    // Values up to 63 leave the top two bits clear, so one test on the combined value covers all
    // four characters; the inner loop then finds the first bad one.
    if ((a | b | c | d) == kInvalid || ((a | b | c | d) & 0xc0)) {
      for (std::size_t k = 0; k < 4; ++k)
        if (kDecode[in[i + k]] == kInvalid) return unexpected(invalid_symbol(i + k, in[i + k]));
    }
    const uint32_t v = (uint32_t{a} << 18) | (uint32_t{b} << 12) | (uint32_t{c} << 6) | d;
    o[0] = static_cast<uint8_t>(v >> 16);
    o[1] = static_cast<uint8_t>(v >> 8);
    o[2] = static_cast<uint8_t>(v);
    o += 3;
  }
  // The last one to four characters, where padding may stand.
  std::size_t morsels_count = 0, padding = 0, first_pad = 0;
  uint8_t morsels[4] = {0, 0, 0, 0};
  uint8_t last_symbol = 0;
  for (std::size_t k = 0; body + k < len; ++k) {
    const uint8_t b = in[body + k];
    if (b == kPad) {
      // A final group needs two characters before any padding, as one holds only 6 bits.
      if (k < 2) return unexpected(invalid_symbol(body + k, b));
      if (padding == 0) first_pad = k;
      ++padding;
      continue;
    }
    if (padding > 0) return unexpected(invalid_symbol(body + first_pad, kPad));
    last_symbol = b;
    const uint8_t m = kDecode[b];
    if (m == kInvalid) return unexpected(invalid_symbol(body + k, b));
    morsels[morsels_count++] = m;
  }
  if (len != 0 && morsels_count < 2) return unexpected(fmt::format("Invalid input length: {}", body + morsels_count));
  // Padding is required: "QQ" fails here, "QQ==" passes.
  if ((padding + morsels_count) % 4 != 0) return unexpected(std::string("Invalid padding"));
  const std::size_t tail_bytes = morsels_count * 6 / 8;
  const uint32_t v = (uint32_t{morsels[0]} << 26) | (uint32_t{morsels[1]} << 20) | (uint32_t{morsels[2]} << 14) |
                     (uint32_t{morsels[3]} << 8);
  // Selects the bits below the decoded bytes, which must be zero. "QR==" leaves 0x00100000 set and
  // is refused, so two texts cannot decode to the same byte.
  const uint32_t mask = tail_bytes == 0 ? ~0u : (~0u >> (tail_bytes * 8));
  if (morsels_count > 0 && (v & mask) != 0)
    return unexpected(fmt::format("Invalid last symbol {}, offset {}.", last_symbol, body + morsels_count - 1));
  for (std::size_t k = 0; k < tail_bytes; ++k) *o++ = static_cast<uint8_t>(v >> (24 - 8 * k));
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

}  // namespace jorv::wire
