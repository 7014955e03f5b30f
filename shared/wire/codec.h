#pragma once

// The one generic codec. A message kind or record is a plain struct plus one table of field
// descriptors (`wire_fields()`); reading, writing and the diagnostic text form all come from that
// table. Value types have their rules in one place each: a `Codec<T>` specialisation.
//
//   struct Config {
//     uint32_t heartbeat_interval_secs = 0;
//     static constexpr std::string_view wire_name = "Config";   // CamelCase, for texts and logs
//     static constexpr std::string_view wire_tag = "config";    // kinds of a tagged enumeration only
//     static constexpr auto wire_fields() {
//       return std::tuple{field("heartbeat_interval_secs", &Config::heartbeat_interval_secs)};
//     }
//     bool operator==(const Config&) const = default;
//   };
//
// Readers run on buffered content (`Value`) and throw `DecodeFailure` without a position; the
// public decode operations (tagged.h, one_pass.h) catch it and return a `DecodeError`.

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "shared/wire/decode_error.h"
#include "shared/wire/json_value.h"
#include "shared/wire/parser.h"
#include "shared/wire/timestamp.h"
#include "shared/wire/value.h"
#include "shared/wire/writer.h"

namespace jorv::wire {

// ---------------------------------------------------------------------------------------------
// Field descriptors

// What a missing member gives when reading.
enum class Missing : uint8_t {
  Required,         // "missing field `x`"; in the array form an invalid length
  Optional,         // absent (std::optional members; null reads as absent too)
  Default,          // the member's initialiser, or `make_default()`; the array form may end early
  OptionalDefault,  // absent, and the array form may end before it
};

// When a member is written. An optional value that is absent under `Always` is written as null.
enum class WriteRule : uint8_t { Always, OmitWhenAbsent, OmitWhenDefault };

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
inline constexpr bool is_optional_v = is_optional<T>::value;

template <class C, class M>
struct Field {
  using Class = C;
  using Type = M;

  std::string_view name;
  M C::*member;
  Missing missing = is_optional_v<M> ? Missing::Optional : Missing::Required;
  WriteRule write_rule = WriteRule::Always;
  bool secret = false;
  bool (*is_default)(const M&) = nullptr;  // for OmitWhenDefault; else `value == M{}`
  M (*make_default)() = nullptr;           // a default computed when reading (the time of reading)

