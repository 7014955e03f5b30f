/*
 * Models each message kind as a plain struct that carries a device id, a payload and an Envelope.
 * The codec learns a kind through its static members: wire_name, wire_tag and wire_fields(), which
 * binds keys to member pointers and says how a missing key is treated. A field without defaulted()
 * has to be present when a message is read. A new member therefore reaches the wire only once
 * wire_fields() lists it, while the defaulted equality picks it up by itself.
 */
#pragma once

// The reports by which the agent introduces itself and describes its host: hello, capabilities,
// heartbeat, telemetry, inventory, OS users and patch scans.

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "shared/agent/envelope.h"
#include "shared/records/file_entries.h"
#include "shared/records/hardware.h"
#include "shared/records/patching.h"
#include "shared/records/services.h"
#include "shared/records/software.h"
#include "shared/records/telemetry.h"
#include "shared/remote_desktop.h"

namespace jorv::agent_msg {

using wire::field;

// The first message of every connection. Only this kind may come without a device id.
struct Hello {
  std::string device_token;  // a secret: never shown in logs
  std::string agent_version;
  std::string build_id;
  std::string device_id;
  RemoteDesktopCapabilities capabilities;  // left off the wire when it is the default record
  Envelope envelope;

  static constexpr std::string_view wire_name = "Hello";
  static constexpr std::string_view wire_tag = "hello";
  static constexpr auto wire_fields() {
    // The redaction concerns logs; the token itself still travels. A missing build_id or device_id
    // reads as an empty string. The two modifiers on capabilities serve opposite directions:
    // omit_when_default drops the key on writing, and defaulted turns the missing key back into
    // the default record on reading.
    return std::tuple{field("device_token", &Hello::device_token).redacted(),
                      field("agent_version", &Hello::agent_version),
                      field("build_id", &Hello::build_id).defaulted(),
                      field("device_id", &Hello::device_id).defaulted(),
                      field("capabilities", &Hello::capabilities)
                          .defaulted()
                          .omit_when_default(&RemoteDesktopCapabilities::is_default_value),
                      envelope_field<Hello>()};
  }
  // Compares the envelope too, so equal payloads stamped at different times are unequal; comparing
  // separately built messages takes a fixed envelope_clock.
  bool operator==(const Hello&) const = default;
};

struct CapabilitiesUpdate {
  std::string device_id;
  RemoteDesktopCapabilities capabilities;
  Envelope envelope;

  static constexpr std::string_view wire_name = "CapabilitiesUpdate";
  static constexpr std::string_view wire_tag = "capabilities_update";
  static constexpr auto wire_fields() {
    // An update without the capabilities key means the default record, not "unchanged", because
    // the writer leaves that record out.
    return std::tuple{field("device_id", &CapabilitiesUpdate::device_id),
                      field("capabilities", &CapabilitiesUpdate::capabilities)
                          .defaulted()
                          .omit_when_default(&RemoteDesktopCapabilities::is_default_value),
                      envelope_field<CapabilitiesUpdate>()};
  }
  bool operator==(const CapabilitiesUpdate&) const = default;
};

struct Heartbeat {
  std::string device_id;
  std::string build_id;
  uint64_t uptime_secs = 0;
  Envelope envelope;

  static constexpr std::string_view wire_name = "Heartbeat";
  static constexpr std::string_view wire_tag = "heartbeat";
  static constexpr auto wire_fields() {
    // A missing uptime_secs reads as 0, the same as a host that has just started.
    return std::tuple{field("device_id", &Heartbeat::device_id), field("build_id", &Heartbeat::build_id).defaulted(),
                      field("uptime_secs", &Heartbeat::uptime_secs).defaulted(), envelope_field<Heartbeat>()};
  }
  bool operator==(const Heartbeat&) const = default;
};

struct Telemetry {
  std::string device_id;
  // Qualified because plain Telemetry inside this struct names the struct itself, not the record.
  jorv::Telemetry snapshot;
  Envelope envelope;

  static constexpr std::string_view wire_name = "Telemetry";
  static constexpr std::string_view wire_tag = "telemetry";
  static constexpr auto wire_fields() {
    return std::tuple{field("device_id", &Telemetry::device_id), field("snapshot", &Telemetry::snapshot),
                      envelope_field<Telemetry>()};
  }
  bool operator==(const Telemetry&) const = default;
};

struct Inventory {
  std::string device_id;
  HardwareSnapshot hardware;
  SoftwareSnapshot software;
  std::optional<ServiceSnapshot> services;               // null on the wire when absent
  std::optional<ScheduledTaskSnapshot> scheduled_tasks;  // null on the wire when absent
  Envelope envelope;

  static constexpr std::string_view wire_name = "Inventory";
  static constexpr std::string_view wire_tag = "inventory";
  static constexpr auto wire_fields() {
    // services and scheduled_tasks lack omit_when_absent(), so an empty optional still writes its
    // key; a reader accepts null or no key at all. An absent snapshot is distinct from one that
    // lists nothing.
    return std::tuple{field("device_id", &Inventory::device_id),
                      field("hardware", &Inventory::hardware),
                      field("software", &Inventory::software),
                      field("services", &Inventory::services).defaulted(),
                      field("scheduled_tasks", &Inventory::scheduled_tasks).defaulted(),
                      envelope_field<Inventory>()};
  }
  bool operator==(const Inventory&) const = default;
};

struct OsUsers {
  std::string device_id;
  std::vector<OsUser> users;
  Envelope envelope;

  static constexpr std::string_view wire_name = "OsUsers";
  static constexpr std::string_view wire_tag = "os_users";
  static constexpr auto wire_fields() {
    // users has no default, so a report with nobody to list still needs the key, with an empty
    // list.
    return std::tuple{field("device_id", &OsUsers::device_id), field("users", &OsUsers::users),
                      envelope_field<OsUsers>()};
  }
  bool operator==(const OsUsers&) const = default;
};

struct PatchScan {
  std::string device_id;
  PatchScanSnapshot scan;
  Envelope envelope;

  static constexpr std::string_view wire_name = "PatchScan";
  static constexpr std::string_view wire_tag = "patch_scan";
  static constexpr auto wire_fields() {
    return std::tuple{field("device_id", &PatchScan::device_id), field("scan", &PatchScan::scan),
                      envelope_field<PatchScan>()};
  }
  // Relies on PatchScanSnapshot having its own equality; a member type without one would delete
  // this operator.
  bool operator==(const PatchScan&) const = default;
};

}  // namespace jorv::agent_msg
