// Turning the operator's STUN and TURN URLs into webrtcbin's URIs.

#include "agent/media/webrtc/gst_ice_servers.h"

#include <cctype>
#include <charconv>

namespace jorv::media {
namespace {

struct ServerAddress {
  std::string host_port;  // "host:port" or "[v6]:port"
  std::string query;      // "" or "?transport=udp"
};

bool is_host_char(unsigned char c) { return std::isalnum(c) || c == '.' || c == '-'; }
bool is_v6_char(unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; }

bool all_chars(std::string_view text, bool (*ok)(unsigned char)) {
  for (char c : text) {
    if (!ok(static_cast<unsigned char>(c))) return false;
  }
  return !text.empty();
}

// host[:port][?transport=udp|tcp] after the scheme; `with_query` only for TURN.
std::optional<ServerAddress> read_address(std::string_view rest, uint16_t default_port, bool with_query) {
  ServerAddress address;
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    const std::string_view query = rest.substr(q + 1);
    if (!with_query || (query != "transport=udp" && query != "transport=tcp")) return std::nullopt;
    address.query = "?" + std::string(query);
    rest = rest.substr(0, q);
  }
  std::string_view host = rest, port_text;
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos || !all_chars(rest.substr(1, close - 1), is_v6_char)) return std::nullopt;
    host = rest.substr(0, close + 1);
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_text = after.substr(1);
      if (port_text.empty()) return std::nullopt;
    }
  } else {
    if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
      host = rest.substr(0, colon);
      port_text = rest.substr(colon + 1);
      if (port_text.empty()) return std::nullopt;
    }
    if (!all_chars(host, is_host_char)) return std::nullopt;
  }
  unsigned port = default_port;
  if (!port_text.empty()) {
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535) {
      return std::nullopt;
    }
  }
  address.host_port = fmt::format("{}:{}", host, port);
  return address;
}

}  // namespace

std::string percent_escape(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      escaped += c;
    } else {
      escaped += fmt::format("%{:02X}", byte);
    }
  }
  return escaped;
}

Result<GstIceServers> gst_ice_servers(std::span<const webrtc::IceServerConfig> servers) {
  GstIceServers out;
  for (const webrtc::IceServerConfig& server : servers) {
    for (const std::string& url : server.urls) {
      const bool turns = url.starts_with("turns:");
      if (url.starts_with("stun:")) {
        auto address = read_address(std::string_view(url).substr(5), 3478, false);
        if (!address) return fail("malformed STUN server URL {:?}", url);
        if (!out.stun_server) out.stun_server = "stun://" + address->host_port;
      } else if (turns || url.starts_with("turn:")) {
        auto address = read_address(std::string_view(url).substr(turns ? 6 : 5), turns ? 5349 : 3478, true);
        if (!address) return fail("malformed TURN server URL {:?}", url);
        if (server.username.empty() || server.credential.empty()) {
          return fail("TURN server {:?} needs a username and a credential", url);
        }
        out.turn_servers.push_back(fmt::format("{}://{}:{}@{}{}", turns ? "turns" : "turn", percent_escape(server.username),
                                               percent_escape(server.credential), address->host_port, address->query));
      } else {
        return fail("unsupported ICE server URL {:?}", url);
      }
    }
  }
  return out;
}

}  // namespace jorv::media