  constexpr Field defaulted(M (*make)() = nullptr) const {
    Field f = *this;
    f.missing = is_optional_v<M> ? Missing::OptionalDefault : Missing::Default;
    f.make_default = make;
    return f;
  }
  constexpr Field omit_when_absent() const {
    static_assert(is_optional_v<M>, "only optional fields can be omitted when absent");
    Field f = *this;
    f.write_rule = WriteRule::OmitWhenAbsent;
    return f;
  }
  constexpr Field omit_when_default(bool (*pred)(const M&) = nullptr) const {
    Field f = *this;
    f.write_rule = WriteRule::OmitWhenDefault;
    f.is_default = pred;
    return f;
  }
  // Shown as <redacted> in the diagnostic form: tokens, credentials, typed text.
  constexpr Field redacted() const {
    Field f = *this;
    f.secret = true;
    return f;
  }
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*member) {
  return Field<C, M>{name, member};
}

// ---------------------------------------------------------------------------------------------
// Value-type rules

template <class T, class Enable = void>
struct Codec;  // static void write(Writer&, const T&); static T read(Value&); static void debug(std::string&, const T&)

template <class T>
concept WireRecord = requires {
  T::wire_fields();
  T::wire_name;
};

// A data-less enumeration: `EnumNames<E>` lists wire strings and CamelCase names by value.
template <class E>
struct EnumNames;
template <class E>
concept WireEnum = std::is_enum_v<E> && requires {
  EnumNames<E>::wire;
  EnumNames<E>::debug;
};

// A tagged enumeration: a std::variant of kinds (each a WireRecord with a `wire_tag`) plus
// `TaggedInfo<V>` naming the enumeration and its tag key.
template <class V>
struct TaggedInfo;
template <class V>
concept WireTagged = requires {
  TaggedInfo<V>::name;
  TaggedInfo<V>::tag_key;
};

template <>
struct Codec<std::string> {
  static constexpr bool scalar = true;
  static std::string expecting() { return "a string"; }
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static std::string read(Value& v) {
    if (!v.is_string()) throw_decode(err::invalid_type(describe_found(v), "a string"));
    return std::move(v.as_string());
  }
  static void debug(std::string& out, const std::string& v) { append_debug_quoted(out, v); }
};

template <>
struct Codec<bool> {
  static constexpr bool scalar = true;
  static std::string expecting() { return "a boolean"; }
  static void write(Writer& w, bool v) { w.boolean(v); }
  static bool read(Value& v) {
    if (v.kind() != Value::Kind::Bool) throw_decode(err::invalid_type(describe_found(v), "a boolean"));
    return v.as_bool();
  }
  static void debug(std::string& out, bool v) { out += v ? "true" : "false"; }
};

template <class I>
constexpr std::string_view integer_expecting() {
  if constexpr (std::is_same_v<I, uint8_t>) return "u8";
  else if constexpr (std::is_same_v<I, uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, uint32_t>) return "u32";
  else if constexpr (std::is_same_v<I, uint64_t>) return "u64";
  else if constexpr (std::is_same_v<I, int32_t>) return "i32";
  else if constexpr (std::is_same_v<I, int64_t>) return "i64";
}

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>>> {
  static constexpr bool scalar = true;
  static std::string expecting() { return std::string(integer_expecting<I>()); }
  static void write(Writer& w, I v) {
    if constexpr (std::is_signed_v<I>) w.i64(v);
    else w.u64(v);
  }
  static I read(Value& v) {
    constexpr std::string_view exp = integer_expecting<I>();
    switch (v.kind()) {
      case Value::Kind::U64:
        if (v.as_u64() > static_cast<uint64_t>(std::numeric_limits<I>::max()))
          throw_decode(err::invalid_value(describe_integer(v.as_u64()), exp));
        return static_cast<I>(v.as_u64());
      case Value::Kind::I64:
        if constexpr (std::is_signed_v<I>) {
          if (v.as_i64() >= std::numeric_limits<I>::min()) return static_cast<I>(v.as_i64());
        }
        throw_decode(err::invalid_value(describe_integer(v.as_i64()), exp));
      default: throw_decode(err::invalid_type(describe_found(v), exp));
    }
  }
  static void debug(std::string& out, I v) { out += std::to_string(v); }
};

void debug_f32(std::string& out, float v);

template <>
struct Codec<float> {
  static constexpr bool scalar = true;
  static std::string expecting() { return "f32"; }
  static void write(Writer& w, float v) { w.f32(v); }
  static float read(Value& v) {
    switch (v.kind()) {
      case Value::Kind::U64: return static_cast<float>(v.as_u64());
      case Value::Kind::I64: return static_cast<float>(v.as_i64());
      case Value::Kind::F64: return narrow_to_f32(v.as_f64());
      default: throw_decode(err::invalid_type(describe_found(v), "f32"));
    }
  }
  static void debug(std::string& out, float v) { debug_f32(out, v); }
};

template <>
struct Codec<Timestamp> {
  static constexpr bool scalar = true;
  static std::string expecting() { return "an RFC 3339 formatted date and time string"; }
  static void write(Writer& w, Timestamp v) { w.timestamp(v); }
  static Timestamp read(Value& v) {
    if (!v.is_string()) throw_decode(err::invalid_type(describe_found(v), expecting()));
    auto t = parse_timestamp(v.as_string());
    if (!t) throw_decode(std::move(t).error());
    return *t;
  }
  static void debug(std::string& out, Timestamp v) { append_timestamp(out, v); }
};

template <>
struct Codec<JsonValue> {
  static constexpr bool scalar = false;
  static std::string expecting() { return "any value"; }
  static void write(Writer& w, const JsonValue& v) { write_json_value(w.buffer(), v.value); }
  static JsonValue read(Value& v) { return JsonValue::from(std::move(v)); }
  static void debug(std::string& out, const JsonValue& v) { debug_json_value(out, v.value); }
};

// The diagnostic form of an optional value, "Some(…)" or "None", around any form of the value: log
// lines that print an optional outside a message use this too.
template <class T, class Inner>
void debug_optional(std::string& out, const std::optional<T>& v, Inner&& inner) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  inner(out, *v);
  out += ')';
}

template <class T>
struct Codec<std::optional<T>> {
  static constexpr bool scalar = Codec<T>::scalar;
  static std::string expecting() { return Codec<T>::expecting(); }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) Codec<T>::write(w, *v);
    else w.null();
  }
  static std::optional<T> read(Value& v) {
    if (v.is_null()) return std::nullopt;
    return Codec<T>::read(v);
  }
  static void debug(std::string& out, const std::optional<T>& v) { debug_optional(out, v, Codec<T>::debug); }
};

