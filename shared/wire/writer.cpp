#include "shared/wire/writer.h"

#include <charconv>
#include <cstring>

namespace jorv::wire {
namespace {

// True when any of the eight bytes needs an escape: '"', '\\' or a control character.
inline bool needs_escape8(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const uint64_t quote = x ^ (kOnes * '"');
  const uint64_t backslash = x ^ (kOnes * '\\');
  const uint64_t has_quote = (quote - kOnes) & ~quote & kHigh;
  const uint64_t has_backslash = (backslash - kOnes) & ~backslash & kHigh;
  const uint64_t has_control = (x - kOnes * 0x20) & ~x & kHigh;
  return (has_quote | has_backslash | has_control) != 0;
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  while (p < end) {
    while (end - p >= 8) {
      uint64_t x;
      std::memcpy(&x, p, 8);
      if (needs_escape8(x)) break;
      p += 8;
    }
    if (p >= end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++p;
      continue;
    }
    out.append(run, p);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, 6);
      }
    }
    run = ++p;
  }
  out.append(run, end);
  out += '"';
}

void Writer::u64(uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::i64(int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

}  // namespace jorv::wire
