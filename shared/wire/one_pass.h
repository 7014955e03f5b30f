/*
 * Decodes a record either from an object with named members or from an array holding the fields in
 * declaration order. Each value is converted as soon as it is parsed, so a wrong type early in the
 * text is reported before a syntax fault further on. Faults travel as DecodeFailure exceptions and
 * become the error result at the end of decode_record_one_pass. Fields left out are defaulted or
 * reported once the container closes, and only then is the text after it checked.
 */
#pragma once

// Reading a record straight from its text in one pass, interpreting each field as it is met, so
// that every fault carries a position and the first fault in text order wins (the enrolment
// reply). Fields must be of scalar types.

#include <string_view>

#include "shared/expected.h"
#include "shared/wire/codec.h"

namespace jorv::wire {

namespace detail {

// Containers are refused at their opening bracket, without parsing what they hold. A scalar is
// parsed first and then converted, and a conversion fault without a position gets the one just
// after the value.
template <class R, class F>
void read_field_one_pass(Parser& p, R& out, const F& f) {
  using M = typename F::Type;
  static_assert(Codec<M>::scalar, "one-pass records hold scalar fields only");
  const int c = p.peek_ws();
  if (c < 0) p.fail_peek("EOF while parsing a value");
  if (c == '[' || c == '{') p.fail_invalid_type_here(Codec<M>::expecting());
  Value v = p.parse_value();
  try {
    out.*(f.member) = Codec<M>::read(v);
  } catch (DecodeFailure& e) {
    p.rethrow_here(e);
  }
}

}  // namespace detail

template <WireRecord R>
Expected<R, DecodeError> decode_record_one_pass(std::string_view text) {
  constexpr auto fields = R::wire_fields();
  constexpr std::size_t N = detail::field_count<R>;
  const RecordNames names{{}, R::wire_name};
  try {
    Parser p(text);
    R out{};
    const int c = p.peek_ws();
    if (c < 0) p.fail_peek("EOF while parsing a value");
    if (c == '{') {
      p.enter_nested();
      p.eat();
      std::array<bool, N + 1> seen{};
      for (bool first = true; p.next_member(first); first = false) {
        std::string key;
        p.parse_key(key);
        const std::size_t idx = detail::field_index(fields, key, std::make_index_sequence<N>{});
        if (idx == N) {
          // The value of an unknown member is dropped but still parsed, so broken syntax inside it
          // fails the record.
          p.parse_colon();
          (void)p.parse_value();
          continue;
        }
        // A repeated key fails before its colon and value are read, so it takes precedence over a
        // fault in that value.
        if (seen[idx]) {
          p.peek_ws();
          p.fail(err::duplicate_field(key));
        }
        seen[idx] = true;
        p.parse_colon();
        detail::with_field(fields, idx, [&](const auto& f) { detail::read_field_one_pass(p, out, f); },
                           std::make_index_sequence<N>{});
      }
      p.eat();
      p.leave_nested();
      detail::for_each_field(fields, [&](const auto& f, std::size_t i) {
        if (seen[i]) return;
        if (!detail::may_be_absent(f)) p.fail(err::missing_field(f.name));
        detail::apply_default(out, f);
      });
    } else if (c == '[') {
      p.enter_nested();
      p.eat();
      detail::for_each_field(fields, [&](const auto& f, std::size_t i) {
        // A finished array leaves its closing bracket unread, so each later field meets it again
        // and takes its default. With three fields, [1] fills the first and tries the defaults of
        // the other two.
        if (p.next_element(i == 0)) {
          detail::read_field_one_pass(p, out, f);
        } else if (detail::has_default(f)) {
          detail::apply_default(out, f);
        } else {
          p.eat();
          // The length reported is the index of this field, which counts earlier fields that were
          // filled by default as well.
          p.fail(err::invalid_length(i, err::struct_with_elements(names.expecting(), N)));
        }
      });
      const int end = p.peek_ws();
      // All fields are read, so a comma here means either a dangling comma or more elements than
      // the record has fields.
      if (end == ',') {
        p.eat();
        p.fail_peek(p.peek_ws() == ']' ? "trailing comma" : "trailing characters");
      }
      if (end < 0) p.fail_peek("EOF while parsing a list");
      if (end != ']') p.fail_peek("trailing characters");
      p.eat();
      p.leave_nested();
    } else {
      p.fail_invalid_type_here(names.expecting());
    }
    if constexpr (requires { R::wire_after_read(out); }) R::wire_after_read(out);
    p.expect_end();
    return out;
  } catch (DecodeFailure& f) {
    return unexpected(std::move(f.error));
  }
}

}  // namespace jorv::wire