// Storage reserved before the elements are read never exceeds 1 MiB, whatever the array claims.
inline constexpr std::size_t kMaxListReserveBytes = 1 << 20;

template <class T>
struct Codec<std::vector<T>> {
  static constexpr bool scalar = false;
  static std::string expecting() { return "a sequence"; }
  static void write(Writer& w, const std::vector<T>& v) {
    w.raw('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) w.raw(',');
      Codec<T>::write(w, v[i]);
    }
    w.raw(']');
  }
  static std::vector<T> read(Value& v) {
    if (!v.is_array()) throw_decode(err::invalid_type(describe_found(v), "a sequence"));
    auto& items = v.as_array();
    std::vector<T> out;
    out.reserve(std::min(items.size(), kMaxListReserveBytes / sizeof(T)));
    for (auto& item : items) out.push_back(Codec<T>::read(item));
    return out;
  }
  static void debug(std::string& out, const std::vector<T>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      Codec<T>::debug(out, v[i]);
    }
    out += ']';
  }
};

// ---------------------------------------------------------------------------------------------
// Data-less enumerations

// Reads a variant index from a string, or from an object of one member whose value is null or
// an empty object. Throws the fixed texts otherwise.
std::size_t read_enum_index(Value& v, std::span<const std::string_view> wire_names);

template <WireEnum E>
struct Codec<E> {
  static constexpr bool scalar = true;
  static std::string expecting() { return "string or map"; }
  static void write(Writer& w, E v) { w.string(EnumNames<E>::wire[static_cast<std::size_t>(v)]); }
  static E read(Value& v) { return static_cast<E>(read_enum_index(v, EnumNames<E>::wire)); }
  static void debug(std::string& out, E v) { out += EnumNames<E>::debug[static_cast<std::size_t>(v)]; }
};

template <WireEnum E>
constexpr std::string_view wire_name_of(E v) {
  return EnumNames<E>::wire[static_cast<std::size_t>(v)];
}
template <WireEnum E>
constexpr std::string_view debug_name_of(E v) {
  return EnumNames<E>::debug[static_cast<std::size_t>(v)];
}

// ---------------------------------------------------------------------------------------------
// Records and the bodies of tagged kinds

// How a record names itself in texts: "struct IceServer", "struct variant ServerMessage::Welcome".
struct RecordNames {
  std::string_view enum_name;  // empty for a record
  std::string_view name;
  std::string expecting() const;
};

