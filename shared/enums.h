/*
 * Defines small enumerations and, for each, an EnumNames specialization with one table of wire
 * names and one of debug names. Position alone links them: enumerators count up from 0 without
 * gaps, and that number is the index into both tables. A new enumerator must therefore go in at
 * the same place in the enumeration and in both tables, and the array sizes must grow with it.
 */
#pragma once

// The data-less enumerations of remote-desktop sessions and device commands. On the wire each is
// a bare string; in logs each shows by its variant name.

#include <array>
#include <cstdint>
#include <string_view>

#include "shared/wire/codec.h"

namespace jorv {

// Timeout, for example, has the value 5, and entry 5 of the tables below is "timeout" and
// "Timeout".
enum class CloseReason : uint8_t {
  OperatorClosed,
  AgentClosed,
  AgentDisconnected,
  ServerShutdown,
  ProtocolError,
  Timeout,
  CodecNegotiationFailed,
  IceFailed,
};

enum class LinuxCaptureBackend : uint8_t { Auto, DrmKms, PipewirePortal, ScreenshotTool };

enum class VideoCodec : uint8_t { H264Software, H264Hardware, H265Hardware, Vp9, Av1 };

enum class PowerActionKind : uint8_t { Lock, Logoff, Reboot, Shutdown, Sas, RestartService };

// The short form of a codec in log fields ("h264-sw").
constexpr std::string_view video_codec_log_name(VideoCodec c) {
  // A third table for VideoCodec, apart from its EnumNames, that must keep the same order:
  // H265Hardware is 2 and gives "h265-hw".
  constexpr std::array<std::string_view, 5> kNames = {"h264-sw", "h264-hw", "h265-hw", "vp9", "av1"};
  // The index is not range-checked, so the argument must be one of the five enumerators.
  return kNames[static_cast<std::size_t>(c)];
}

}  // namespace jorv

namespace jorv::wire {

template <>
struct EnumNames<CloseReason> {
  // The compiler rejects too many names but not too few: with 7 names in an array of 8, the last
  // would silently be empty.
  static constexpr std::array<std::string_view, 8> wire = {
      "operator_closed", "agent_closed", "agent_disconnected",       "server_shutdown",
      "protocol_error",  "timeout",      "codec_negotiation_failed", "ice_failed"};
  static constexpr std::array<std::string_view, 8> debug = {
      "OperatorClosed", "AgentClosed", "AgentDisconnected",      "ServerShutdown",
      "ProtocolError",  "Timeout",     "CodecNegotiationFailed", "IceFailed"};
};

template <>
struct EnumNames<LinuxCaptureBackend> {
  static constexpr std::array<std::string_view, 4> wire = {"auto", "drm_kms", "pipewire_portal", "screenshot_tool"};
  static constexpr std::array<std::string_view, 4> debug = {"Auto", "DrmKms", "PipewirePortal", "ScreenshotTool"};
};

template <>
struct EnumNames<VideoCodec> {
  static constexpr std::array<std::string_view, 5> wire = {"h264_software", "h264_hardware", "h265_hardware", "vp9",
                                                           "av1"};
  static constexpr std::array<std::string_view, 5> debug = {"H264Software", "H264Hardware", "H265Hardware", "Vp9",
                                                            "Av1"};
};

template <>
struct EnumNames<PowerActionKind> {
  static constexpr std::array<std::string_view, 6> wire = {"lock",     "logoff", "reboot",
                                                           "shutdown", "sas",    "restart_service"};
  static constexpr std::array<std::string_view, 6> debug = {"Lock", "Logoff", "Reboot",
                                                            "Shutdown", "Sas", "RestartService"};
};

}  // namespace jorv::wire
