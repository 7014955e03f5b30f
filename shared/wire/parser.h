#pragma once

// The byte-level JSON scanner. It parses a text into buffered values and offers the primitives
// (peek, consume, string, number, invalid-type reporting) from which the tagged-message scan and
// the one-pass record reader are built. Faults throw DecodeError carrying the position where
// reading stopped; the public decode functions catch it and return it.

#include <cstddef>
#include <cstdint>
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
  // After the opening quote: the string's text, escapes resolved, UTF-8 checked.
  void parse_string(std::string& out);
  // A key: a string followed by no colon check. Requires the opening quote at the current byte.
  void parse_key(std::string& out);
  void parse_colon();

  // Nesting accounting around one array or object whose opening bracket is the next byte.
  void enter_nested();
  void leave_nested() { ++remaining_depth_; }

  // After the value: only whitespace may follow.
  void expect_end();

  // A value of the wrong JSON type where `expecting` was wanted: scalars are consumed and
  // described, arrays and objects are described without being read. Throws with the position.
  [[noreturn]] void fail_invalid_type_here(std::string_view expecting);

  // Reads "," or the end of an object after a member. Returns false at '}' (not consumed).
  bool next_member(bool first);
  // The same for arrays: returns false at ']' (not consumed).
  bool next_element(bool first);

 private:
  Value parse_number(bool negative);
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
};

}  // namespace jorv::wire
