// The server's address: its transport rules, the WebSocket address and URLs taken apart.

#include "agent/net/server_url.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <optional>

#include <boost/asio/ip/address.hpp>

#include "agent/base/text.h"

namespace jorv {

namespace {

// Takes server and request URLs apart and decides which of them may be used without TLS. parse_url
// does the splitting, and its WebSocket and HTTP variants narrow the accepted schemes afterwards.
// require_protected_transport runs the same parser and then applies the loopback rule to the host
// it yields. Scheme and host are compared in lower case, while the path and query keep their case.
// Apart from the constant scheme table there is no shared state, so the functions can be called in
// any order.
constexpr std::string_view kSchemeEnd = "://";

struct SchemeName {
  UrlScheme scheme;
  std::string_view name;
  uint16_t default_port;
};
constexpr std::array<SchemeName, 4> kSchemes = {{
    {UrlScheme::Http, "http", 80},
    {UrlScheme::Https, "https", 443},
    {UrlScheme::Ws, "ws", 80},
    {UrlScheme::Wss, "wss", 443},
}};

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char above 127 can be.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// The length of the scheme before "://", when the text starts with one (a letter, then letters,
// digits, "+", "-" or "."); "host:443" has none.
std::optional<std::size_t> scheme_length(std::string_view url) {
  const auto end = url.find(kSchemeEnd);
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  if (!std::isalpha(static_cast<unsigned char>(url[0]))) return std::nullopt;
  for (std::size_t i = 1; i < end; ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return end;
}

// Expects a name already in lower case. The pointer refers to the constant table, so it stays
// valid; null means the scheme is not supported.
const SchemeName* find_scheme(std::string_view lowered) {
  for (const auto& s : kSchemes)
    if (s.name == lowered) return &s;
  return nullptr;
}

std::string_view scheme_name(UrlScheme scheme) {
  for (const auto& s : kSchemes)
    if (s.scheme == scheme) return s.name;
  return "";
}

constexpr std::string_view kUseHttps = "use an https server URL (http is accepted only for loopback hosts)";

// Parts of a URL become the request line and the Host header: a line break would end them early
// and let the URL's author add headers of their own.
Result<Unit> refuse_control_characters(std::string_view url) {
  if (std::any_of(url.begin(), url.end(), [](char c) { return c == ' ' || text::is_control(c); }))
    return fail("control characters or spaces not allowed in {}", text::escaped_controls(url));
  return Unit{};
}

}  // namespace

std::string normalize_server_url(std::string_view url) {
  std::string out(url);
  if (const auto n = scheme_length(url)) std::transform(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n), out.begin(), lower);
  return out;
}

std::string build_ws_url(std::string_view server_url) {
  // The prefix tests below are case-sensitive, so the scheme has to be lowered first. Trailing
  // slashes go so that the appended path does not follow a doubled one.
  std::string url = normalize_server_url(server_url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  std::string out;
  if (url.starts_with("https://")) {
    out = "wss://" + url.substr(8);
  } else if (url.starts_with("http://")) {
    out = "ws://" + url.substr(7);
  } else {
    // Any other scheme, ws and wss included, is kept as given; nothing is validated here.
    out = std::move(url);
  }
  out += kAgentConnectPath;
  return out;
}

std::string Url::host_header() const {
  // parse_url stores an IPv6 host without brackets, so they are put back here; otherwise its
  // colons would run into the port. "::1" on port 8443 over https gives "[::1]:8443", while port
  // 443 gives just "[::1]".
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != (secure() ? 443 : 80)) out += ":" + std::to_string(port);
  return out;
}

Result<Url> parse_url(std::string_view url) {
  if (auto plain = refuse_control_characters(url); !plain) return fail(std::move(plain).error());
  const auto scheme_len = scheme_length(url);
  if (!scheme_len) return fail("unsupported URL scheme in {}", url);
  std::string lowered(url.substr(0, *scheme_len));
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), lower);
  const SchemeName* scheme = find_scheme(lowered);
  if (!scheme) return fail("unsupported URL scheme in {}", url);
  Url out;
  out.scheme = scheme->scheme;
  std::string_view rest = url.substr(*scheme_len + kSchemeEnd.size());

  if (rest.find('#') != std::string_view::npos) return fail("fragment not allowed in {}", url);
  // The authority ends at the first slash or question mark, so "h?a=1" has host "h". Without
  // either, path_at is npos and the whole rest is the authority.
  const auto path_at = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, path_at);
  const std::string_view target = path_at == std::string_view::npos ? std::string_view() : rest.substr(path_at);
  if (authority.find('@') != std::string_view::npos) return fail("user information not allowed in {}", url);

  std::string_view port_text;
  bool has_port = false;
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("missing host in {}", url);
    out.host = std::string(authority.substr(1, close - 1));
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("invalid port in {}", url);
      port_text = after.substr(1);
      has_port = true;
    }
  } else {
    // Splitting at the first colon means an IPv6 address needs brackets: a bare "::1" leaves an
    // empty host and is refused.
    const auto colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      has_port = true;
    }
  }
  if (out.host.empty()) return fail("missing host in {}", url);
  std::transform(out.host.begin(), out.host.end(), out.host.begin(), lower);
  out.port = scheme->default_port;
  if (has_port) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // The end check rejects trailing text such as "80x", and the empty check rejects "host:". The
    // value is parsed as unsigned so that 65536 is seen as out of range before the narrowing to 16
    // bits.
    if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || value == 0 ||
        value > 65535)
      return fail("invalid port in {}", url);
    out.port = static_cast<uint16_t>(value);
  }
  // A request target must start with a slash: "?a=1" becomes "/?a=1", and an absent path becomes
  // "/".
  out.target = target.empty() ? "/" : (target.front() == '?' ? "/" + std::string(target) : std::string(target));
  return out;
}

