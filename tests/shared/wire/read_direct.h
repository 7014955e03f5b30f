#pragma once

// The direct reader on its own, for tests that check which texts it takes and that it reads
// them as the buffered reader does.

#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "shared/wire/tagged.h"

namespace jorv::wire::testing {

// The message the direct reader reads from `text`, or nullopt where it hands the text over.
template <WireTagged V>
std::optional<V> read_direct(std::string_view text) {
  try {
    Parser p(text);
    V v = read_tagged_direct<V>(p);
    p.expect_end();
    return v;
  } catch (DecodeFailure&) {
    return std::nullopt;
  }
}

// One value per kind, in index order, every member at its initialiser: absent optionals, empty
// lists, fields omitted when default.
template <WireTagged V>
std::vector<V> initial_kinds() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return std::vector<V>{V(std::in_place_index<I>)...};
  }(std::make_index_sequence<std::variant_size_v<V>>{});
}

}  // namespace jorv::wire::testing
