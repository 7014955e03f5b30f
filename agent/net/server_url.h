#pragma once

// The server's address: the rules a configured server URL must meet before anything is sent to
// it, the WebSocket address built from it, and URLs taken apart into what the WebSocket and HTTP
// clients connect to. Pure functions, callable from any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "shared/error.h"

namespace jorv {

inline constexpr std::string_view kAgentConnectPath = "/api/agents/connect";

// Schemes are case-insensitive: the scheme (the letters before "://") in lower case, the rest
// unchanged. Text without a scheme comes back unchanged.
std::string normalize_server_url(std::string_view url);

// `server_url` normalised and without its trailing slashes, https turned into wss and http into
// ws (anything else passes unchanged), then the connect path.
std::string build_ws_url(std::string_view server_url);

enum class UrlScheme : uint8_t { Http, Https, Ws, Wss };

struct Url {
  UrlScheme scheme = UrlScheme::Https;
  std::string host;      // lower case, without brackets for IPv6 literals
  uint16_t port = 0;     // the scheme's default when the URL names none
  std::string target;    // path and query, at least "/"
  bool operator==(const Url&) const = default;

  bool secure() const { return scheme == UrlScheme::Https || scheme == UrlScheme::Wss; }
  // The Host header value: the host (bracketed when IPv6) with ":port" unless it is the default.
  std::string host_header() const;
};

// http, https, ws and wss URLs (the scheme in any case) with a host, an optional port and an
// optional path and query. Fails with "unsupported URL scheme in {url}", "missing host in {url}",
// "invalid port in {url}"; user information and fragments are refused as well, and so is a URL
// holding a space or a control character ("control characters or spaces not allowed in {url}",
// each control character quoted as \xNN), which would reach the request line and headers.
Result<Url> parse_url(std::string_view url);

// parse_url limited to ws and wss ("unsupported WebSocket URL scheme in {url}").
Result<Url> parse_ws_url(std::string_view url);

// parse_url limited to http and https ("unsupported HTTP URL scheme in {url}").
Result<Url> parse_http_url(std::string_view url);

// The enrolment code and the device token travel to the server address: it must name https or
// wss, or http or ws to a loopback host. A scheme-less address is refused whatever its host (an
// HTTP library would guess plain http), and so is one with a space or a control character (as
// parse_url). The error names the address.
Result<Unit> require_protected_transport(std::string_view server_url);

// localhost (and names under .localhost), 127.0.0.0/8 and ::1, in any case.
bool is_loopback_host(std::string_view host);

}  // namespace jorv
