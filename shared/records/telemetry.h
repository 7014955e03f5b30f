#pragma once

// One measurement of the host (the "telemetry" report's snapshot) and the network interfaces it
// lists. The percentages are 32-bit floats: a value that is not finite would be written as null,
// which the reader refuses, so collectors never produce one (0 stands in for an undefined ratio).

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "shared/records/os_family.h"
#include "shared/wire/codec.h"

namespace jorv {

struct NicInfo {
  std::string name;
  std::optional<std::string> mac_address;
  std::vector<std::string> ip_addresses;
  bool is_up = false;

  static constexpr std::string_view wire_name = "NicInfo";
  static constexpr auto wire_fields() {
    using wire::field;
    return std::tuple{field("name", &NicInfo::name), field("mac_address", &NicInfo::mac_address),
                      field("ip_addresses", &NicInfo::ip_addresses), field("is_up", &NicInfo::is_up)};
  }
  bool operator==(const NicInfo&) const = default;
};

struct Telemetry {
  OsFamily os = OsFamily::Macos;
  std::string os_version;
  std::string agent_version;
  std::string hostname;
  uint64_t uptime_secs = 0;
  uint32_t cpu_cores = 0;
  float cpu_pct = 0;  // finite, 0..100
  uint64_t mem_total_bytes = 0;
  uint64_t mem_used_bytes = 0;
  uint64_t disk_total_bytes = 0;
  uint64_t disk_used_bytes = 0;
  float mem_pct = 0;   // finite; 0 when the total is 0
  float disk_pct = 0;  // finite; 0 when the total is 0
  uint32_t net_iface_count = 0;
  std::optional<std::string> primary_mac;
  std::vector<NicInfo> network_interfaces;
  wire::Timestamp captured_at;

  static constexpr std::string_view wire_name = "Telemetry";
  static constexpr auto wire_fields() {
    using wire::field;
    using T = Telemetry;
    return std::tuple{field("os", &T::os),
                      field("os_version", &T::os_version),
                      field("agent_version", &T::agent_version),
                      field("hostname", &T::hostname),
                      field("uptime_secs", &T::uptime_secs),
                      field("cpu_cores", &T::cpu_cores),
                      field("cpu_pct", &T::cpu_pct),
                      field("mem_total_bytes", &T::mem_total_bytes),
                      field("mem_used_bytes", &T::mem_used_bytes),
                      field("disk_total_bytes", &T::disk_total_bytes),
                      field("disk_used_bytes", &T::disk_used_bytes),
                      field("mem_pct", &T::mem_pct),
                      field("disk_pct", &T::disk_pct),
                      field("net_iface_count", &T::net_iface_count),
                      field("primary_mac", &T::primary_mac).defaulted(),
                      field("network_interfaces", &T::network_interfaces).defaulted(),
                      field("captured_at", &T::captured_at)};
  }
  bool operator==(const Telemetry&) const = default;
};

}  // namespace jorv
