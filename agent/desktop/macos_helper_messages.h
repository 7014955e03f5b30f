#pragma once

// The lines on the desktop-helper socket: one request from the daemon, one reply from the
// desktop helper, each a compact JSON object tagged by "type". The daemon runs as root and
// cannot hold the user's screen-recording and accessibility grants, so it asks the helper that
// runs in the console user's session, which answers with a PermissionState among others.
//
// All functions are pure and may run on any thread. Clipboard text shows as <redacted> in the
// diagnostic forms: it holds passwords.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "shared/expected.h"
#include "shared/input_event.h"
#include "shared/remote_desktop.h"
#include "shared/wire/tagged.h"

namespace jorv {

struct PermissionState {
  bool screen_recording = false;  // the helper's screen-capture test passed
  bool accessibility = false;     // the helper's process is trusted for accessibility
  bool input_monitoring = false;  // the same test as `accessibility` here
  uint32_t display_count = 0;     // 0 when `screen_recording` is false
  static constexpr std::string_view wire_name = "PermissionState";
  static constexpr auto wire_fields() {
    using wire::field;
    return std::tuple{field("screen_recording", &PermissionState::screen_recording),
                      field("accessibility", &PermissionState::accessibility),
                      field("input_monitoring", &PermissionState::input_monitoring),
                      field("display_count", &PermissionState::display_count)};
  }
  bool operator==(const PermissionState&) const = default;
};

}  // namespace jorv

namespace jorv::helper_req {

using wire::field;

struct SessionStart {
  std::string session_id;
  static constexpr std::string_view wire_name = "SessionStart";
  static constexpr std::string_view wire_tag = "session_start";
  static constexpr auto wire_fields() { return std::tuple{field("session_id", &SessionStart::session_id)}; }
  bool operator==(const SessionStart&) const = default;
};

struct SessionStop {
  std::string session_id;
  static constexpr std::string_view wire_name = "SessionStop";
  static constexpr std::string_view wire_tag = "session_stop";
  static constexpr auto wire_fields() { return std::tuple{field("session_id", &SessionStop::session_id)}; }
  bool operator==(const SessionStop&) const = default;
};

struct ListDisplays {
  static constexpr std::string_view wire_name = "ListDisplays";
  static constexpr std::string_view wire_tag = "list_displays";
  static constexpr auto wire_fields() { return std::tuple{}; }
  bool operator==(const ListDisplays&) const = default;
};

struct SelectDisplay {
  uint32_t display_id = 0;
  static constexpr std::string_view wire_name = "SelectDisplay";
  static constexpr std::string_view wire_tag = "select_display";
  static constexpr auto wire_fields() { return std::tuple{field("display_id", &SelectDisplay::display_id)}; }
  bool operator==(const SelectDisplay&) const = default;
};

struct Input {
  std::vector<InputEvent> events;
  static constexpr std::string_view wire_name = "Input";
  static constexpr std::string_view wire_tag = "input";
  static constexpr auto wire_fields() { return std::tuple{field("events", &Input::events)}; }
  bool operator==(const Input&) const = default;
};

struct ClipboardSet {
  std::string text;
  static constexpr std::string_view wire_name = "ClipboardSet";
  static constexpr std::string_view wire_tag = "clipboard_set";
  static constexpr auto wire_fields() { return std::tuple{field("text", &ClipboardSet::text).redacted()}; }
  bool operator==(const ClipboardSet&) const = default;
};

struct ClipboardGet {
  static constexpr std::string_view wire_name = "ClipboardGet";
  static constexpr std::string_view wire_tag = "clipboard_get";
  static constexpr auto wire_fields() { return std::tuple{}; }
  bool operator==(const ClipboardGet&) const = default;
};

struct QueryPermissions {
  static constexpr std::string_view wire_name = "QueryPermissions";
  static constexpr std::string_view wire_tag = "query_permissions";
  static constexpr auto wire_fields() { return std::tuple{}; }
  bool operator==(const QueryPermissions&) const = default;
};

struct Shutdown {
  static constexpr std::string_view wire_name = "Shutdown";
  static constexpr std::string_view wire_tag = "shutdown";
  static constexpr auto wire_fields() { return std::tuple{}; }
  bool operator==(const Shutdown&) const = default;
};

}  // namespace jorv::helper_req