Result<Url> parse_ws_url(std::string_view url) {
  auto parsed = parse_url(url);
  // A parse failure skips this test and is returned with its own message.
  if (parsed && parsed->scheme != UrlScheme::Ws && parsed->scheme != UrlScheme::Wss)
    return fail("unsupported WebSocket URL scheme in {}", url);
  return parsed;
}

Result<Url> parse_http_url(std::string_view url) {
  auto parsed = parse_url(url);
  if (parsed && parsed->scheme != UrlScheme::Http && parsed->scheme != UrlScheme::Https)
    return fail("unsupported HTTP URL scheme in {}", url);
  return parsed;
}

Result<Unit> require_protected_transport(std::string_view server_url) {
  if (auto plain = refuse_control_characters(server_url); !plain) return plain;
  // The scheme is examined before parse_url so that a missing or unsupported one gets a message
  // with the https advice.
  const auto scheme_len = scheme_length(server_url);
  if (!scheme_len) return fail("refusing server address {}: it names no scheme; {}", server_url, kUseHttps);
  std::string lowered(server_url.substr(0, *scheme_len));
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), lower);
  if (!find_scheme(lowered))
    return fail("refusing server address {}: unsupported scheme {}; {}", server_url, lowered, kUseHttps);
  auto url = parse_url(server_url);
  if (!url) return fail(std::move(url).error());
  if (!url->secure() && !is_loopback_host(url->host))
    return fail("refusing plain {} to {}: the enrollment code and device token must not travel in the clear; {}",
                scheme_name(url->scheme), url->host, kUseHttps);
  return Unit{};
}

// Judges the text alone, without a name lookup, and takes IPv6 addresses without brackets, as
// parse_url stores them.
bool is_loopback_host(std::string_view host) {
  std::string lowered(host);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), lower);
  if (lowered == "localhost" || lowered.ends_with(".localhost")) return true;
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(lowered, ec);
  if (ec) return false;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6()).is_loopback();
  return addr.is_loopback();
}

}  // namespace jorv
