#pragma once

// The software half of the inventory report: what is installed, behind the snapshot header.

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "shared/records/snapshot_header.h"
#include "shared/wire/codec.h"

namespace jorv {

struct InstalledApp {
  std::string name;
  std::optional<std::string> version;
  std::optional<std::string> publisher;
  std::optional<std::string> install_date;  // free text, never parsed
  std::optional<std::string> install_location;

  static constexpr std::string_view wire_name = "InstalledApp";
  static constexpr auto wire_fields() {
    using wire::field;
    using A = InstalledApp;
    return std::tuple{field("name", &A::name), field("version", &A::version), field("publisher", &A::publisher),
                      field("install_date", &A::install_date), field("install_location", &A::install_location)};
  }
  // Whole-record equality: the collector drops entries equal in all five fields.
  bool operator==(const InstalledApp&) const = default;
};

struct SoftwareSnapshot {
  std::string hostname;
  OsFamily os = OsFamily::Macos;
  std::string os_version;
  std::string agent_version;
  wire::Timestamp captured_at;
  std::vector<InstalledApp> installed_apps;

  static constexpr std::string_view wire_name = "SoftwareSnapshot";
  static constexpr auto wire_fields() {
    using wire::field;
    using S = SoftwareSnapshot;
    return std::tuple_cat(snapshot_header_fields<S>(), std::tuple{field("installed_apps", &S::installed_apps)});
  }
  bool operator==(const SoftwareSnapshot&) const = default;
};

}  // namespace jorv
