/*
 * Holds each device command as plain data together with what the codec needs to carry it.
 * wire_fields() pairs each JSON key with a member, wire_tag is the value under the message's
 * "type" key that picks the struct, and wire_name is the readable name of the kind. The structs
 * are alternatives of ServerMessage and carry nothing out themselves.
 */
#pragma once

// The server's device-management commands: deploy a package, run a script, a free-form command
// with a JSON payload, update or remove the agent, a power action, wake another machine.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "shared/enums.h"
#include "shared/wire/codec.h"

namespace jorv::server_msg {

using wire::field;

struct InstallPackage {
  std::string job_id;
  std::string url;
  std::string sha256;
  std::vector<std::string> args;
  static constexpr std::string_view wire_name = "InstallPackage";
  static constexpr std::string_view wire_tag = "install_package";
  // A member left out here is lost when the message is written and read back, so a new member
  // needs its own entry. Only args is marked defaulted: a package without arguments may come
  // without that key.
  static constexpr auto wire_fields() {
    return std::tuple{field("job_id", &InstallPackage::job_id), field("url", &InstallPackage::url),
                      field("sha256", &InstallPackage::sha256), field("args", &InstallPackage::args).defaulted()};
  }
  bool operator==(const InstallPackage&) const = default;
};

struct RunScript {
  std::string step_id;
  std::string interpreter;
  std::string script;
  uint32_t timeout_secs = 0;  // the runner treats 0 as 1
  bool run_as_user = false;
  bool detached = false;
  static constexpr std::string_view wire_name = "RunScript";
  static constexpr std::string_view wire_tag = "run_script";
  static constexpr auto wire_fields() {
    // timeout_secs is not marked defaulted: its initializer of 0 serves values built in code,
    // while the two flags may be missing from a message.
    return std::tuple{field("step_id", &RunScript::step_id),
                      field("interpreter", &RunScript::interpreter),
                      field("script", &RunScript::script),
                      field("timeout_secs", &RunScript::timeout_secs),
                      field("run_as_user", &RunScript::run_as_user).defaulted(),
                      field("detached", &RunScript::detached).defaulted()};
  }
  bool operator==(const RunScript&) const = default;
};

// `kind` is open-ended: the command handler compares it byte for byte with the kinds it knows.
struct Command {
  std::string id;
  std::string kind;
  wire::JsonValue payload;  // required, and null is a payload
  static constexpr std::string_view wire_name = "Command";
  static constexpr std::string_view wire_tag = "command";
  static constexpr auto wire_fields() {
    return std::tuple{field("id", &Command::id), field("kind", &Command::kind), field("payload", &Command::payload)};
  }
  // Needs an equality on wire::JsonValue; without one this operator would be deleted.
  bool operator==(const Command&) const = default;
};

struct Update {
  std::optional<std::string> attempt_id;
  std::string url;
  std::string build_id;
  std::string sha256;
  static constexpr std::string_view wire_name = "Update";
  static constexpr std::string_view wire_tag = "update";
  static constexpr auto wire_fields() {
    // The two marks work as a pair: the writer leaves the key out for nullopt and the reader
    // accepts its absence, so nullopt does not come back as an empty string.
    return std::tuple{field("attempt_id", &Update::attempt_id).defaulted().omit_when_absent(),
                      field("url", &Update::url), field("build_id", &Update::build_id),
                      field("sha256", &Update::sha256)};
  }
  bool operator==(const Update&) const = default;
};

struct Uninstall {
  std::string reason;
  static constexpr std::string_view wire_name = "Uninstall";
  static constexpr std::string_view wire_tag = "uninstall";
  static constexpr auto wire_fields() { return std::tuple{field("reason", &Uninstall::reason)}; }
  bool operator==(const Uninstall&) const = default;
};

struct PowerAction {
  // Lock only keeps a value built in code from starting out indeterminate; the field is not
  // defaulted, so a message has to name its action.
  PowerActionKind action = PowerActionKind::Lock;
  static constexpr std::string_view wire_name = "PowerAction";
  static constexpr std::string_view wire_tag = "power_action";
  static constexpr auto wire_fields() { return std::tuple{field("action", &PowerAction::action)}; }
  bool operator==(const PowerAction&) const = default;
};

struct WakeOnLan {
  std::string target_device_id;
  // Kept as text, so the same address in two notations compares unequal.
  std::string mac;
  static constexpr std::string_view wire_name = "WakeOnLan";
  static constexpr std::string_view wire_tag = "wake_on_lan";
  static constexpr auto wire_fields() {
    return std::tuple{field("target_device_id", &WakeOnLan::target_device_id), field("mac", &WakeOnLan::mac)};
  }
  bool operator==(const WakeOnLan&) const = default;
};

}  // namespace jorv::server_msg
