/*
 * Parses JSON text by recursive descent over one byte buffer with a single read position, i_, that
 * moves forward only. The public steps can build a value tree, skip a value, or hand out keys,
 * strings and numbers one at a time to typed readers. Containers follow a fixed order of calls:
 * enter_nested, eat the opening bracket, loop on next_element or next_member until it returns
 * false, eat the closing bracket, leave_nested. Faults are thrown as DecodeFailure and end the
 * parse.
 */
#include "shared/wire/parser.h"

#include <cstring>
#include <limits>

#include "shared/wire/numbers.h"
#include "shared/wire/string_scan.h"
#include "shared/wire/utf8.h"

namespace jorv::wire {
namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";

inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Expects a code point up to 0x10FFFF that is no surrogate; parse_escape rules those out first.
// For example 0xE9 becomes the two bytes C3 A9.
void push_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// No text is at hand here, so the position stays empty; Parser::rethrow_here can fill it in later.
void throw_decode(std::string message) { throw DecodeFailure{DecodeError{std::move(message), std::nullopt}}; }

Position Parser::position_at(std::size_t index) const {
  std::size_t line = 1, line_start = 0;
  for (std::size_t k = 0; k < index; ++k) {
    if (p_[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  return Position{line, index - line_start};
}

void Parser::fail_at(std::string message, std::size_t index) const {
  throw DecodeFailure{DecodeError{std::move(message), position_at(index)}};
}

void Parser::rethrow_here(DecodeFailure& f) const {
  // A position that is already set is kept, as it was taken where the fault arose.
  if (!f.error.position) f.error.position = position_at(i_);
  throw f;
}

void Parser::enter_nested() {
  // The level that brings the counter to zero is itself refused: with 3 remaining, two containers
  // open and the third fails. This also bounds the recursion of parse_value and skip_value.
  if (--remaining_depth_ == 0) fail_peek("recursion limit exceeded");
}

void Parser::expect_end() {
  if (peek_ws() >= 0) fail_peek("trailing characters");
}

Value Parser::parse_value() {
  const int c = peek_ws();
  switch (c) {
    // fail_peek throws, so this case does not run on into the next.
    case -1: fail_peek(std::string(kEofValue));
    case 'n': eat(); parse_ident("ull"); return Value::null();
    case 't': eat(); parse_ident("rue"); return Value::boolean(true);
    case 'f': eat(); parse_ident("alse"); return Value::boolean(false);
    case '-': eat(); return parse_number(true);
    case '"': {
      eat();
      std::string s;
      parse_string(s);
      return Value::string(std::move(s));
    }
    case '[': return parse_array();
    case '{': return parse_object();
    default:
      if (is_digit(c)) return parse_number(false);
      fail_peek("expected value");
  }
}

// Accepts and refuses the same texts as parse_value but builds no tree: strings are still checked
// for escapes and UTF-8, numbers for range. It may overwrite scratch_, so a view into that buffer
// must be used before calling this.
void Parser::skip_value() {
  const int c = peek_ws();
  switch (c) {
    case -1: fail_peek(std::string(kEofValue));
    case 'n': eat(); parse_ident("ull"); return;
    case 't': eat(); parse_ident("rue"); return;
    case 'f': eat(); parse_ident("alse"); return;
    case '-': eat(); (void)parse_number(true); return;
    case '"': eat(); (void)parse_string_view(scratch_); return;
    case '[':
      enter_nested();
      eat();
      for (bool first = true; next_element(first); first = false) skip_value();
      eat();
      leave_nested();
      return;
    case '{':
      enter_nested();
      eat();
      for (bool first = true; next_member(first); first = false) {
        (void)parse_key_view();
        parse_colon();
        skip_value();
      }
      eat();
      leave_nested();
      return;
    default:
      if (is_digit(c)) {
        (void)parse_number(false);
        return;
      }
      fail_peek("expected value");
  }
}

// The caller has eaten the first letter. What follows the word is not looked at: in "nullx" the x
// is left for the next step to refuse.
void Parser::parse_ident(std::string_view rest) {
  for (char want : rest) {
    if (i_ >= n_) fail(std::string(kEofValue));
    if (p_[i_++] != want) fail("expected ident");
  }
}

Value Parser::parse_number(bool negative) {
  const Number n = parse_number_token(negative);
  switch (n.kind) {
    case Number::Kind::U64: return Value::u64(n.u64);
    case Number::Kind::I64: return Value::i64(n.i64);
    case Number::Kind::F64: break;
  }
  return Value::f64(n.f64);
}

Number Parser::parse_number_token(bool negative) {
  // The caller has already eaten a minus sign; stepping back includes it in the text handed to
  // parse_f64.
  const std::size_t start = negative ? i_ - 1 : i_;
  if (i_ >= n_) fail(std::string(kEofValue));
  const char first = p_[i_++];
  uint64_t significand = 0;
  bool is_float = false;
  bool nonzero = first >= '1' && first <= '9';
  if (first == '0') {
    // A leading zero must stand alone, so 01 is refused while 0, 0.5 and 0e1 pass.
    if (is_digit(peek())) fail_peek("invalid number");
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<uint64_t>(first - '0');
    while (is_digit(peek())) {
      const auto digit = static_cast<uint64_t>(p_[i_] - '0');
      uint64_t next;
      // 18446744073709551615 still fits, while a last digit of 6 overflows in the addition. The
      // partial significand is then of no use, because parse_f64 reads the whole text again from
      // start.
      if (__builtin_mul_overflow(significand, 10, &next) || __builtin_add_overflow(next, digit, &next)) {
        is_float = true;  // beyond 64 bits: the rest of the digits make a float
        while (is_digit(peek())) eat();
        break;
      }
      significand = next;
      eat();
    }
  } else {
    fail("invalid number");
  }
  if (peek() == '.') {
    eat();
    std::size_t digits = 0;
    while (is_digit(peek())) {
      // Tracks whether any digit is non-zero, which decides below whether a huge exponent is a
      // fault or still means zero.
      nonzero |= p_[i_] != '0';
      eat();
      ++digits;
    }
    if (digits == 0) fail_peek(std::string(i_ >= n_ ? kEofValue : "invalid number"));
    is_float = true;
  }
  if (peek() == 'e' || peek() == 'E') {
    eat();
    bool negative_exponent = false;
    if (peek() == '+' || peek() == '-') {
      negative_exponent = peek() == '-';
      eat();
    }
    if (i_ >= n_) fail(std::string(kEofValue));
    if (!is_digit(p_[i_++])) fail("invalid number");
    int32_t exponent = p_[i_ - 1] - '0';
    bool exponent_overflow = false;
    while (is_digit(peek())) {
      const int digit = p_[i_] - '0';
      eat();
      if (exponent_overflow) continue;
      // Tests exponent * 10 + digit against the limit without computing it. From 214748364 a 7
      // still fits, giving 2147483647, and an 8 does not.
      if (exponent > (std::numeric_limits<int32_t>::max() - digit) / 10) {
        // An exponent beyond 32 bits: a non-zero number with it is out of range at once, at the
        // digit where the exponent overflowed; otherwise the number is zero.
        if (nonzero && !negative_exponent) fail("number out of range");
        // The remaining digits are still consumed, so that the number ends where its text ends.
        exponent_overflow = true;
        continue;
      }
      exponent = exponent * 10 + digit;
    }
    is_float = true;
  }
  if (!is_float) {
    if (!negative) return Number{Number::Kind::U64, significand};
    // An integer has no negative zero, so -0 becomes a float to keep its sign.
    if (significand == 0) return Number{Number::Kind::F64, 0, 0, -0.0};
    // The limit is 2^63 and not one less because the smallest int64_t has that magnitude. The
    // subtraction wraps in unsigned arithmetic, so -9223372036854775808 stays an integer, while
    // -9223372036854775809 becomes a float on the next line.
    if (significand <= uint64_t{1} << 63) return Number{Number::Kind::I64, 0, static_cast<int64_t>(0 - significand)};
    return Number{Number::Kind::F64, 0, 0, -static_cast<double>(significand)};
  }
  auto v = parse_f64(std::string_view(p_ + start, i_ - start));
  if (!v) fail("number out of range");
  return Number{Number::Kind::F64, 0, 0, *v};
}

// Whatever out held before is replaced, with or without escapes in the text.
void Parser::parse_string(std::string& out) {
  const std::string_view text = parse_string_view(out);
  // A string without escapes is a view into the input: copy it out.
  if (text.data() != out.data()) out.assign(text);
}

// Starts after the opening quote and consumes the closing one. Without escapes the result points
// into the input and scratch is untouched; with them it points into scratch and lasts only until
// that string changes.
std::string_view Parser::parse_string_view(std::string& scratch) {
  const std::size_t first = i_;
  std::size_t start = i_;
  bool non_ascii = false;
  bool escaped = false;
  for (;;) {
    // Jumps to the next byte that needs attention. Everything that is neither quote nor backslash
    // is reported below as a control character, so the scan must stop at nothing else.
    i_ = static_cast<std::size_t>(find_string_stop(p_ + i_, p_ + n_, non_ascii) - p_);
    if (i_ >= n_) fail(std::string(kEofString));
    const auto c = static_cast<unsigned char>(p_[i_]);
    if (c == '"') {
      std::string_view text(p_ + first, i_ - first);
      if (escaped) {
        scratch.append(p_ + start, i_ - start);
        text = scratch;
      }
      ++i_;
      // Checked once over the decoded text, and only if the scan met a non-ASCII byte. Escapes add
      // complete characters only, so they cannot mend a sequence cut short before them.
      if (non_ascii && !is_valid_utf8(text)) fail("invalid unicode code point");
      return text;
    }
    if (c == '\\') {
      if (!escaped) scratch.clear();
      escaped = true;
      // Saves the plain run before the escape. For a\nb this appends a, parse_escape appends the
      // line feed, start moves past the escape, and the closing quote appends b.
      scratch.append(p_ + start, i_ - start);
      ++i_;
      parse_escape(scratch);
      start = i_;
      continue;
    }
    ++i_;
    fail("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

uint16_t Parser::decode_hex_escape() {
  if (n_ - i_ < 4) {
    // With fewer than four bytes left the position moves to the end, so the fault is that of a
    // text that stops too early, whatever those bytes are.
    i_ = n_;
    fail(std::string(kEofString));
  }
  int v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(p_[i_ + k]);
    ok &= h >= 0;
    v = v * 16 + (h < 0 ? 0 : h);
  }
  // All four bytes are consumed before a bad digit is reported, so the fault's place does not
  // depend on which of them was wrong.
  i_ += 4;
  if (!ok) fail("invalid escape");
  return static_cast<uint16_t>(v);
}

void Parser::parse_escape(std::string& out) {
  if (i_ >= n_) fail(std::string(kEofString));
  switch (p_[i_++]) {
    case '"': out += '"'; return;
    case '\\': out += '\\'; return;
    case '/': out += '/'; return;
    case 'b': out += '\b'; return;
    case 'f': out += '\f'; return;
    case 'n': out += '\n'; return;
    case 'r': out += '\r'; return;
    case 't': out += '\t'; return;
    case 'u': break;
    default: fail("invalid escape");
  }
  const uint16_t n = decode_hex_escape();
  // A low surrogate may only come second in a pair, so meeting one first is a fault.
  if (n >= 0xDC00 && n <= 0xDFFF) fail("lone leading surrogate in hex escape");
  if (n < 0xD800 || n > 0xDBFF) {
    push_utf8(out, n);
    return;
  }
  for (char want : {'\\', 'u'}) {
    if (i_ >= n_) fail(std::string(kEofString));
    if (p_[i_++] != want) fail("unexpected end of hex escape");
  }
  const uint16_t n2 = decode_hex_escape();
  if (n2 < 0xDC00 || n2 > 0xDFFF) fail("lone leading surrogate in hex escape");
  // Each half carries ten bits: D83D and DE00 give 0xF400 | 0x200 = 0xF600, and adding 0x10000
  // makes 0x1F600.
  push_utf8(out, ((static_cast<uint32_t>(n - 0xD800) << 10) | static_cast<uint32_t>(n2 - 0xDC00)) + 0x10000);
}

// Expects the position on an opening quote, as next_member leaves it. On false nothing has been
// consumed, so the caller can read the key the general way. False does not prove a different key,
// since the same name spelt with escapes fails here too.
bool Parser::consume_key(std::string_view name) {
  // After the opening quote, the name's bytes and a closing quote are that string and no other:
  // a plain name holds no escape, control or non-ASCII byte.
  const std::size_t end = i_ + 1 + name.size();
  // Finding the closing quote inside the buffer first also bounds the comparisons below, which
  // then cannot read past the end.
  if (end >= n_ || p_[end] != '"') return false;
  const char* at = p_ + i_ + 1;
  const char* want = name.data();
  std::size_t left = name.size();
  for (; left >= 8; left -= 8, at += 8, want += 8) {
    uint64_t a, b;
    // memcpy permits eight-byte loads at any alignment.
    std::memcpy(&a, at, 8);
    std::memcpy(&b, want, 8);
    if (a != b) return false;
  }
  for (; left > 0; --left)
    if (*at++ != *want++) return false;
  i_ = end + 1;
  return true;
}

void Parser::parse_key(std::string& out) {
  eat();  // the opening quote, checked by next_member
  parse_string(out);
}

void Parser::parse_colon_after_blanks() {
  const int c = peek_ws();
  if (c == ':') {
    eat();
    return;
  }
  if (c < 0) fail_peek("EOF while parsing an object");
  fail_peek("expected `:`");
}

// True leaves the position where an element should start, false leaves it on the closing bracket
// for the caller to eat. With first set no comma is asked for, so in [,1] the comma is refused by
// whoever reads the element.
bool Parser::next_element_slow(bool first) {
  int c = peek_ws();
  if (c < 0) fail_peek("EOF while parsing a list");
  if (c == ']') return false;
  if (first) return true;
  if (c != ',') fail_peek("expected `,` or `]`");
  eat();
  // Looking past the comma lets [1,] be reported as a trailing comma instead of a missing value.
  c = peek_ws();
  if (c == ']') fail_peek("trailing comma");
  if (c < 0) fail_peek(std::string(kEofValue));
  return true;
}

// True promises that an opening quote is next; parse_key and consume_key step over that byte
// without testing it.
bool Parser::next_member_slow(bool first) {
  int c = peek_ws();
  if (c == '}') return false;
  if (c < 0) fail_peek("EOF while parsing an object");
  if (!first) {
    if (c != ',') fail_peek("expected `,` or `}`");
    eat();
    c = peek_ws();
  }
  if (c == '"') return true;
  // A closing brace can only get here after a comma, since one in any other place returned false
  // above.
  if (c == '}') fail_peek("trailing comma");
  if (c < 0) fail_peek(std::string(kEofValue));
  fail_peek("key must be a string");
}

// Elements and members are gathered on stacks shared by every level and moved into a vector of
// exactly their number once the container ends: one allocation per container instead of one per
// growth step.
Value Parser::parse_array() {
  enter_nested();
  eat();
  // Entries below mark belong to enclosing containers still being read. In [1,[2,3]] the inner
  // array starts at mark 1, takes 2 and 3 off again, and is then pushed as the outer array's
  // second element.
  const std::size_t mark = element_stack_.size();
  for (bool first = true; next_element(first); first = false) {
    element_stack_.push_back(parse_value());
  }
  eat();
  leave_nested();
  // Taken only after the loop, because pushes by this or nested levels may reallocate the stack
  // and invalidate iterators.
  const auto begin = element_stack_.begin() + static_cast<std::ptrdiff_t>(mark);
  Value::Array items(std::make_move_iterator(begin), std::make_move_iterator(element_stack_.end()));
  element_stack_.erase(begin, element_stack_.end());
  return Value::array(std::move(items));
}

Value Parser::parse_object() {
  enter_nested();
  eat();
  const std::size_t mark = member_stack_.size();
  for (bool first = true; next_member(first); first = false) {
    std::string key;
    parse_key(key);
    parse_colon();
    // The value is complete before the push, so nested objects have already removed their own
    // members. Repeated keys are all kept in text order, leaving the choice between them to the
    // reader of the tree.
    member_stack_.push_back(Member{std::move(key), parse_value()});
  }
  eat();
  leave_nested();
  const auto begin = member_stack_.begin() + static_cast<std::ptrdiff_t>(mark);
  Value::Object members(std::make_move_iterator(begin), std::make_move_iterator(member_stack_.end()));
  member_stack_.erase(begin, member_stack_.end());
  return Value::object(std::move(members));
}

// Always throws. Blanks must have been skipped before, since it uses peek and not peek_ws. A
// scalar is read to its end first, so a malformed one raises its own syntax fault and not a type
// fault; a container is named by its bracket alone.
void Parser::fail_invalid_type_here(std::string_view expecting) {
  std::string found;
  switch (const int c = peek()) {
    case -1: fail_peek(std::string(kEofValue));
    case 'n': eat(); parse_ident("ull"); found = "null"; break;
    case 't': eat(); parse_ident("rue"); found = "boolean `true`"; break;
    case 'f': eat(); parse_ident("alse"); found = "boolean `false`"; break;
    case '-': eat(); found = describe_found(parse_number(true)); break;
    case '"': {
      eat();
      std::string s;
      parse_string(s);
      found = describe_string(s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (!is_digit(c)) fail_peek("expected value");
      found = describe_found(parse_number(false));
  }
  fail(err::invalid_type(found, expecting));
}

}  // namespace jorv::wire
