/*
 * Defines the messages that start, steer and end a remote-desktop session, as values the codec can
 * read and write through wire_fields(). One of three requests opens a session, and the tag decides
 * which: one brings an SDP offer and ICE servers, the other two bring a frame size and rate. Later
 * messages refer to that session by its session_id, so they mean something only after a request.
 * The logs request stands apart, with a request_id in place of a session.
 */
#pragma once

// The server's remote-desktop commands: open a session (peer connection, relayed images or
// encoded video), feed it ICE candidates, input and encoding changes, switch its display, fetch
// the clipboard or the agent's log lines, and close it. The daemon passes most of them on to the
// remote helper that runs the session, written again, so each must read back as itself.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "shared/enums.h"
#include "shared/input_event.h"
#include "shared/remote_desktop.h"
#include "shared/wire/codec.h"

namespace jorv {

// One STUN or TURN server for the peer connection. A TURN user name is often a time-limited
// credential itself, so both it and the password stay out of logs.
struct IceServer {
  // A list because one server may be reachable at several URLs, which then share the same user
  // name and credential.
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
  // There is no wire_tag here: an IceServer is only ever nested in a request's ice_servers list
  // and is not an alternative of ServerMessage, so nothing has to select it by tag.
  static constexpr std::string_view wire_name = "IceServer";
  // The using-declaration sits inside the function because this struct lives in jorv itself; at
  // namespace level it would put the name field into jorv for every file that includes this
  // header.
  static constexpr auto wire_fields() {
    using wire::field;
    // A STUN server usually needs neither user name nor credential, so both may be missing and are
    // left out again when written. redacted() must stay on both for the diagnostic text.
    return std::tuple{field("urls", &IceServer::urls),
                      field("username", &IceServer::username).defaulted().omit_when_absent().redacted(),
                      field("credential", &IceServer::credential).defaulted().omit_when_absent().redacted()};
  }
  // RemoteDesktopRequest compares its ice_servers element by element through this operator;
  // without it, that struct's own defaulted comparison would be deleted.
  bool operator==(const IceServer&) const = default;
};

}  // namespace jorv

