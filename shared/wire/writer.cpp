#include "shared/wire/writer.h"

#include <charconv>
#include <cstring>

#include "shared/wire/string_scan.h"

namespace jorv::wire {
namespace {

constexpr char kHex[] = "0123456789abcdef";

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
    const auto c = static_cast<unsigned char>(*p);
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
