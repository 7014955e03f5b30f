#include "agent/net/ws_client.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "tests/agent/support/run_io.h"
#include "tests/agent/support/ws_test_server.h"

namespace jorv {
namespace {

namespace asio = boost::asio;
using jorv::testing::make_self_signed_cert;
using jorv::testing::run_io;
using jorv::testing::WsTestServer;

Url url_of(const std::string& text) {
  auto u = parse_ws_url(text);
  EXPECT_TRUE(u.has_value()) << text;
  return *u;
}

// Connects, returning the error text or "" on success.
std::string connect_error(const std::string& url, WsOptions options) {
  asio::io_context io;
  return run_io(io, [&]() -> asio::awaitable<std::string> {
    auto c = co_await ws_connect(url_of(url), options);
    co_return c ? std::string() : c.error().full();
  }());
}

TEST(WsClient, PlainWsIsRefusedForHostsThatAreNotLoopback) {
  auto error = connect_error("ws://192.0.2.10:80/api/agents/connect", {});
  EXPECT_NE(error.find("plain ws:// is allowed only to a loopback host"), std::string::npos) << error;
}

// Talks to a loopback server over plain ws and over TLS: the text frames both ways (one larger than
// the buffer the client masks through), the handshake request without extra headers, the close
// frame, then the end of the stream.
TEST(WsClient, ExchangesTextFramesAndReportsTheCloseFrameThenTheEnd) {
  auto cert = make_self_signed_cert({"localhost"}, {"127.0.0.1"});
  std::string large(300 * 1024 + 7, ' ');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    WsTestServer server({.tls = tls, .cert = cert});
    WsOptions options;
    options.extra_anchors_pem = {cert.cert_pem};
    asio::io_context io;
    auto frames = run_io(io, [&]() -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> seen;
      auto conn = co_await ws_connect(url_of(server.base_url("localhost") + "/api/agents/connect"), options);
      if (!conn) {
        ADD_FAILURE() << conn.error().full();
        co_return seen;
      }
      auto w = co_await (*conn)->write_text("{\"type\":\"hello\"}");
      EXPECT_TRUE(w.has_value());
      auto w_large = co_await (*conn)->write_text(large);
      EXPECT_TRUE(w_large.has_value());
      // The client may see the upgrade answered before the server has registered the connection.
      server.wait_for_handshakes(1);
      // Both arrive before the server closes: a closing server drains what comes after unread.
      server.wait_for_messages(2);
      server.send_text("{\"type\":\"welcome\"}");
      server.send_close("bye");
      for (;;) {
        auto f = co_await (*conn)->read();
        if (!f) {
          seen.push_back("error: " + f.error().full());
          break;
        }
        if (!*f) {
          seen.push_back("end");
          break;
        }
        seen.push_back(((*f)->kind == WsFrameKind::Close ? "close:" : "text:") + (*f)->data);
      }
      co_return seen;
    }());
    EXPECT_EQ(frames, (std::vector<std::string>{"text:{\"type\":\"welcome\"}", "close:bye", "end"}));
    EXPECT_EQ(server.wait_for_messages(2), (std::vector<std::string>{"{\"type\":\"hello\"}", large}));
    auto head = server.last_request_head();
    EXPECT_NE(head.find("GET /api/agents/connect HTTP/1.1"), std::string::npos) << head;
    EXPECT_EQ(head.find("User-Agent"), std::string::npos) << head;
    EXPECT_EQ(head.find("Authorization"), std::string::npos) << head;
  }
}

TEST(WsClient, DroppedConnectionIsAReadErrorNotAnEnd) {
  WsTestServer server({});
  asio::io_context io;
  auto outcome = run_io(io, [&]() -> asio::awaitable<std::string> {
    auto conn = co_await ws_connect(url_of(server.base_url() + "/x"), {});
    if (!conn) co_return "connect failed: " + conn.error().full();
    server.wait_for_handshakes(1);
    server.drop();
    auto f = co_await (*conn)->read();
    co_return f ? std::string("no error") : std::string("error");
  }());
  EXPECT_EQ(outcome, "error");
}

TEST(WsClient, TlsRefusesUntrustedChainsAndWrongHostNames) {
  auto cert = make_self_signed_cert({"localhost"}, {"127.0.0.1"});
  auto other = make_self_signed_cert({"other.example"}, {});
  struct Case {
    const char* name;
    const testing::TestCert& server_cert;
    std::vector<std::string> anchors;
    bool builtin;
    bool ok;
  } cases[] = {
      {"trusted anchor, matching name", cert, {cert.cert_pem}, true, true},
      {"only the built-in roots", cert, {}, true, false},
      {"no roots at all", cert, {}, false, false},
      {"trusted anchor, other host name", other, {other.cert_pem}, true, false},
  };
  for (const auto& c : cases) {
    WsTestServer server({.tls = true, .cert = c.server_cert});
    WsOptions options;
    options.builtin_roots = c.builtin;
    options.extra_anchors_pem = c.anchors;
    auto error = connect_error(server.base_url("localhost") + "/", options);
    EXPECT_EQ(error.empty(), c.ok) << c.name << ": " << error;
    if (!c.ok) {
      EXPECT_NE(error.find("TLS handshake with localhost"), std::string::npos) << c.name << ": " << error;
    }
  }
}

TEST(WsClient, ServerThatNeverAnswersTimesOut) {
  // A raw listener that accepts and never speaks.
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket held(io);
  silent.async_accept(held, [](boost::system::error_code) {});
  WsOptions options;
  options.connect_timeout = std::chrono::milliseconds(300);
  auto port = silent.local_endpoint().port();
  auto error = run_io(io, [&]() -> asio::awaitable<std::string> {
    auto c = co_await ws_connect(url_of("ws://127.0.0.1:" + std::to_string(port) + "/"), options);
    co_return c ? std::string() : c.error().full();
  }());
  EXPECT_NE(error.find("WebSocket handshake"), std::string::npos) << error;
}

}  // namespace
}  // namespace jorv
