/*
 * Defines the step and status enums of long-running jobs, the tables that give them their text
 * names, and the message structs that report on jobs. Updates and patch installations have a
 * progress kind, which pairs a step with a JobStatus, and a separate result kind with a success
 * flag and a message; the other jobs here send a single report. The EnumNames specialisations sit
 * between the enums and the messages so that they are declared before anything can use them.
 * Adding an enumerator means changing its enum and both of its name tables together.
 */
#pragma once

// Progress and outcome of the jobs the server commands: self-update, package installation,
// uninstall, ad-hoc removal, power actions, notifications, Wake-on-LAN and patch installation.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "shared/agent/envelope.h"
#include "shared/enums.h"

namespace jorv {

// Enumerators number from 0 without gaps, and the EnumNames tables below list their names in the
// same order. Inserting a step in the middle shifts the later values, so its names have to go in
// at the same position in both tables.
enum class UpdateStep : uint8_t {
  Accepted,
  Downloading,
  VerifyingSha256,
  Staging,
  StoppingService,
  SwappingBinary,
  Restarting,
  Reconnected,
  HealthCheck,
  Recovery,
};

// Qualifies a step rather than replacing it: step Downloading with status Failed says where the
// job stopped, and Downloading with Running says that it is still there.
enum class JobStatus : uint8_t { Pending, Running, Succeeded, Failed, Skipped };

// Has no enumerator for a finished installation; JobStatus and PatchInstallResult tell how it
// ended.
enum class PatchInstallStep : uint8_t { Accepted, Searching, Downloading, Installing, RebootPending };

}  // namespace jorv

namespace jorv::wire {

// A specialisation has to live in the namespace of its primary template, which is why the file
// leaves jorv for jorv::wire here and returns to agent_msg afterwards.
template <>
struct EnumNames<UpdateStep> {
  // Names stand at the index of their enumerator: VerifyingSha256 has the value 2, and wire[2] is
  // "verifying_sha256". The peer sees these strings, so changing one changes the protocol. The
  // size is written out, and a list that is too short still compiles, leaving empty names at its
  // end; a list that is too long does not compile.
  static constexpr std::array<std::string_view, 10> wire = {
      "accepted",        "downloading",     "verifying_sha256", "staging",      "stopping_service",
      "swapping_binary", "restarting",      "reconnected",      "health_check", "recovery"};
  // The same order again, spelled as the C++ enumerators are. Changing these strings leaves the
  // wire names as they were.
  static constexpr std::array<std::string_view, 10> debug = {
      "Accepted",       "Downloading", "VerifyingSha256", "Staging",     "StoppingService",
      "SwappingBinary", "Restarting",  "Reconnected",     "HealthCheck", "Recovery"};
};

template <>
struct EnumNames<JobStatus> {
  static constexpr std::array<std::string_view, 5> wire = {"pending", "running", "succeeded", "failed", "skipped"};
  static constexpr std::array<std::string_view, 5> debug = {"Pending", "Running", "Succeeded", "Failed", "Skipped"};
};

template <>
struct EnumNames<PatchInstallStep> {
  // RebootPending is the last of five, value 4, so wire[4] has to stay "reboot_pending".
  static constexpr std::array<std::string_view, 5> wire = {"accepted", "searching", "downloading", "installing",
                                                           "reboot_pending"};
  static constexpr std::array<std::string_view, 5> debug = {"Accepted", "Searching", "Downloading", "Installing",
                                                            "RebootPending"};
};

}  // namespace jorv::wire

namespace jorv::agent_msg {

using wire::field;

struct UpdateProgress {
  std::string device_id;
  std::optional<std::string> attempt_id;
  std::string build_id;
  // The initial step and status merely give a freshly built value a definite state. They are no
  // fallback for reading, since neither field is defaulted in wire_fields().
  UpdateStep step = UpdateStep::Accepted;
  JobStatus status = JobStatus::Pending;
  std::string message;
  // Empty means that no percentage is known, which is different from 0 percent.
  std::optional<uint8_t> progress_percent;
  Envelope envelope;

