#pragma once

// The server's commands about the connection itself: it accepts or refuses the agent, changes
// the heartbeat period, or turns a support-session agent into a permanently installed one.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "shared/wire/codec.h"

namespace jorv::server_msg {

using wire::field;

struct Welcome {
  std::string device_id;
  std::string server_version;
  wire::Timestamp server_time;
  uint32_t heartbeat_interval_secs = 0;
  static constexpr std::string_view wire_name = "Welcome";
  static constexpr std::string_view wire_tag = "welcome";
  static constexpr auto wire_fields() {
    return std::tuple{field("device_id", &Welcome::device_id), field("server_version", &Welcome::server_version),
                      field("server_time", &Welcome::server_time),
                      field("heartbeat_interval_secs", &Welcome::heartbeat_interval_secs)};
  }
  bool operator==(const Welcome&) const = default;
};

struct Rejected {
  std::string reason;
  static constexpr std::string_view wire_name = "Rejected";
  static constexpr std::string_view wire_tag = "rejected";
  static constexpr auto wire_fields() { return std::tuple{field("reason", &Rejected::reason)}; }
  bool operator==(const Rejected&) const = default;
};

struct Config {
  uint32_t heartbeat_interval_secs = 0;
  static constexpr std::string_view wire_name = "Config";
  static constexpr std::string_view wire_tag = "config";
  static constexpr auto wire_fields() {
    return std::tuple{field("heartbeat_interval_secs", &Config::heartbeat_interval_secs)};
  }
  bool operator==(const Config&) const = default;
};

struct UpgradeToPersistent {
  static constexpr std::string_view wire_name = "UpgradeToPersistent";
  static constexpr std::string_view wire_tag = "upgrade_to_persistent";
  static constexpr auto wire_fields() { return std::tuple{}; }
  bool operator==(const UpgradeToPersistent&) const = default;
};

}  // namespace jorv::server_msg