namespace detail {

template <class Tuple, class Fn, std::size_t... I>
constexpr void for_each_field(const Tuple& t, Fn&& fn, std::index_sequence<I...>) {
  (fn(std::get<I>(t), I), ...);
}
template <class Tuple, class Fn>
constexpr void for_each_field(const Tuple& t, Fn&& fn) {
  for_each_field(t, fn, std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

template <class Tuple, class Fn, std::size_t... I>
void with_field(const Tuple& t, std::size_t idx, Fn&& fn, std::index_sequence<I...>) {
  ((idx == I ? (fn(std::get<I>(t)), 0) : 0), ...);
}

template <class Tuple, std::size_t... I>
constexpr std::size_t field_index([[maybe_unused]] const Tuple& t, [[maybe_unused]] std::string_view key,
                                  std::index_sequence<I...>) {
  std::size_t r = sizeof...(I);
  (void)((std::get<I>(t).name == key ? (r = I, true) : false) || ...);
  return r;
}

template <class R>
using FieldsOf = decltype(R::wire_fields());
template <class R>
inline constexpr std::size_t field_count = std::tuple_size_v<FieldsOf<R>>;

template <class R, class F>
void read_field(R& out, const F& f, Value& v) {
  out.*(f.member) = Codec<typename F::Type>::read(v);
}

template <class R, class F>
void apply_default(R& out, const F& f) {
  if (f.make_default) out.*(f.member) = f.make_default();
}

template <class F>
bool may_be_absent(const F& f) {
  return f.missing != Missing::Required;
}
template <class F>
bool has_default(const F& f) {
  return f.missing == Missing::Default || f.missing == Missing::OptionalDefault;
}

}  // namespace detail

template <WireRecord R>
void read_record_body(R& out, Value& body, const RecordNames& names) {
  constexpr auto fields = R::wire_fields();
  constexpr std::size_t N = detail::field_count<R>;
  if (body.is_object()) {
    std::array<bool, N + 1> seen{};
    for (Member& m : body.as_object()) {
      const std::size_t idx = detail::field_index(fields, m.key, std::make_index_sequence<N>{});
      if (idx == N) continue;
      if (seen[idx]) throw_decode(err::duplicate_field(m.key));
      seen[idx] = true;
      detail::with_field(fields, idx, [&](const auto& f) { detail::read_field(out, f, m.value); },
                         std::make_index_sequence<N>{});
    }
    detail::for_each_field(fields, [&](const auto& f, std::size_t i) {
      if (seen[i]) return;
      if (!detail::may_be_absent(f)) throw_decode(err::missing_field(f.name));
      detail::apply_default(out, f);
    });
  } else if (body.is_array()) {
    auto& items = body.as_array();
    detail::for_each_field(fields, [&](const auto& f, std::size_t i) {
      if (i < items.size()) {
        detail::read_field(out, f, items[i]);
      } else if (detail::has_default(f)) {
        detail::apply_default(out, f);
      } else {
        throw_decode(err::invalid_length(i, err::struct_with_elements(names.expecting(), N)));
      }
    });
    if (items.size() > N) throw_decode(err::invalid_length(items.size(), err::elements_in_sequence(N)));
  } else {
    throw_decode(err::invalid_type(describe_found(body), names.expecting()));
  }
  if constexpr (requires { R::wire_after_read(out); }) R::wire_after_read(out);
}

template <WireRecord R>
constexpr bool has_field_named(std::string_view name) {
  bool found = false;
  detail::for_each_field(R::wire_fields(), [&](const auto& f, std::size_t) { found |= f.name == name; });
  return found;
}

// True when no name in R's table needs an escape, so the writer may copy names as they are.
template <WireRecord R>
consteval bool names_are_plain() {
  bool plain = true;
  detail::for_each_field(R::wire_fields(), [&](const auto& f, std::size_t) {
    for (char c : f.name) plain &= c >= 0x20 && c != '"' && c != '\\' && static_cast<unsigned char>(c) < 0x80;
  });
  return plain;
}

template <WireRecord R>
void write_record_fields(ObjectWriter& ow, const R& r) {
  static_assert(names_are_plain<R>(), "field names are written without escapes");
  detail::for_each_field(R::wire_fields(), [&](const auto& f, std::size_t) {
    using M = typename std::decay_t<decltype(f)>::Type;
    const M& v = r.*(f.member);
    if constexpr (is_optional_v<M>) {
      if (f.write_rule == WriteRule::OmitWhenAbsent && !v) return;
    }
    if (f.write_rule == WriteRule::OmitWhenDefault) {
      if (f.is_default ? f.is_default(v) : v == M{}) return;
    }
    Codec<M>::write(ow.name(f.name), v);
  });
}

template <class M>
void debug_secret(std::string& out, const M& v) {
  if constexpr (is_optional_v<M>) {
    out += v ? "Some(<redacted>)" : "None";
  } else {
    out += "<redacted>";
  }
}

template <WireRecord R>
void debug_record(std::string& out, std::string_view name, const R& r) {
  out += name;
  if constexpr (detail::field_count<R> == 0) return;
  out += " { ";
  detail::for_each_field(R::wire_fields(), [&](const auto& f, std::size_t i) {
    using M = typename std::decay_t<decltype(f)>::Type;
    if (i) out += ", ";
    out += f.name;
    out += ": ";
    if (f.secret) debug_secret<M>(out, r.*(f.member));
    else Codec<M>::debug(out, r.*(f.member));
  });
  out += " }";
}

template <WireRecord R>
  requires(!WireEnum<R>)
struct Codec<R> {
  static constexpr bool scalar = false;
  static std::string expecting() { return RecordNames{{}, R::wire_name}.expecting(); }
  static void write(Writer& w, const R& r) {
    ObjectWriter ow(w);
    write_record_fields(ow, r);
  }
  static R read(Value& v) {
    R r{};
    read_record_body(r, v, RecordNames{{}, R::wire_name});
    return r;
  }
  static void debug(std::string& out, const R& r) { debug_record(out, R::wire_name, r); }
};

template <class T>
std::string to_debug_string(const T& v) {
  std::string out;
  Codec<T>::debug(out, v);
  return out;
}

}  // namespace jorv::wire
