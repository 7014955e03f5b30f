#pragma once

// The server's WebSocket address: built from the configured server URL, and taken apart into what
// the WebSocket client connects to. Pure functions, callable from any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "shared/error.h"

namespace jorv {

inline constexpr std::string_view kAgentConnectPath = "/api/agents/connect";

// `server_url` without its trailing slashes, https turned into wss and http into ws (lower-case
// prefixes only; anything else passes unchanged), then the connect path.
std::string build_ws_url(std::string_view server_url);

struct WsUrl {
  bool secure = false;   // wss
  std::string host;      // without brackets for IPv6 literals
  uint16_t port = 0;     // the scheme's default when the URL names none
  std::string target;    // path and query, at least "/"
  bool operator==(const WsUrl&) const = default;

  // The Host header value: the host (bracketed when IPv6) with ":port" unless it is the default.
  std::string host_header() const;
};

// Accepts ws:// and wss:// URLs with a host, an optional port and an optional path and query.
// Fails with "unsupported WebSocket URL scheme in {url}", "missing host in {url}" or
// "invalid port in {url}"; user information and fragments are refused as well.
Result<WsUrl> parse_ws_url(std::string_view url);

// localhost (and names under .localhost), 127.0.0.0/8 and ::1.
bool is_loopback_host(std::string_view host);

}  // namespace jorv
