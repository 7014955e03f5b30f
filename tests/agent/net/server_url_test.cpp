#include "agent/net/server_url.h"

#include <gtest/gtest.h>

namespace jorv {
namespace {

TEST(ServerUrl, BuildWsUrlTable) {
  struct Case {
    std::string server, expected;
  } cases[] = {
      {"https://rmm.example.com", "wss://rmm.example.com/api/agents/connect"},
      {"https://rmm.example.com//", "wss://rmm.example.com/api/agents/connect"},
      {"http://127.0.0.1:8080/", "ws://127.0.0.1:8080/api/agents/connect"},
      {"https://rmm.example.com/base/", "wss://rmm.example.com/base/api/agents/connect"},
      {"wss://already.example.com", "wss://already.example.com/api/agents/connect"},
      // Schemes are case-insensitive; the rest of the address keeps its case.
      {"HTTPS://upper.example.com/Base", "wss://upper.example.com/Base/api/agents/connect"},
      {"Http://127.0.0.1:8080", "ws://127.0.0.1:8080/api/agents/connect"},
      {"", "/api/agents/connect"},
      {"///", "/api/agents/connect"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_ws_url(c.server), c.expected) << c.server;
}

TEST(ServerUrl, NormalizeLowersOnlyTheScheme) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"HTTPS://Rmm.Example.com/Path", "https://Rmm.Example.com/Path"},
      {"hTtP://localhost:8080", "http://localhost:8080"},
      {"https://already.example", "https://already.example"},
      {"RMM.EXAMPLE.COM:8443", "RMM.EXAMPLE.COM:8443"},  // no scheme: unchanged
      {"1HTTP://x", "1HTTP://x"},                        // not a scheme
      {"://x", "://x"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_server_url(c.in), c.out) << c.in;
}

TEST(ServerUrl, ParseTable) {
  auto url_of = [](std::string_view text) {
    auto u = parse_url(text);
    EXPECT_TRUE(u.has_value()) << text;
    return u ? *u : Url{};
  };
  EXPECT_EQ(url_of("wss://rmm.example.com/api/agents/connect"),
            (Url{UrlScheme::Wss, "rmm.example.com", 443, "/api/agents/connect"}));
  EXPECT_EQ(url_of("ws://127.0.0.1:8080"), (Url{UrlScheme::Ws, "127.0.0.1", 8080, "/"}));
  EXPECT_EQ(url_of("ws://[::1]:9/x?y=1"), (Url{UrlScheme::Ws, "::1", 9, "/x?y=1"}));
  EXPECT_EQ(url_of("HTTPS://RMM.Example.com?q"), (Url{UrlScheme::Https, "rmm.example.com", 443, "/?q"}));
  EXPECT_EQ(url_of("http://localhost/a/b"), (Url{UrlScheme::Http, "localhost", 80, "/a/b"}));
  EXPECT_EQ(url_of("wss://Host.Example:443/p").host_header(), "host.example");
  EXPECT_EQ(url_of("ws://[::1]:9/").host_header(), "[::1]:9");
  EXPECT_EQ(url_of("https://h:8443/").host_header(), "h:8443");

  for (std::string bad : {"/api/agents/connect", "rmm.example.com:443/x", "ftp://host/", "wss:///path", "wss://host:0/",
                          "wss://host:70000/", "wss://host:/", "wss://host:12ab/", "wss://user:pw@host/",
                          "wss://host/#frag", "https://[::1/", "https://[::1]x/"}) {
    EXPECT_FALSE(parse_url(bad).has_value()) << bad;
  }
  EXPECT_EQ(parse_ws_url("https://h/").error().full(), "unsupported WebSocket URL scheme in https://h/");
  EXPECT_EQ(parse_http_url("WSS://h/").error().full(), "unsupported HTTP URL scheme in WSS://h/");
  EXPECT_TRUE(parse_ws_url("WSS://h/").has_value());
}

// A URL's path and host become the request line and the Host header: a line break there would
// let whoever wrote the URL add headers of their own, and a space would split the request line.
TEST(ServerUrl, ControlCharactersAndSpacesAreRefusedAndQuoted) {
  struct Case {
    std::string url;
    std::string quoted;  // as the error names it
  } cases[] = {
      {"https://h.example/a\r\nX-Injected: 1", "https://h.example/a\\x0d\\x0aX-Injected: 1"},
      {"https://h.example/a\nHost: evil.example", "https://h.example/a\\x0aHost: evil.example"},
      {"https://h.example/a HTTP/1.1", "https://h.example/a HTTP/1.1"},
      {"https://h.example\r\nX: 1/", "https://h.example\\x0d\\x0aX: 1/"},
      {"https://h.example/?q=\t1", "https://h.example/?q=\\x091"},
      {std::string("https://h.example/a\0b", 21), "https://h.example/a\\x00b"},
      {"https://h.example/\x7f", "https://h.example/\\x7f"},
      {"ws://127.0.0.1:8080/\x1b[2J", "ws://127.0.0.1:8080/\\x1b[2J"},
      {" https://h.example/", " https://h.example/"},
      {"h.example\r\n", "h.example\\x0d\\x0a"},  // no scheme: still named by this rule first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    const std::string expected = "control characters or spaces not allowed in " + c.quoted;
    auto parsed = parse_url(c.url);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().full(), expected);
    auto verdict = require_protected_transport(c.url);
    ASSERT_FALSE(verdict.has_value());
    EXPECT_EQ(verdict.error().full(), expected);
  }
  // Escaped forms are only text: percent-encoded bytes and non-ASCII letters pass as they are.
  EXPECT_EQ(parse_url("https://h.example/a%0D%0Ab%20c").value().target, "/a%0D%0Ab%20c");
  EXPECT_EQ(parse_url("https://h.example/caf\xc3\xa9").value().target, "/caf\xc3\xa9");
}