namespace jorv::server_msg {

using wire::field;

// The peer-connection request. It has no frame size, rate or display, unlike the two requests
// below; those can follow in RemoteDesktopControl and RemoteDesktopSelectDisplay.
struct RemoteDesktopRequest {
  std::string session_id;
  std::string sdp;  // the operator side's offer
  NegotiatedCodec codec;
  std::vector<IceServer> ice_servers;
  std::optional<std::string> operator_name;
  LinuxCaptureBackend linux_capture_backend = LinuxCaptureBackend::Auto;
  static constexpr std::string_view wire_name = "RemoteDesktopRequest";
  static constexpr std::string_view wire_tag = "remote_desktop_request";
  static constexpr auto wire_fields() {
    using R = RemoteDesktopRequest;
    // The last three keys may be missing. An empty ice_servers list is a valid value, whereas
    // session_id, sdp and codec are not marked defaulted.
    return std::tuple{field("session_id", &R::session_id),
                      field("sdp", &R::sdp),
                      field("codec", &R::codec),
                      field("ice_servers", &R::ice_servers).defaulted(),
                      field("operator_name", &R::operator_name).defaulted(),
                      field("linux_capture_backend", &R::linux_capture_backend).defaulted()};
  }
  bool operator==(const RemoteDesktopRequest&) const = default;
};

// The relayed-image request. It carries a JPEG quality where RemoteDesktopWebCodecsRequest carries
// a codec; the size, rate, display and backend members are the same in both.
struct RemoteDesktopRelayRequest {
  std::string session_id;
  uint32_t target_width = 0;
  uint32_t target_height = 0;
  uint32_t target_fps = 0;
  // nullopt means that no display was named, which differs from naming display 0; do not fold the
  // two together.
  std::optional<uint32_t> display_id;
  std::optional<uint8_t> target_quality;  // JPEG quality of the frames
  std::optional<std::string> operator_name;
  LinuxCaptureBackend linux_capture_backend = LinuxCaptureBackend::Auto;
  static constexpr std::string_view wire_name = "RemoteDesktopRelayRequest";
  static constexpr std::string_view wire_tag = "remote_desktop_relay_request";
  static constexpr auto wire_fields() {
    using R = RemoteDesktopRelayRequest;
    // Width, height and rate are not marked defaulted. Their initializers of 0 only give values
    // built in code a definite start.
    return std::tuple{field("session_id", &R::session_id),
                      field("target_width", &R::target_width),
                      field("target_height", &R::target_height),
                      field("target_fps", &R::target_fps),
                      field("display_id", &R::display_id).defaulted(),
                      field("target_quality", &R::target_quality).defaulted(),
                      field("operator_name", &R::operator_name).defaulted(),
                      field("linux_capture_backend", &R::linux_capture_backend).defaulted()};
  }
  bool operator==(const RemoteDesktopRelayRequest&) const = default;
};

// The encoded-video request. It is sized like the relay request but names a codec, and it needs no
// SDP or ICE servers because no peer connection is negotiated.
struct RemoteDesktopWebCodecsRequest {
  std::string session_id;
  uint32_t target_width = 0;
  uint32_t target_height = 0;
  uint32_t target_fps = 0;
  NegotiatedCodec codec;
  std::optional<uint32_t> display_id;
  std::optional<std::string> operator_name;
  LinuxCaptureBackend linux_capture_backend = LinuxCaptureBackend::Auto;
  static constexpr std::string_view wire_name = "RemoteDesktopWebCodecsRequest";
  static constexpr std::string_view wire_tag = "remote_desktop_web_codecs_request";
  static constexpr auto wire_fields() {
    using R = RemoteDesktopWebCodecsRequest;
    return std::tuple{field("session_id", &R::session_id),
                      field("target_width", &R::target_width),
                      field("target_height", &R::target_height),
                      field("target_fps", &R::target_fps),
                      field("codec", &R::codec),
                      field("display_id", &R::display_id).defaulted(),
                      field("operator_name", &R::operator_name).defaulted(),
                      field("linux_capture_backend", &R::linux_capture_backend).defaulted()};
  }
  bool operator==(const RemoteDesktopWebCodecsRequest&) const = default;
};

// One ICE candidate for the peer connection of an open session. Candidates can be found after the
// offer was made, so they travel one by one in messages of their own.
struct RemoteDesktopIce {
  std::string session_id;
  std::string candidate;
  // In WebRTC a candidate belongs to a media section of the SDP, named by its mid or by its index
  // counted from 0. Index 0 is therefore a real section and must stay distinct from nullopt.
  std::optional<std::string> sdp_mid;
  std::optional<uint32_t> sdp_m_line_index;
  static constexpr std::string_view wire_name = "RemoteDesktopIce";
  static constexpr std::string_view wire_tag = "remote_desktop_ice";
  static constexpr auto wire_fields() {
    using R = RemoteDesktopIce;
    return std::tuple{field("session_id", &R::session_id), field("candidate", &R::candidate),
                      field("sdp_mid", &R::sdp_mid), field("sdp_m_line_index", &R::sdp_m_line_index)};
  }
  bool operator==(const RemoteDesktopIce&) const = default;
};

struct RemoteDesktopClose {
  std::string session_id;
  CloseReason reason = CloseReason::OperatorClosed;
  // Defaulted on the wire, so a plain close may leave it out and asks for no uninstall. The reason
  // has no such mark, although it has an initializer.
  bool force_uninstall = false;
  static constexpr std::string_view wire_name = "RemoteDesktopClose";
  static constexpr std::string_view wire_tag = "remote_desktop_close";
  static constexpr auto wire_fields() {
    using R = RemoteDesktopClose;
    return std::tuple{field("session_id", &R::session_id), field("reason", &R::reason),
                      field("force_uninstall", &R::force_uninstall).defaulted()};
  }
  bool operator==(const RemoteDesktopClose&) const = default;
};

// Carries a single event; RemoteDesktopInput below carries a batch. They are separate kinds with
// separate tags, so a reader has to handle both.
struct Input {
  std::string session_id;
  InputEvent event;
  static constexpr std::string_view wire_name = "Input";
  static constexpr std::string_view wire_tag = "input";
  static constexpr auto wire_fields() {
    return std::tuple{field("session_id", &Input::session_id), field("event", &Input::event)};
  }
  bool operator==(const Input&) const = default;
};

// A codec change does not take effect within the running session.
struct RemoteDesktopControl {
  std::string session_id;
  // Each setting is optional so that a message can carry one without the others, for example a new
  // bitrate with no frame size. An absent value is not the same as 0.
  std::optional<uint32_t> max_bitrate_kbps;
  std::optional<uint32_t> target_fps;
  std::optional<uint32_t> target_width;
  std::optional<uint32_t> target_height;
  std::optional<VideoCodec> codec;
  static constexpr std::string_view wire_name = "RemoteDesktopControl";
  static constexpr std::string_view wire_tag = "remote_desktop_control";
  static constexpr auto wire_fields() {
    using R = RemoteDesktopControl;
    // Of the optional settings only codec is marked defaulted. The marks are part of the wire
    // format, so do not even them out without checking what the peers send.
    return std::tuple{field("session_id", &R::session_id),       field("max_bitrate_kbps", &R::max_bitrate_kbps),
                      field("target_fps", &R::target_fps),       field("target_width", &R::target_width),
                      field("target_height", &R::target_height), field("codec", &R::codec).defaulted()};
  }
  bool operator==(const RemoteDesktopControl&) const = default;
};

struct RemoteDesktopSelectDisplay {
  std::string session_id;
  // Required on the wire, unlike the optional display_id of the opening requests: 0 here names a
  // display and does not mean "none".
  uint32_t display_id = 0;
  static constexpr std::string_view wire_name = "RemoteDesktopSelectDisplay";
  static constexpr std::string_view wire_tag = "remote_desktop_select_display";
  static constexpr auto wire_fields() {
    using R = RemoteDesktopSelectDisplay;
    return std::tuple{field("session_id", &R::session_id), field("display_id", &R::display_id)};
  }
  bool operator==(const RemoteDesktopSelectDisplay&) const = default;
};

struct RemoteDesktopInput {
  std::string session_id;
  // An empty list is a valid value, and two batches with the same events in another order compare
  // unequal.
  std::vector<InputEvent> events;  // injected in this order
  static constexpr std::string_view wire_name = "RemoteDesktopInput";
  static constexpr std::string_view wire_tag = "remote_desktop_input";
  static constexpr auto wire_fields() {
    using R = RemoteDesktopInput;
    return std::tuple{field("session_id", &R::session_id), field("events", &R::events)};
  }
  bool operator==(const RemoteDesktopInput&) const = default;
};

struct SetInputBlocked {
  std::string session_id;
  // The wanted state, not a toggle, so the same message sent twice asks for the same thing.
  bool blocked = false;
  static constexpr std::string_view wire_name = "SetInputBlocked";
  static constexpr std::string_view wire_tag = "set_input_blocked";
  static constexpr auto wire_fields() {
    return std::tuple{field("session_id", &SetInputBlocked::session_id), field("blocked", &SetInputBlocked::blocked)};
  }
  bool operator==(const SetInputBlocked&) const = default;
};

struct GetRemoteClipboard {
  std::string session_id;
  static constexpr std::string_view wire_name = "GetRemoteClipboard";
  static constexpr std::string_view wire_tag = "get_remote_clipboard";
  static constexpr auto wire_fields() { return std::tuple{field("session_id", &GetRemoteClipboard::session_id)}; }
  bool operator==(const GetRemoteClipboard&) const = default;
};

struct RemoteDesktopLogsRequest {
  std::string request_id;  // repeated in the answer
  // nullopt is kept apart from any real time, so "no starting point given" needs no reserved
  // timestamp.
  std::optional<wire::Timestamp> since;
  static constexpr std::string_view wire_name = "RemoteDesktopLogsRequest";
  static constexpr std::string_view wire_tag = "remote_desktop_logs_request";
  static constexpr auto wire_fields() {
    using R = RemoteDesktopLogsRequest;
    return std::tuple{field("request_id", &R::request_id), field("since", &R::since).defaulted()};
  }
  bool operator==(const RemoteDesktopLogsRequest&) const = default;
};

}  // namespace jorv::server_msg
