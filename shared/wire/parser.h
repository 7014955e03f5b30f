#pragma once

// The byte-level JSON scanner. It parses a text into buffered values and offers the primitives
// (peek, consume, string, number, skipping, invalid-type reporting) from which the tagged-message
// scan, the direct reader and the one-pass record reader are built. Faults throw DecodeError
// carrying the position where reading stopped; the public decode functions catch it and return it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/wire/decode_error.h"
#include "shared/wire/value.h"

namespace jorv::wire {

// Thrown inside the codec only; every public decode operation returns it as a value.
struct DecodeFailure {
  DecodeError error;
};

[[noreturn]] void throw_decode(std::string message);

inline constexpr int kMaxDepth = 128;  // the 128th level of nesting is refused

// A JSON number as the grammar reads it: an integer that fits 64 bits (not negative, or
// negative), else a 64-bit float (-0 and every number with a fraction or exponent included).
struct Number {
  enum class Kind : uint8_t { U64, I64, F64 };
  Kind kind = Kind::U64;
  uint64_t u64 = 0;
  int64_t i64 = 0;
  double f64 = 0;
};

class Parser {
 public:
  explicit Parser(std::string_view text) : p_(text.data()), n_(text.size()) {}

  // Skips whitespace (space, tab, LF, CR) and returns the next byte, or -1 at the end.
  int peek_ws() {
    while (i_ < n_) {
      const char c = p_[i_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return static_cast<unsigned char>(c);
      ++i_;
    }
    return -1;
  }
  int peek() const { return i_ < n_ ? static_cast<unsigned char>(p_[i_]) : -1; }
  void eat() { ++i_; }
  std::size_t index() const { return i_; }

  Position position_at(std::size_t index) const;
  // Fault at the current index (everything consumed counts) or one byte further (the byte that
  // was examined and refused counts too).
  [[noreturn]] void fail(std::string message) const { fail_at(std::move(message), i_); }
  [[noreturn]] void fail_peek(std::string message) const { fail_at(std::move(message), i_ + 1 < n_ ? i_ + 1 : n_); }
  [[noreturn]] void fail_at(std::string message, std::size_t index) const;
  // Gives a positionless fault the current position.
  [[noreturn]] void rethrow_here(DecodeFailure& f) const;

  // Any JSON value at the current point (after whitespace), its nesting counted.
  Value parse_value();
  // After the opening quote: the string's text, escapes resolved, UTF-8 checked, into `out`.
  void parse_string(std::string& out);
  // The same as a view: into the input when the string has no escape, else into a buffer of the
  // parser's own. Valid until the next string is read.
  std::string_view parse_string_view() { return parse_string_view(scratch_); }
  // After next_member: the key, as parse_string_view gives it.
  std::string_view parse_key_view() {
    eat();
    return parse_string_view(scratch_);
  }
  // Checks a value the way parse_value does, keeping nothing of it.
  void skip_value();
  // The number at the current point (after whitespace); nullopt, nothing consumed, when the next
  // byte cannot begin one.
  std::optional<Number> parse_number_here() {
    const int c = peek_ws();
    if (c == '-') {
      eat();
      return parse_number_token(true);
    }
    if (c >= '0' && c <= '9') return parse_number_token(false);
    return std::nullopt;
  }
  // After next_member: when the key is exactly `name`, a field table's plain name written without
  // escapes, consumes it and returns true; otherwise consumes nothing.
  bool consume_key(std::string_view name);
  // A key: a string followed by no colon check. Requires the opening quote at the current byte.
  void parse_key(std::string& out);
  void parse_colon() {
    if (i_ < n_ && p_[i_] == ':') {
      ++i_;
      return;
    }
    parse_colon_after_blanks();
  }

  // Nesting accounting around one array or object whose opening bracket is the next byte.
  void enter_nested();
  void leave_nested() { ++remaining_depth_; }

  // After the value: only whitespace may follow.
  void expect_end();

  // A value of the wrong JSON type where `expecting` was wanted: scalars are consumed and
  // described, arrays and objects are described without being read. Throws with the position.
  [[noreturn]] void fail_invalid_type_here(std::string_view expecting);

  // Reads "," or the end of an object after a member. Returns false at '}' (not consumed).
  bool next_member(bool first) {
    // Compact text: '"' to start, or ',' and '"' between members.
    if (first && i_ < n_ && p_[i_] == '"') return true;
    if (!first && i_ + 1 < n_ && p_[i_] == ',' && p_[i_ + 1] == '"') {
      ++i_;
      return true;
    }
    return next_member_slow(first);
  }
  // The same for arrays: returns false at ']' (not consumed).
  bool next_element(bool first) {
    // Compact text: an element, or ',' and an element (a byte above ' ' is no blank).
    if (first && i_ < n_ && p_[i_] > ' ' && p_[i_] != ']') return true;
    if (!first && i_ + 1 < n_ && p_[i_] == ',' && p_[i_ + 1] > ' ' && p_[i_ + 1] != ']') {
      ++i_;
      return true;
    }
    return next_element_slow(first);
  }

 private:
  Value parse_number(bool negative);
  void parse_colon_after_blanks();
  bool next_member_slow(bool first);
  bool next_element_slow(bool first);
  Number parse_number_token(bool negative);
  std::string_view parse_string_view(std::string& scratch);
  void parse_ident(std::string_view rest);
  void parse_escape(std::string& out);
  uint16_t decode_hex_escape();
  Value parse_array();
  Value parse_object();

  const char* p_;
  std::size_t n_;
  std::size_t i_ = 0;
  int remaining_depth_ = kMaxDepth;
  std::vector<Value> element_stack_;
  std::vector<Member> member_stack_;
  std::string scratch_;
};

}  // namespace jorv::wire
