#pragma once

// One scan for available updates: the snapshot header, the pending patches, and the error of a
// scan that found nothing because a source failed.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "shared/records/snapshot_header.h"
#include "shared/wire/codec.h"

namespace jorv {

enum class PatchSeverity : uint8_t { Critical, High, Medium, Low, Unspecified };
enum class PatchStatus : uint8_t { Missing, Installed, Failed };
enum class PatchType : uint8_t { Os, ThirdParty };

// Where a patch comes from when the record does not say.
std::string default_source();

// A `patch_id` beginning with this names a third-party item; the rest is its `app_key`.
inline constexpr std::string_view kThirdPartyPatchPrefix = "3pp:";

struct PendingPatch {
  std::string patch_id;
  std::string title;
  PatchSeverity severity = PatchSeverity::Unspecified;
  PatchStatus status = PatchStatus::Missing;
  std::vector<std::string> kb_article_ids;
  std::vector<std::string> categories;
  std::optional<uint64_t> size_bytes;
  bool reboot_required = false;
  std::optional<std::string> native_update_id;
  std::optional<std::string> target_release;
  PatchType patch_type = PatchType::Os;
  std::optional<std::string> app_name;
  std::optional<std::string> app_publisher;
  std::optional<std::string> app_current_version;
  std::optional<std::string> app_available_version;
  std::string source = default_source();
  std::optional<std::string> app_key;
  bool uninstall_supported = false;

  static constexpr std::string_view wire_name = "PendingPatch";
  static constexpr auto wire_fields() {
    using wire::field;
    using P = PendingPatch;
    return std::tuple{field("patch_id", &P::patch_id),
                      field("title", &P::title),
                      field("severity", &P::severity),
                      field("status", &P::status),
                      field("kb_article_ids", &P::kb_article_ids),
                      field("categories", &P::categories),
                      field("size_bytes", &P::size_bytes),
                      field("reboot_required", &P::reboot_required),
                      field("native_update_id", &P::native_update_id).defaulted().omit_when_absent(),
                      field("target_release", &P::target_release).defaulted().omit_when_absent(),
                      field("patch_type", &P::patch_type).defaulted(),
                      field("app_name", &P::app_name).omit_when_absent(),
                      field("app_publisher", &P::app_publisher).omit_when_absent(),
                      field("app_current_version", &P::app_current_version).omit_when_absent(),
                      field("app_available_version", &P::app_available_version).omit_when_absent(),
                      field("source", &P::source).defaulted(&default_source),
                      field("app_key", &P::app_key).omit_when_absent(),
                      field("uninstall_supported", &P::uninstall_supported).defaulted()};
  }
  bool operator==(const PendingPatch&) const = default;
};

struct PatchScanError {
  std::string message;
  std::optional<std::string> stdout_text;
  std::optional<std::string> stderr_text;

  static constexpr std::string_view wire_name = "PatchScanError";
  static constexpr auto wire_fields() {
    using wire::field;
    using E = PatchScanError;
    return std::tuple{field("message", &E::message),
                      field("stdout", &E::stdout_text).defaulted().omit_when_absent(),
                      field("stderr", &E::stderr_text).defaulted().omit_when_absent()};
  }
  bool operator==(const PatchScanError&) const = default;
};

struct PatchScanSnapshot {
  std::string hostname;
  OsFamily os = OsFamily::Macos;
  std::string os_version;
  std::string agent_version;
  wire::Timestamp captured_at;
  std::vector<PendingPatch> patches;
  // Set only when the scan found nothing because a source failed, or broke off.
  std::optional<PatchScanError> error;

  static constexpr std::string_view wire_name = "PatchScanSnapshot";
  static constexpr auto wire_fields() {
    using wire::field;
    using S = PatchScanSnapshot;
    return std::tuple_cat(snapshot_header_fields<S>(),
                          std::tuple{field("patches", &S::patches),
                                     field("error", &S::error).defaulted().omit_when_absent()});
  }
  bool operator==(const PatchScanSnapshot&) const = default;
};

}  // namespace jorv

namespace jorv::wire {

template <>
struct EnumNames<PatchSeverity> {
  static constexpr std::array<std::string_view, 5> wire = {"critical", "high", "medium", "low", "unspecified"};
  static constexpr std::array<std::string_view, 5> debug = {"Critical", "High", "Medium", "Low", "Unspecified"};
};

template <>
struct EnumNames<PatchStatus> {
  static constexpr std::array<std::string_view, 3> wire = {"missing", "installed", "failed"};
  static constexpr std::array<std::string_view, 3> debug = {"Missing", "Installed", "Failed"};
};

template <>
struct EnumNames<PatchType> {
  static constexpr std::array<std::string_view, 2> wire = {"os", "third_party"};
  static constexpr std::array<std::string_view, 2> debug = {"Os", "ThirdParty"};
};

}  // namespace jorv::wire