  static constexpr std::string_view wire_name = "UpdateProgress";
  static constexpr std::string_view wire_tag = "update_progress";
  static constexpr auto wire_fields() {
    using K = UpdateProgress;
    // attempt_id and progress_percent leave their keys out when empty instead of writing null, and
    // defaulted() lets a reader accept the message without them. The two modifiers belong
    // together: with omit_when_absent() alone, the agent would write messages that its own reader
    // rejects.
    return std::tuple{field("device_id", &K::device_id),
                      field("attempt_id", &K::attempt_id).defaulted().omit_when_absent(),
                      field("build_id", &K::build_id),
                      field("step", &K::step),
                      field("status", &K::status),
                      field("message", &K::message),
                      field("progress_percent", &K::progress_percent).defaulted().omit_when_absent(),
                      envelope_field<K>()};
  }
  bool operator==(const UpdateProgress&) const = default;
};

struct UpdateResult {
  std::string device_id;
  std::string build_id;
  bool success = false;
  std::string message;
  Envelope envelope;

  static constexpr std::string_view wire_name = "UpdateResult";
  static constexpr std::string_view wire_tag = "update_result";
  static constexpr auto wire_fields() {
    using K = UpdateResult;
    // No attempt_id here: build_id is what ties the result to its update.
    return std::tuple{field("device_id", &K::device_id), field("build_id", &K::build_id),
                      field("success", &K::success), field("message", &K::message), envelope_field<K>()};
  }
  bool operator==(const UpdateResult&) const = default;
};

struct InstallPackageResult {
  std::string device_id;
  std::string job_id;
  std::string url;
  std::string sha256;
  // Starts as false, so a result that its builder never marks reports failure.
  bool success = false;
  std::string message;
  Envelope envelope;

  static constexpr std::string_view wire_name = "InstallPackageResult";
  static constexpr std::string_view wire_tag = "install_package_result";
  static constexpr auto wire_fields() {
    using K = InstallPackageResult;
    // url and sha256 travel beside job_id, so the result by itself says which package it concerns.
    // Both are plain text to this struct, which checks neither.
    return std::tuple{field("device_id", &K::device_id), field("job_id", &K::job_id), field("url", &K::url),
                      field("sha256", &K::sha256),       field("success", &K::success), field("message", &K::message),
                      envelope_field<K>()};
  }
  bool operator==(const InstallPackageResult&) const = default;
};

struct UninstallAck {
  std::string device_id;
  bool success = false;
  std::string message;
  Envelope envelope;

  static constexpr std::string_view wire_name = "UninstallAck";
  static constexpr std::string_view wire_tag = "uninstall_ack";
  static constexpr auto wire_fields() {
    using K = UninstallAck;
    return std::tuple{field("device_id", &K::device_id), field("success", &K::success), field("message", &K::message),
                      envelope_field<K>()};
  }
  bool operator==(const UninstallAck&) const = default;
};

// Has a reason where the other single reports have a success flag, so it announces a removal
// without saying how it went.
struct AdHocSelfUninstall {
  std::string device_id;
  std::string reason;
  Envelope envelope;

  static constexpr std::string_view wire_name = "AdHocSelfUninstall";
  static constexpr std::string_view wire_tag = "ad_hoc_self_uninstall";
  static constexpr auto wire_fields() {
    using K = AdHocSelfUninstall;
    return std::tuple{field("device_id", &K::device_id), field("reason", &K::reason), envelope_field<K>()};
  }
  bool operator==(const AdHocSelfUninstall&) const = default;
};

struct PowerActionResult {
  std::string device_id;
  // Lock is only the starting value of a fresh struct. The builder has to set the action it
  // reports on, and a message read from the wire has to name one.
  PowerActionKind action = PowerActionKind::Lock;
  bool success = false;
  std::string message;
  Envelope envelope;

