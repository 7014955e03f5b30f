// Server addresses as the command line and agent.toml give them: the normaliser, the parser, the
// transport rule and the WebSocket address never crash and agree with one another.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/net/server_url.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string normal = jorv::normalize_server_url(text);
  // Only the scheme's case changes, once.
  check(normal.size() == text.size());
  check(jorv::normalize_server_url(normal) == normal);

  const auto parsed = jorv::parse_url(text);
  const auto parsed_normal = jorv::parse_url(normal);
  check(parsed.has_value() == parsed_normal.has_value());
  if (parsed) {
    check(*parsed == *parsed_normal);
    check(parsed->port != 0 && !parsed->target.empty() && parsed->target.front() == '/');
    check(!parsed->host.empty());
  }

  // Accepted addresses are parsed ones, secure or plain to loopback, and so is their WebSocket
  // address, which names the same host and port.
  const auto verdict = jorv::require_protected_transport(text);
  check(verdict.has_value() == jorv::require_protected_transport(normal).has_value());
  const std::string ws = jorv::build_ws_url(text);
  check(ws.ends_with(jorv::kAgentConnectPath));
  if (verdict) {
    check(parsed && (parsed->secure() || jorv::is_loopback_host(parsed->host)));
    const auto ws_url = jorv::parse_ws_url(ws);
    check(ws_url.has_value());
    check(ws_url->host == parsed->host && ws_url->port == parsed->port && ws_url->secure() == parsed->secure());
  }
  return 0;
}