TEST(ServerUrl, LoopbackHosts) {
  for (std::string h : {"localhost", "LOCALHOST", "127.0.0.1", "127.8.9.1", "::1", "agent.localhost", "::ffff:127.0.0.1"})
    EXPECT_TRUE(is_loopback_host(h)) << h;
  for (std::string h : {"10.0.0.1", "example.com", "localhost.example.com", "0.0.0.0", "::", "::ffff:10.0.0.1", ""})
    EXPECT_FALSE(is_loopback_host(h)) << h;
}

// The code and the token go to this address: secure schemes anywhere, plain ones to loopback only,
// and an address without a scheme never (a library would guess plain http for it).
TEST(ServerUrl, ProtectedTransportRule) {
  constexpr std::string_view kUseHttps = "use an https server URL (http is accepted only for loopback hosts)";
  struct Case {
    std::string url;
    std::string error;  // empty: accepted
  } cases[] = {
      {"https://rmm.example.com", ""},
      {"HTTPS://rmm.example.com/", ""},
      {"wss://rmm.example.com", ""},
      {"http://127.0.0.1:8080", ""},
      {"http://localhost:8080/", ""},
      {"ws://[::1]:9", ""},
      {"HTTP://LOCALHOST:1", ""},
      {"http://rmm.example.invalid/",
       "refusing plain http to rmm.example.invalid: the enrollment code and device token must not travel in the clear; " +
           std::string(kUseHttps)},
      {"ws://10.0.0.5:80",
       "refusing plain ws to 10.0.0.5: the enrollment code and device token must not travel in the clear; " +
           std::string(kUseHttps)},
      {"10.0.0.5:8443", "refusing server address 10.0.0.5:8443: it names no scheme; " + std::string(kUseHttps)},
      {"127.0.0.1:8080", "refusing server address 127.0.0.1:8080: it names no scheme; " + std::string(kUseHttps)},
      {"localhost", "refusing server address localhost: it names no scheme; " + std::string(kUseHttps)},
      {"", "refusing server address : it names no scheme; " + std::string(kUseHttps)},
      {"ftp://127.0.0.1/", "refusing server address ftp://127.0.0.1/: unsupported scheme ftp; " + std::string(kUseHttps)},
      {"https://", "missing host in https://"},
      {"https://user:secret@rmm.example.com", "user information not allowed in https://user:secret@rmm.example.com"},
  };
  for (const auto& c : cases) {
    auto verdict = require_protected_transport(c.url);
    if (c.error.empty()) {
      EXPECT_TRUE(verdict.has_value()) << c.url << ": " << verdict.error().full();
    } else {
      ASSERT_FALSE(verdict.has_value()) << c.url;
      EXPECT_EQ(verdict.error().full(), c.error);
    }
  }
}

}  // namespace
}  // namespace jorv