  static constexpr std::string_view wire_name = "PowerActionResult";
  static constexpr std::string_view wire_tag = "power_action_result";
  static constexpr auto wire_fields() {
    using K = PowerActionResult;
    return std::tuple{field("device_id", &K::device_id), field("action", &K::action), field("success", &K::success),
                      field("message", &K::message), envelope_field<K>()};
  }
  bool operator==(const PowerActionResult&) const = default;
};

struct UserNotificationResult {
  std::string device_id;
  std::string command_id;
  bool success = false;
  std::string message;
  Envelope envelope;

  static constexpr std::string_view wire_name = "UserNotificationResult";
  static constexpr std::string_view wire_tag = "user_notification_result";
  static constexpr auto wire_fields() {
    using K = UserNotificationResult;
    // command_id is required, so a result can be matched to the notification it answers.
    return std::tuple{field("device_id", &K::device_id), field("command_id", &K::command_id),
                      field("success", &K::success), field("message", &K::message), envelope_field<K>()};
  }
  bool operator==(const UserNotificationResult&) const = default;
};

struct WakeOnLanResult {
  std::string device_id;
  std::string target_device_id;
  std::string mac;  // as the server gave it; never checked here
  bool success = false;
  std::string message;
  Envelope envelope;

  static constexpr std::string_view wire_name = "WakeOnLanResult";
  static constexpr std::string_view wire_tag = "wake_on_lan_result";
  static constexpr auto wire_fields() {
    using K = WakeOnLanResult;
    // Two ids with different roles: device_id is the reporting agent, as in the other kinds, and
    // target_device_id is the machine to be woken. Both are strings, so swapping them would
    // compile.
    return std::tuple{field("device_id", &K::device_id), field("target_device_id", &K::target_device_id),
                      field("mac", &K::mac),             field("success", &K::success),
                      field("message", &K::message),     envelope_field<K>()};
  }
  bool operator==(const WakeOnLanResult&) const = default;
};

struct PatchInstallProgress {
  std::string device_id;
  std::string attempt_id;  // required here, unlike in UpdateProgress
  std::string patch_id;
  PatchInstallStep step = PatchInstallStep::Accepted;
  JobStatus status = JobStatus::Pending;
  std::string message;
  std::optional<uint8_t> progress_percent;
  Envelope envelope;

  static constexpr std::string_view wire_name = "PatchInstallProgress";
  static constexpr std::string_view wire_tag = "patch_install_progress";
  static constexpr auto wire_fields() {
    using K = PatchInstallProgress;
    // Keys are the same as in UpdateProgress except that patch_id takes the place of build_id, and
    // attempt_id has neither modifier, so it is always written and has to be there on reading.
    return std::tuple{field("device_id", &K::device_id),
                      field("attempt_id", &K::attempt_id),
                      field("patch_id", &K::patch_id),
                      field("step", &K::step),
                      field("status", &K::status),
                      field("message", &K::message),
                      field("progress_percent", &K::progress_percent).defaulted().omit_when_absent(),
                      envelope_field<K>()};
  }
  bool operator==(const PatchInstallProgress&) const = default;
};

struct PatchInstallResult {
  std::string device_id;
  std::string attempt_id;
  std::string patch_id;
  bool success = false;
  std::string outcome;  // free text
  std::string message;
  // Independent of success: an installation may succeed and still need a restart.
  bool reboot_required = false;
  Envelope envelope;

  static constexpr std::string_view wire_name = "PatchInstallResult";
  static constexpr std::string_view wire_tag = "patch_install_result";
  static constexpr auto wire_fields() {
    using K = PatchInstallResult;
    // reboot_required is the one payload field that may be missing, and it then reads as false.
    // outcome is a string and not an enum, so a reader accepts values it does not know.
    return std::tuple{field("device_id", &K::device_id),
                      field("attempt_id", &K::attempt_id),
                      field("patch_id", &K::patch_id),
                      field("success", &K::success),
                      field("outcome", &K::outcome),
                      field("message", &K::message),
                      field("reboot_required", &K::reboot_required).defaulted(),
                      envelope_field<K>()};
  }
  bool operator==(const PatchInstallResult&) const = default;
};

}  // namespace jorv::agent_msg
