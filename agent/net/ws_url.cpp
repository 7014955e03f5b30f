// The server's WebSocket address: built from the server URL and taken apart for the connection.

#include "agent/net/ws_url.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <boost/asio/ip/address.hpp>

namespace jorv {

// Turns the configured server URL into the agent's WebSocket address and splits such an address
// into host, port and target. build_ws_url only rewrites text; a wrong scheme or a bad port comes
// to light in parse_ws_url. That function stores the host in lower case and without brackets, the
// form is_loopback_host expects, and host_header puts the brackets back.
std::string build_ws_url(std::string_view server_url) {
  while (!server_url.empty() && server_url.back() == '/') server_url.remove_suffix(1);
  std::string out;
  if (server_url.starts_with("https://")) {
    out = "wss://";
    out += server_url.substr(8);
  } else if (server_url.starts_with("http://")) {
    out = "ws://";
    out += server_url.substr(7);
  } else {
    out = server_url;
  }
  out += kAgentConnectPath;
  return out;
}

std::string WsUrl::host_header() const {
  // An unbracketed host is cut at its first colon when parsed, so a colon here means IPv6: "::1"
  // with secure port 8443 gives "[::1]:8443".
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != (secure ? 443 : 80)) out += ":" + std::to_string(port);
  return out;
}

Result<WsUrl> parse_ws_url(std::string_view url) {
  WsUrl out;
  std::string_view rest;
  if (url.starts_with("wss://")) {
    out.secure = true;
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else {
    return fail("unsupported WebSocket URL scheme in {}", url);
  }
  if (rest.find('#') != std::string_view::npos) return fail("fragment not allowed in {}", url);
  // A query may follow the host directly, so "?" ends the authority as "/" does. With neither, the
  // authority is all of `rest`.
  auto path_at = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, path_at);
  std::string_view target = path_at == std::string_view::npos ? std::string_view() : rest.substr(path_at);
  if (authority.find('@') != std::string_view::npos) return fail("user information not allowed in {}", url);

  std::string_view port_text;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("missing host in {}", url);
    // For "[::1]:8443" the bracket closes at index 4, so the host is the three characters "::1"
    // and `after` is ":8443".
    out.host = std::string(authority.substr(1, close - 1));
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("invalid port in {}", url);
      port_text = after.substr(1);
      if (port_text.empty()) return fail("invalid port in {}", url);
    }
  } else {
    auto colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      // A bare colon is an error, so an empty `port_text` further down can only mean that no port
      // was given.
      if (port_text.empty()) return fail("invalid port in {}", url);
    }
  }
  if (out.host.empty()) return fail("missing host in {}", url);
  std::transform(out.host.begin(), out.host.end(), out.host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  out.port = out.secure ? 443 : 80;
  if (!port_text.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // Checking `end` refuses trailing text such as "80x"; `ec` catches signs, non-digits and
    // numbers too large for `value`.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value == 0 || value > 65535)
      return fail("invalid port in {}", url);
    out.port = static_cast<uint16_t>(value);
  }
  // The request line needs a leading slash: "?a=1" becomes "/?a=1".
  out.target = target.empty() ? "/" : (target.front() == '?' ? "/" + std::string(target) : std::string(target));
  return out;
}

bool is_loopback_host(std::string_view host) {
  // The comparison is case-sensitive. The leading dot keeps "notlocalhost" from matching.
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(host), ec);
  // Other names fail to parse as an address and count as not loopback; no lookup is made.
  return !ec && addr.is_loopback();
}

}  // namespace jorv
