/*
 * Expected keeps either a value or an error in a two-way variant, with index 0 for the value and 1
 * for the error. A function returns a plain T on success, or the result of unexpected(), whose
 * wrapper type selects the error side. Callers test the object before reading either side.
 */
#pragma once

// A value or an error, for fallible functions throughout the project (GCC 12 has no std::expected).

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace jorv {

template <class E>
struct Unexpected {
  E error;
};

// decay_t makes the wrapper own its error: an lvalue is copied and an rvalue moved, so no
// reference is left behind.
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return {std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Expected {
 public:
  Expected(const T& v) : v_(std::in_place_index<0>, v) {}
  Expected(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  // G may differ from E as long as E can be built from it, such as a const char* for a std::string
  // error.
  template <class G>
  Expected(Unexpected<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  // With NDEBUG the assert is gone, and std::get throws std::bad_variant_access on the wrong side.
  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!has_value()); return std::get<1>(v_); }
  const E& error() const& { assert(!has_value()); return std::get<1>(v_); }
  E&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

 private:
  // Access goes by index, not type, so T and E may be the same type.
  std::variant<T, E> v_;
};

// For operations that give nothing but may fail.
struct Unit {
  bool operator==(const Unit&) const = default;
};

}  // namespace jorv
