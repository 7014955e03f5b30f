#pragma once

// The reports that set up, describe and end a remote-desktop session. Most are written twice: by
// the remote helper as a line to the daemon, then again by the daemon for the server, keeping the
// helper's values and envelope time.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "shared/agent/envelope.h"
#include "shared/enums.h"
#include "shared/remote_desktop.h"

namespace jorv::agent_msg {

using wire::field;

// No component of the agent builds an offer; the codec still carries it.
struct RemoteDesktopOffer {
  std::string device_id;
  std::string session_id;
  std::string sdp;
  NegotiatedCodec codec;
  Envelope envelope;

  static constexpr std::string_view wire_name = "RemoteDesktopOffer";
  static constexpr std::string_view wire_tag = "remote_desktop_offer";
  static constexpr auto wire_fields() {
    using K = RemoteDesktopOffer;
    return std::tuple{field("device_id", &K::device_id), field("session_id", &K::session_id),
                      field("sdp", &K::sdp), field("codec", &K::codec), envelope_field<K>()};
  }
  bool operator==(const RemoteDesktopOffer&) const = default;
};

struct RemoteDesktopAnswer {
  std::string device_id;
  std::string session_id;
  std::string sdp;
  Envelope envelope;

  static constexpr std::string_view wire_name = "RemoteDesktopAnswer";
  static constexpr std::string_view wire_tag = "remote_desktop_answer";
  static constexpr auto wire_fields() {
    using K = RemoteDesktopAnswer;
    return std::tuple{field("device_id", &K::device_id), field("session_id", &K::session_id),
                      field("sdp", &K::sdp), envelope_field<K>()};
  }
  bool operator==(const RemoteDesktopAnswer&) const = default;
};

struct RemoteDesktopIce {
  std::string device_id;
  std::string session_id;
  std::string candidate;
  std::optional<std::string> sdp_mid;         // null on the wire when absent
  std::optional<uint32_t> sdp_m_line_index;  // null on the wire when absent
  Envelope envelope;

  static constexpr std::string_view wire_name = "RemoteDesktopIce";
  static constexpr std::string_view wire_tag = "remote_desktop_ice";
  static constexpr auto wire_fields() {
    using K = RemoteDesktopIce;
    return std::tuple{field("device_id", &K::device_id),   field("session_id", &K::session_id),
                      field("candidate", &K::candidate),   field("sdp_mid", &K::sdp_mid),
                      field("sdp_m_line_index", &K::sdp_m_line_index), envelope_field<K>()};
  }
  bool operator==(const RemoteDesktopIce&) const = default;
};

struct RemoteDesktopClosed {
  std::string device_id;
  std::string session_id;
  CloseReason reason = CloseReason::AgentClosed;
  std::optional<std::string> detail;  // the error that ended the session, if one did
  Envelope envelope;

  static constexpr std::string_view wire_name = "RemoteDesktopClosed";
  static constexpr std::string_view wire_tag = "remote_desktop_closed";
  static constexpr auto wire_fields() {
    using K = RemoteDesktopClosed;
    return std::tuple{field("device_id", &K::device_id), field("session_id", &K::session_id),
                      field("reason", &K::reason), field("detail", &K::detail).defaulted().omit_when_absent(),
                      envelope_field<K>()};
  }
  bool operator==(const RemoteDesktopClosed&) const = default;
};

struct RemoteDesktopDisplays {
  std::string device_id;
  std::string session_id;
  std::vector<DisplayInfo> displays;
  Envelope envelope;

  static constexpr std::string_view wire_name = "RemoteDesktopDisplays";
  static constexpr std::string_view wire_tag = "remote_desktop_displays";
  static constexpr auto wire_fields() {
    using K = RemoteDesktopDisplays;
    return std::tuple{field("device_id", &K::device_id), field("session_id", &K::session_id),
                      field("displays", &K::displays), envelope_field<K>()};
  }
  bool operator==(const RemoteDesktopDisplays&) const = default;
};

// `code` and `severity` are free text on the wire; the codes the agent writes are listed with
// the components that write them.
struct RemoteDesktopDiagnostic {
  std::string device_id;
  std::string session_id;
  std::string code;
  std::string severity;  // "info" or "warning" in everything the agent writes
  std::string message;
  Envelope envelope;

  static constexpr std::string_view wire_name = "RemoteDesktopDiagnostic";
  static constexpr std::string_view wire_tag = "remote_desktop_diagnostic";
  static constexpr auto wire_fields() {
    using K = RemoteDesktopDiagnostic;
    return std::tuple{field("device_id", &K::device_id), field("session_id", &K::session_id),
                      field("code", &K::code),           field("severity", &K::severity),
                      field("message", &K::message),     envelope_field<K>()};
  }
  bool operator==(const RemoteDesktopDiagnostic&) const = default;
};

}  // namespace jorv::agent_msg