namespace jorv::helper_resp {

using wire::field;

struct Ack {
  static constexpr std::string_view wire_name = "Ack";
  static constexpr std::string_view wire_tag = "ack";
  static constexpr auto wire_fields() { return std::tuple{}; }
  bool operator==(const Ack&) const = default;
};

struct Displays {
  std::vector<DisplayInfo> displays;
  static constexpr std::string_view wire_name = "Displays";
  static constexpr std::string_view wire_tag = "displays";
  static constexpr auto wire_fields() { return std::tuple{field("displays", &Displays::displays)}; }
  bool operator==(const Displays&) const = default;
};

struct Clipboard {
  std::optional<std::string> text;  // absent when the clipboard could not be read
  static constexpr std::string_view wire_name = "Clipboard";
  static constexpr std::string_view wire_tag = "clipboard";
  static constexpr auto wire_fields() { return std::tuple{field("text", &Clipboard::text).redacted()}; }
  bool operator==(const Clipboard&) const = default;
};

struct Permissions {
  PermissionState state;
  static constexpr std::string_view wire_name = "Permissions";
  static constexpr std::string_view wire_tag = "permissions";
  static constexpr auto wire_fields() { return std::tuple{field("state", &Permissions::state)}; }
  bool operator==(const Permissions&) const = default;
};

struct Error {
  std::string message;
  static constexpr std::string_view wire_name = "Error";
  static constexpr std::string_view wire_tag = "error";
  static constexpr auto wire_fields() { return std::tuple{field("message", &Error::message)}; }
  bool operator==(const Error&) const = default;
};

}  // namespace jorv::helper_resp

namespace jorv {

using HelperRequest = std::variant<helper_req::SessionStart, helper_req::SessionStop, helper_req::ListDisplays,
                                   helper_req::SelectDisplay, helper_req::Input, helper_req::ClipboardSet,
                                   helper_req::ClipboardGet, helper_req::QueryPermissions, helper_req::Shutdown>;

using HelperResponse = std::variant<helper_resp::Ack, helper_resp::Displays, helper_resp::Clipboard,
                                    helper_resp::Permissions, helper_resp::Error>;

// Append the message's JSON text without a line feed; the caller adds it. Cannot fail.
void encode_helper_request(std::string& out, const HelperRequest& request);
void encode_helper_response(std::string& out, const HelperResponse& response);
void encode_permission_state(std::string& out, const PermissionState& state);

// One line, without its line feed, to a message or the first fault.
Expected<HelperRequest, wire::DecodeError> decode_helper_request(std::string_view line);
Expected<HelperResponse, wire::DecodeError> decode_helper_response(std::string_view line);
// The `state` of a "permissions" reply from its buffered value; faults carry no position.
Expected<PermissionState, wire::DecodeError> deserialize_permission_state(wire::Value value);

// The diagnostic forms: `Ack`, `Displays { displays: [] }`,
// `PermissionState { screen_recording: true, accessibility: false, ... }`.
std::string helper_request_debug_string(const HelperRequest& request);
std::string helper_response_debug_string(const HelperResponse& response);
std::string permission_state_debug_string(const PermissionState& state);

}  // namespace jorv

namespace jorv::wire {

template <>
struct TaggedInfo<HelperRequest> {
  static constexpr std::string_view name = "HelperRequest";
  static constexpr std::string_view tag_key = "type";
};

template <>
struct TaggedInfo<HelperResponse> {
  static constexpr std::string_view name = "HelperResponse";
  static constexpr std::string_view tag_key = "type";
};

}  // namespace jorv::wire
