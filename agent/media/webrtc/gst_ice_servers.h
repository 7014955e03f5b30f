#pragma once

// The operator's ICE servers in the form webrtcbin takes them: one "stun-server" URI and any
// number of "add-turn-server" URIs with the credentials inside. The URLs are read here rather than
// passed through, so a malformed one fails the peer connection instead of reaching the stack, and
// the credentials are escaped so no character of theirs can change the URI's meaning. The
// returned TURN URIs hold secrets: they are handed to the stack and never logged.
//
// Pure; safe from any thread.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/media/webrtc/webrtc_stack.h"
#include "shared/error.h"

namespace jorv::media {

struct GstIceServers {
  std::optional<std::string> stun_server;  // "stun://host:port", the first stun: URL; webrtcbin takes one
  std::vector<std::string> turn_servers;   // "turn://user:pass@host:port?transport=udp", "turns://…"
};

// "stun:host[:port]" (port 3478 when absent); "turn:" and "turns:" likewise (3478, 5349) with an
// optional "?transport=udp|tcp", the server's username and credential percent-escaped. A TURN
// server needs both. Any other URL fails naming it (and never its credentials).
Result<GstIceServers> gst_ice_servers(std::span<const webrtc::IceServerConfig> servers);

// Every byte but A-Z a-z 0-9 - . _ ~ as %XX.
std::string percent_escape(std::string_view text);

}  // namespace jorv::media
