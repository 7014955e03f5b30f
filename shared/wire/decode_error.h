#pragma once

// The one error a decode produces: a message and, for faults found while the text itself was
// scanned, the line and byte column where reading stopped.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace jorv::wire {

class Value;

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
  bool operator==(const Position&) const = default;
};

struct DecodeError {
  std::string message;
  std::optional<Position> position;

  // The message alone, or followed by " at line L column C".
  std::string text() const;
  bool operator==(const DecodeError&) const = default;
};

// Composers of the fixed message texts.
namespace err {
std::string invalid_type(std::string_view found, std::string_view expecting);
std::string invalid_value(std::string_view found, std::string_view expecting);
std::string invalid_length(std::size_t n, std::string_view expecting);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string unknown_variant(std::string_view text, std::span<const std::string_view> names);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names);
// "struct X with N elements" / "N elements in sequence", with the one-element forms.
std::string struct_with_elements(std::string_view struct_expecting, std::size_t n);
std::string elements_in_sequence(std::size_t n);
}  // namespace err

// What a buffered value is called in an invalid-type or invalid-value message.
std::string describe_found(const Value& v);
std::string describe_integer(uint64_t v);
std::string describe_integer(int64_t v);
std::string describe_float(double v);
std::string describe_string(std::string_view s);

// Text between double quotes with the diagnostic escapes (\", \\, \0, \t, \n, \r, \u{1b}).
void append_debug_quoted(std::string& out, std::string_view s);

}  // namespace jorv::wire
