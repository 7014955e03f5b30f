#pragma once

// Builds values with every field of a field table set to something other than the member's
// default, so that a round trip proves each row writes and reads its own member; and counts a
// struct's members, so that a member with no row in the table shows up as well.
//
//   static_assert(table_covers_members<server_msg::Welcome>());
//   for (const ServerMessage& m : filled_kinds<ServerMessage>()) EXPECT_EQ(round_trip(m), m);
//
// Per type: strings "x<index>", integers index+1, floats index+1.5, booleans the opposite of the
// member's initialiser, timestamps a fixed instant plus index seconds with a fraction, optionals
// present, vectors of one element, data-less enumerations their last variant (the first when the
// initialiser is the last), records recursively, tagged enumerations the kind at
// index modulo the number of kinds, any-JSON values an object of one member.

#include <cstddef>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "shared/wire/tagged.h"

namespace jorv::wire::testing {

namespace fill_detail {

// Converts to anything; only ever named in unevaluated contexts.
struct AnyArg {
  template <class T>
  operator T() const;
};

template <class T, std::size_t... I>
constexpr bool brace_constructible(std::index_sequence<I...>) {
  return requires { T{(void(I), AnyArg{})...}; };
}

}  // namespace fill_detail

// The number of members of an aggregate (no base classes, no arrays as members).
template <class T, std::size_t N = 0>
constexpr std::size_t aggregate_arity() {
  if constexpr (!fill_detail::brace_constructible<T>(std::make_index_sequence<N + 1>{})) return N;
  else return aggregate_arity<T, N + 1>();
}

// True when the field table of R has one row per member of the struct.
template <WireRecord R>
constexpr bool table_covers_members() {
  return aggregate_arity<R>() == detail::field_count<R>;
}

template <class T>
T filled_value(std::size_t index);

template <WireRecord R>
R fill_all_fields() {
  const R defaults{};
  R r{};
  detail::for_each_field(R::wire_fields(), [&](const auto& f, std::size_t i) {
    using M = typename std::decay_t<decltype(f)>::Type;
    M v = filled_value<M>(i);
    // A boolean or enumeration member whose initialiser is already that value takes another.
    if constexpr (std::is_same_v<M, bool>) {
      v = !(defaults.*(f.member));
    } else if constexpr (WireEnum<M>) {
      if (v == defaults.*(f.member)) v = static_cast<M>(0);
    }
    r.*(f.member) = std::move(v);
  });
  return r;
}

namespace fill_detail {

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class V, std::size_t... I>
V filled_kind_at(std::size_t k, std::index_sequence<I...>) {
  V out;
  ((k == I ? (out = V(std::in_place_index<I>, fill_all_fields<std::variant_alternative_t<I, V>>()), 0) : 0), ...);
  return out;
}

}  // namespace fill_detail

template <class T>
T filled_value(std::size_t index) {
  if constexpr (std::is_same_v<T, std::string>) {
    return "x" + std::to_string(index);
  } else if constexpr (std::is_same_v<T, bool>) {
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<T>(index + 1);
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(index) + static_cast<T>(1.5);
  } else if constexpr (std::is_same_v<T, Timestamp>) {
    return Timestamp{1'772'352'900 + static_cast<int64_t>(index), 250'000'000};
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    Value::Object members;
    members.push_back(Member{"k" + std::to_string(index), Value::u64(index + 1)});
    return JsonValue::from(Value::object(std::move(members)));
  } else if constexpr (is_optional_v<T>) {
    return T(filled_value<typename T::value_type>(index));
  } else if constexpr (fill_detail::is_vector<T>::value) {
    return T{filled_value<typename T::value_type>(index)};
  } else if constexpr (WireEnum<T>) {
    return static_cast<T>(EnumNames<T>::wire.size() - 1);
  } else if constexpr (WireTagged<T>) {
    constexpr std::size_t kinds = std::variant_size_v<T>;
    return fill_detail::filled_kind_at<T>(index % kinds, std::make_index_sequence<kinds>{});
  } else if constexpr (WireRecord<T>) {
    return fill_all_fields<T>();
  } else {
    static_assert(sizeof(T) == 0, "filled_value: no rule for this field type");
  }
}

// One value per kind of a tagged enumeration, in index order, every field filled.
template <WireTagged V>
std::vector<V> filled_kinds() {
  std::vector<V> out;
  for (std::size_t k = 0; k < std::variant_size_v<V>; ++k)
    out.push_back(fill_detail::filled_kind_at<V>(k, std::make_index_sequence<std::variant_size_v<V>>{}));
  return out;
}

// True when every kind of V has one table row per member.
template <WireTagged V>
constexpr bool tables_cover_members() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return (table_covers_members<std::variant_alternative_t<I, V>>() && ...);
  }(std::make_index_sequence<std::variant_size_v<V>>{});
}

}  // namespace jorv::wire::testing
