#pragma once

// Buffered content: a JSON text parsed into a tree before its kind is known. Objects keep their
// members in the order written, repeated keys included, so the kind's reader can apply the field
// rules (duplicates, unknown keys, missing fields) after the scan.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace jorv::wire {

struct Member;

class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;
  enum class Kind : uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

  Value() = default;
  // Defined after Member (no default arguments either): clang instantiates the storage's destructor
  // where a body or a default argument appears.
  static Value null();
  static Value boolean(bool b);
  static Value u64(uint64_t v);
  static Value i64(int64_t v);
  static Value f64(double v);
  static Value string(std::string s);
  static Value array();
  static Value array(Array a);
  static Value object();
  static Value object(Object o);

  Kind kind() const { return static_cast<Kind>(repr_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  bool as_bool() const { return std::get<1>(repr_); }
  uint64_t as_u64() const { return std::get<2>(repr_); }
  int64_t as_i64() const { return std::get<3>(repr_); }
  double as_f64() const { return std::get<4>(repr_); }
  std::string& as_string() { return std::get<5>(repr_); }
  const std::string& as_string() const { return std::get<5>(repr_); }
  Array& as_array() { return std::get<6>(repr_); }
  const Array& as_array() const { return std::get<6>(repr_); }
  Object& as_object() { return std::get<7>(repr_); }
  const Object& as_object() const { return std::get<7>(repr_); }

  bool operator==(const Value&) const;

 private:
  using Repr = std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, Array, Object>;
  explicit Value(Repr r);
  Repr repr_;
};

struct Member {
  std::string key;
  Value value;
  bool operator==(const Member&) const = default;
};

inline Value::Value(Repr r) : repr_(std::move(r)) {}
inline Value Value::null() { return Value(); }
inline Value Value::boolean(bool b) { return Value(Repr(std::in_place_index<1>, b)); }
inline Value Value::u64(uint64_t v) { return Value(Repr(std::in_place_index<2>, v)); }
inline Value Value::i64(int64_t v) { return Value(Repr(std::in_place_index<3>, v)); }
inline Value Value::f64(double v) { return Value(Repr(std::in_place_index<4>, v)); }
inline Value Value::string(std::string s) { return Value(Repr(std::in_place_index<5>, std::move(s))); }
inline Value Value::array() { return array(Array{}); }
inline Value Value::array(Array a) { return Value(Repr(std::in_place_index<6>, std::move(a))); }
inline Value Value::object() { return object(Object{}); }
inline Value Value::object(Object o) { return Value(Repr(std::in_place_index<7>, std::move(o))); }

inline bool Value::operator==(const Value& o) const { return repr_ == o.repr_; }

}  // namespace jorv::wire
