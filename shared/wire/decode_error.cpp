/*
 * Builds the texts that decode failures show, mostly from two parts: what was found and what was
 * expected. The describe functions turn a value into the found part, and the composers in err set
 * the parts into fixed sentences. Their results say nothing about the place in the input;
 * DecodeError::text adds that at the end when a position is known.
 */
#include "shared/wire/decode_error.h"

#include <fmt/format.h>

#include "shared/wire/numbers.h"
#include "shared/wire/value.h"

namespace jorv::wire {

std::string DecodeError::text() const {
  if (!position) return message;
  return fmt::format("{} at line {} column {}", message, position->line, position->column);
}

namespace err {

std::string invalid_type(std::string_view found, std::string_view expecting) {
  return fmt::format("invalid type: {}, expected {}", found, expecting);
}
// Both parts go in as given, so any quotes or backticks must already be in them. Reading 300 into
// a uint8_t gives "invalid value: integer `300`, expected u8".
std::string invalid_value(std::string_view found, std::string_view expecting) {
  return fmt::format("invalid value: {}, expected {}", found, expecting);
}
std::string invalid_length(std::size_t n, std::string_view expecting) {
  return fmt::format("invalid length {}, expected {}", n, expecting);
}
std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }
std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

std::string expected_names(std::span<const std::string_view> names) {
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

std::string unknown_variant(std::string_view text, std::span<const std::string_view> names) {
  return fmt::format("unknown variant `{}`, expected {}", text, expected_names(names));
}

// Forms the expected part of invalid_length. If a record named Config has two required fields and
// the array is [30], the text is "invalid length 1, expected struct Config with 2 elements".
std::string struct_with_elements(std::string_view struct_expecting, std::size_t n) {
  return n == 1 ? fmt::format("{} with 1 element", struct_expecting)
                : fmt::format("{} with {} elements", struct_expecting, n);
}

std::string elements_in_sequence(std::size_t n) {
  return n == 1 ? std::string("1 element in sequence") : fmt::format("{} elements in sequence", n);
}

}  // namespace err

std::string describe_integer(uint64_t v) { return fmt::format("integer `{}`", v); }
std::string describe_integer(int64_t v) { return fmt::format("integer `{}`", v); }
std::string describe_float(double v) {
  std::string out = "floating point `";
  append_f64(out, v);
  out += '`';
  return out;
}
std::string describe_string(std::string_view s) {
  std::string out = "string ";
  append_debug_quoted(out, s);
  return out;
}

std::string describe_found(const Value& v) {
  // Scalars show their value, while arrays and objects give only their kind, so nested content
  // does not swell the message.
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::U64: return describe_integer(v.as_u64());
    case Value::Kind::I64: return describe_integer(v.as_i64());
    case Value::Kind::F64: return describe_float(v.as_f64());
    case Value::Kind::String: return describe_string(v.as_string());
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "unknown";
}

// Copies stretches of ordinary bytes in one go and stops only where an escape is needed; run marks
// the first byte not yet copied. For a"b, flush(1) appends a and sets run to 2, the escaped quote
// is written, and the last append adds b.
void append_debug_quoted(std::string& out, std::string_view s) {
  out += '"';
  std::size_t run = 0;
  auto flush = [&](std::size_t i) {
    out.append(s.data() + run, i - run);
    run = i + 1;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    // With a signed char, bytes from 0x80 up would be negative and pass the test for c < 0x20.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      flush(i);
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      flush(i);
      switch (c) {
        case 0: out += "\\0"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += fmt::format("\\u{{{:x}}}", c); break;
      }
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      // C1 control characters are escaped too, as the diagnostic form never prints them raw.
      flush(i);
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
      ++i;
      // flush moved run past 0xC2 only; without this step the second byte would be copied raw
      // after its escape.
      run = i + 1;
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

}  // namespace jorv::wire
