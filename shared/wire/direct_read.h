#pragma once

// The direct reader: a message read in one pass over its text straight into the typed kind,
// with no buffered tree in between, by the same field tables as the buffered reader. It covers
// what our writers produce (objects, the tag first) and stops at anything else: a fault of any
// kind, an array in place of an object, a tag that is not the first member, the one-member
// object form of an enumeration. The caller then reads the text again with the buffered reader,
// whose order of checks decides which fault is reported and where; so the direct reader only
// ever has to agree with it on the texts it accepts, and never reports a fault of its own.
//
// Value types without a rule here (booleans, any-JSON values, the agent's own types) are parsed
// into a buffered value and read by their Codec, exactly as the buffered reader does. Pure
// functions.

#include <array>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "shared/wire/codec.h"

namespace jorv::wire {

// Thrown where the direct reader gives the text to the buffered reader.
[[noreturn]] void stop_direct_read();

template <class T, class Enable = void>
struct Direct {
  static T read(Parser& p) {
    Value v = p.parse_value();
    return Codec<T>::read(v);
  }
};

template <>
struct Direct<std::string> {
  static std::string read(Parser& p) {
    if (p.peek_ws() != '"') stop_direct_read();
    p.eat();
    std::string s;
    p.parse_string(s);
    return s;
  }
};

template <class I>
struct Direct<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>>> {
  static I read(Parser& p) {
    const std::optional<Number> n = p.parse_number_here();
    if (!n) stop_direct_read();
    if (n->kind == Number::Kind::U64 && n->u64 <= static_cast<uint64_t>(std::numeric_limits<I>::max()))
      return static_cast<I>(n->u64);
    if constexpr (std::is_signed_v<I>) {
      if (n->kind == Number::Kind::I64 && n->i64 >= std::numeric_limits<I>::min()) return static_cast<I>(n->i64);
    }
    stop_direct_read();
  }
};

template <>
struct Direct<float> {
  static float read(Parser& p) {
    const std::optional<Number> n = p.parse_number_here();
    if (!n) stop_direct_read();
    switch (n->kind) {
      case Number::Kind::U64: return static_cast<float>(n->u64);
      case Number::Kind::I64: return static_cast<float>(n->i64);
      case Number::Kind::F64: break;
    }
    return narrow_to_f32(n->f64);
  }
};

// Strings that are parsed further are looked at in place, never copied out.
template <>
struct Direct<Timestamp> {
  static Timestamp read(Parser& p) {
    if (p.peek_ws() != '"') stop_direct_read();
    p.eat();
    auto t = parse_timestamp(p.parse_string_view());
    if (!t) stop_direct_read();
    return *t;
  }
};

template <WireEnum E>
struct Direct<E> {
  static E read(Parser& p) {
    if (p.peek_ws() != '"') stop_direct_read();
    p.eat();
    const std::string_view text = p.parse_string_view();
    for (std::size_t i = 0; i < EnumNames<E>::wire.size(); ++i)
      if (EnumNames<E>::wire[i] == text) return static_cast<E>(i);
    stop_direct_read();
  }
};

template <class T>
struct Direct<std::optional<T>> {
  static std::optional<T> read(Parser& p) {
    if (p.peek_ws() == 'n') {
      (void)p.parse_value();  // null, or the fault of a word that is not
      return std::nullopt;
    }
    return Direct<T>::read(p);
  }
};

template <class T>
struct Direct<std::vector<T>> {
  static std::vector<T> read(Parser& p) {
    if (p.peek_ws() != '[') stop_direct_read();
    p.enter_nested();
    p.eat();
    std::vector<T> out;
    for (bool first = true; p.next_element(first); first = false) {
      // Records are read in place, sparing a move of every member.
      if constexpr (requires(T& item) { Direct<T>::read_into(p, item); }) Direct<T>::read_into(p, out.emplace_back());
      else out.push_back(Direct<T>::read(p));
    }
    p.eat();
    p.leave_nested();
    return out;
  }
};

namespace detail {

template <class Tuple, std::size_t... I>
constexpr auto field_names(const Tuple& t, std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{std::get<I>(t).name...};
}

}  // namespace detail

// The members of an object whose '{' has been consumed, through its '}', into `out`; then the
// missing fields by the field rules. For a kind, `tag_key` names the tag member, already read,
// which may not come again; `first` tells whether no member has been read yet.
template <WireRecord R>
void read_members_direct(Parser& p, R& out, std::string_view tag_key, bool first) {
  constexpr auto fields = R::wire_fields();
  constexpr std::size_t N = detail::field_count<R>;
  static constexpr auto names = detail::field_names(fields, std::make_index_sequence<N>{});
  std::array<bool, N + 1> seen{};
  std::size_t expected = 0;  // writers put the fields in declaration order: try the next one first
  for (; p.next_member(first); first = false) {
    std::size_t idx = N;
    if (expected < N && p.consume_key(names[expected])) {
      idx = expected;
    } else {
      const std::string_view key = p.parse_key_view();
      if (!tag_key.empty() && key == tag_key) stop_direct_read();
      for (std::size_t i = 0; i < N && idx == N; ++i)
        if (names[i] == key) idx = i;
    }
    p.parse_colon();
    if (idx == N) {
      p.skip_value();
      continue;
    }
    if (seen[idx]) stop_direct_read();
    seen[idx] = true;
    expected = idx + 1;
    detail::with_field(
        fields, idx,
        [&](const auto& f) { out.*(f.member) = Direct<typename std::decay_t<decltype(f)>::Type>::read(p); },
        std::make_index_sequence<N>{});
  }
  p.eat();
  p.leave_nested();
  detail::for_each_field(fields, [&](const auto& f, std::size_t i) {
    if (seen[i]) return;
    if (!detail::may_be_absent(f)) stop_direct_read();
    detail::apply_default(out, f);
  });
  if constexpr (requires { R::wire_after_read(out); }) R::wire_after_read(out);
}

template <WireRecord R>
  requires(!WireEnum<R>)
struct Direct<R> {
  // Into a value-initialised record.
  static void read_into(Parser& p, R& r) {
    if (p.peek_ws() != '{') stop_direct_read();
    p.enter_nested();
    p.eat();
    read_members_direct(p, r, {}, true);
  }
  static R read(Parser& p) {
    R r{};
    read_into(p, r);
    return r;
  }
};

}  // namespace jorv::wire
