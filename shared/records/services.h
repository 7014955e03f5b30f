#pragma once

// The services and scheduled tasks of the inventory report. This platform's collector sends both
// snapshots with their headers and empty lists; the records carry every member all the same.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "shared/records/snapshot_header.h"
#include "shared/wire/codec.h"

namespace jorv {

enum class ServiceStatus : uint8_t { Running, Stopped, Paused, StartPending, StopPending, Unknown };
enum class ServiceStartType : uint8_t { Automatic, Manual, Disabled, Boot, System, Unknown };
enum class ScheduledTaskStatus : uint8_t { Ready, Running, Disabled, Queued, Unknown };

struct ServiceInfo {
  std::string name;
  std::optional<std::string> display_name;
  ServiceStatus status = ServiceStatus::Unknown;
  ServiceStartType start_type = ServiceStartType::Unknown;
  std::optional<std::string> description;

  static constexpr std::string_view wire_name = "ServiceInfo";
  static constexpr auto wire_fields() {
    using wire::field;
    using S = ServiceInfo;
    return std::tuple{field("name", &S::name), field("display_name", &S::display_name), field("status", &S::status),
                      field("start_type", &S::start_type), field("description", &S::description)};
  }
  bool operator==(const ServiceInfo&) const = default;
};

struct ServiceSnapshot {
  std::string hostname;
  OsFamily os = OsFamily::Macos;
  std::string os_version;
  std::string agent_version;
  wire::Timestamp captured_at;
  std::vector<ServiceInfo> services;

  static constexpr std::string_view wire_name = "ServiceSnapshot";
  static constexpr auto wire_fields() {
    using wire::field;
    using S = ServiceSnapshot;
    return std::tuple_cat(snapshot_header_fields<S>(), std::tuple{field("services", &S::services)});
  }
  bool operator==(const ServiceSnapshot&) const = default;
};

struct ScheduledTaskInfo {
  std::string name;
  std::optional<std::string> path;
  ScheduledTaskStatus status = ScheduledTaskStatus::Unknown;
  std::optional<wire::Timestamp> last_run_at;
  std::optional<wire::Timestamp> next_run_at;
  std::optional<std::string> last_result;
  std::optional<std::string> author;
  std::optional<std::string> description;

  static constexpr std::string_view wire_name = "ScheduledTaskInfo";
  static constexpr auto wire_fields() {
    using wire::field;
    using T = ScheduledTaskInfo;
    return std::tuple{field("name", &T::name),
                      field("path", &T::path),
                      field("status", &T::status),
                      field("last_run_at", &T::last_run_at),
                      field("next_run_at", &T::next_run_at),
                      field("last_result", &T::last_result),
                      field("author", &T::author),
                      field("description", &T::description)};
  }
  bool operator==(const ScheduledTaskInfo&) const = default;
};

struct ScheduledTaskSnapshot {
  std::string hostname;
  OsFamily os = OsFamily::Macos;
  std::string os_version;
  std::string agent_version;
  wire::Timestamp captured_at;
  std::vector<ScheduledTaskInfo> tasks;

  static constexpr std::string_view wire_name = "ScheduledTaskSnapshot";
  static constexpr auto wire_fields() {
    using wire::field;
    using S = ScheduledTaskSnapshot;
    return std::tuple_cat(snapshot_header_fields<S>(), std::tuple{field("tasks", &S::tasks)});
  }
  bool operator==(const ScheduledTaskSnapshot&) const = default;
};

}  // namespace jorv

namespace jorv::wire {

template <>
struct EnumNames<ServiceStatus> {
  static constexpr std::array<std::string_view, 6> wire = {"running",       "stopped",      "paused",
                                                           "start_pending", "stop_pending", "unknown"};
  static constexpr std::array<std::string_view, 6> debug = {"Running",      "Stopped",     "Paused",
                                                            "StartPending", "StopPending", "Unknown"};
};

template <>
struct EnumNames<ServiceStartType> {
  static constexpr std::array<std::string_view, 6> wire = {"automatic", "manual", "disabled",
                                                           "boot",      "system", "unknown"};
  static constexpr std::array<std::string_view, 6> debug = {"Automatic", "Manual", "Disabled",
                                                            "Boot",      "System", "Unknown"};
};

template <>
struct EnumNames<ScheduledTaskStatus> {
  static constexpr std::array<std::string_view, 5> wire = {"ready", "running", "disabled", "queued", "unknown"};
  static constexpr std::array<std::string_view, 5> debug = {"Ready", "Running", "Disabled", "Queued", "Unknown"};
};

}  // namespace jorv::wire
