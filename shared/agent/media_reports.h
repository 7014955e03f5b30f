/*
 * Carries session content as self-contained messages: a picture, a video packet or clipboard text
 * goes with the device and session it belongs to, and log lines go with the id of the request they
 * answer. Binary data travels as base64 text, which takes four characters for every three bytes,
 * so 3,000 bytes of picture become 4,000 characters. Payload fields have no defaults, so a message
 * that lacks one is not accepted on reading.
 */
#pragma once

// The content of a remote-desktop session (frames, video packets, clipboard text) and the log
// lines the server asked for. `data_base64` stays text here: whoever needs the bytes decodes it.

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "shared/agent/envelope.h"
#include "shared/enums.h"

namespace jorv::agent_msg {

using wire::field;

struct RemoteDesktopFrame {
  std::string device_id;
  std::string session_id;
  uint32_t width = 0;
  uint32_t height = 0;
  std::string format;  // the agent always sends "jpeg"; readers accept any text
  std::string data_base64;
  Envelope envelope;

  static constexpr std::string_view wire_name = "RemoteDesktopFrame";
  static constexpr std::string_view wire_tag = "remote_desktop_frame";
  static constexpr auto wire_fields() {
    using K = RemoteDesktopFrame;
    // format is text where the video chunk has a codec enum, so an unknown format still gets
    // through reading and is left to the consumer to refuse.
    return std::tuple{field("device_id", &K::device_id), field("session_id", &K::session_id),
                      field("width", &K::width),         field("height", &K::height),
                      field("format", &K::format),       field("data_base64", &K::data_base64),
                      envelope_field<K>()};
  }
  bool operator==(const RemoteDesktopFrame&) const = default;
};

struct RemoteDesktopVideoChunk {
  std::string device_id;
  std::string session_id;
  uint32_t width = 0;
  uint32_t height = 0;
  // A starting value for a fresh struct; wire_fields() requires the codec, so a reader never falls
  // back to it.
  VideoCodec codec = VideoCodec::H264Software;
  // A keyframe decodes without earlier packets, so a viewer that joins late or has lost data has
  // to wait for one.
  bool is_keyframe = false;
  std::string data_base64;
  Envelope envelope;

  static constexpr std::string_view wire_name = "RemoteDesktopVideoChunk";
  static constexpr std::string_view wire_tag = "remote_desktop_video_chunk";
  static constexpr auto wire_fields() {
    using K = RemoteDesktopVideoChunk;
    return std::tuple{field("device_id", &K::device_id),     field("session_id", &K::session_id),
                      field("width", &K::width),             field("height", &K::height),
                      field("codec", &K::codec),             field("is_keyframe", &K::is_keyframe),
                      field("data_base64", &K::data_base64), envelope_field<K>()};
  }
  bool operator==(const RemoteDesktopVideoChunk&) const = default;
};

struct RemoteDesktopLogsResponse {
  std::string device_id;
  std::string request_id;
  std::vector<std::string> lines;
  Envelope envelope;

  static constexpr std::string_view wire_name = "RemoteDesktopLogsResponse";
  static constexpr std::string_view wire_tag = "remote_desktop_logs_response";
  static constexpr auto wire_fields() {
    using K = RemoteDesktopLogsResponse;
    // Matched by request_id, not by a session. lines is required even when there is nothing to
    // send, and is then an empty list.
    return std::tuple{field("device_id", &K::device_id), field("request_id", &K::request_id),
                      field("lines", &K::lines), envelope_field<K>()};
  }
  bool operator==(const RemoteDesktopLogsResponse&) const = default;
};

struct RemoteClipboard {
  std::string device_id;
  std::string session_id;
  std::string text;  // the user's clipboard: never shown in logs
  Envelope envelope;

  static constexpr std::string_view wire_name = "RemoteClipboard";
  static constexpr std::string_view wire_tag = "remote_clipboard";
  static constexpr auto wire_fields() {
    using K = RemoteClipboard;
    // Redaction hides the text in logs, not on the wire: the peer receives it whole, and equality
    // still compares it.
    return std::tuple{field("device_id", &K::device_id), field("session_id", &K::session_id),
                      field("text", &K::text).redacted(), envelope_field<K>()};
  }
  bool operator==(const RemoteClipboard&) const = default;
};

}  // namespace jorv::agent_msg
