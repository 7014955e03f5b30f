#include "shared/wire/writer.h"

#include <array>
#include <charconv>
#include <cstring>

#include "shared/wire/string_scan.h"

namespace jorv::wire {
namespace {

// What each byte the string scan stops at becomes: a short escape where JSON has one, else \u00XX.
struct Escape {
  char text[6];
  uint8_t size;
};

constexpr std::array<Escape, 256> make_escapes() {
  constexpr char kHex[] = "0123456789abcdef";
  std::array<Escape, 256> table{};
  for (unsigned c = 0; c < 0x20; ++c) table[c] = {{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]}, 6};
  table['"'] = {{'\\', '"'}, 2};
  table['\\'] = {{'\\', '\\'}, 2};
  table['\b'] = {{'\\', 'b'}, 2};
  table['\t'] = {{'\\', 't'}, 2};
  table['\n'] = {{'\\', 'n'}, 2};
  table['\f'] = {{'\\', 'f'}, 2};
  table['\r'] = {{'\\', 'r'}, 2};
  return table;
}

constexpr std::array<Escape, 256> kEscapes = make_escapes();

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  // Room for the string without escapes, and for the members that usually follow a large one,
  // so that they do not move the whole buffer once more.
  const std::size_t needed = out.size() + s.size() + 2;
  if (needed > out.capacity()) out.reserve(needed + needed / 8);
  out += '"';
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  while ((p = find_string_stop(p, end)) < end) {
    const Escape& e = kEscapes[static_cast<unsigned char>(*p)];
    out.append(run, static_cast<std::size_t>(p - run));
    out.append(e.text, e.size);
    run = ++p;
  }
  out.append(run, static_cast<std::size_t>(end - run));
  out += '"';
}

void Writer::u64(uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void Writer::i64(int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

}  // namespace jorv::wire
