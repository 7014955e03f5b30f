#pragma once

// One entry of a remote directory listing, and one user account of the host.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "shared/wire/codec.h"

namespace jorv {

struct RemoteFsEntry {
  std::string name;
  bool is_dir = false;
  uint64_t size_bytes = 0;
  // Seconds since 1970-01-01 UTC; absent when the time is unknown or lies before 1970.
  std::optional<uint64_t> modified_unix_secs;

  static constexpr std::string_view wire_name = "RemoteFsEntry";
  static constexpr auto wire_fields() {
    using wire::field;
    using E = RemoteFsEntry;
    return std::tuple{field("name", &E::name), field("is_dir", &E::is_dir),
                      field("size_bytes", &E::size_bytes).defaulted(),
                      field("modified_unix_secs", &E::modified_unix_secs).defaulted().omit_when_absent()};
  }
  bool operator==(const RemoteFsEntry&) const = default;
};

struct OsUser {
  std::string username;
  bool is_current = false;  // the account signed in at the console

  static constexpr std::string_view wire_name = "OsUser";
  static constexpr auto wire_fields() {
    using wire::field;
    return std::tuple{field("username", &OsUser::username), field("is_current", &OsUser::is_current)};
  }
  bool operator==(const OsUser&) const = default;
};

}  // namespace jorv
