#include "agent/net/http_client.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/agent/support/http_test_server.h"
#include "tests/agent/support/run_io.h"
#include "tests/agent/support/temp_dir.h"

namespace jorv {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ConnectProxy;
using testing::HttpTestServer;
using testing::make_self_signed_cert;
using testing::run_io;

using Reply = HttpTestServer::Reply;

const testing::TestCert& loopback_cert() {
  static const auto cert = make_self_signed_cert({"localhost"}, {"127.0.0.1"});
  return cert;
}

HttpOptions trusting(const testing::TestCert& cert) {
  HttpOptions options;
  options.extra_anchors_pem = {cert.cert_pem};
  return options;
}

struct Got {
  HttpResult<uint64_t> result;
  std::string body;
};

Got get(const std::string& url, uint64_t cap, HttpOptions options, HttpSink sink = {}) {
  asio::io_context io;
  std::string body;
  if (!sink)
    sink = [&body](std::span<const char> p) -> Result<Unit> {
      body.append(p.data(), p.size());
      return Unit{};
    };
  auto result = run_io(io, http_get(url, sink, cap, std::move(options)));
  return {std::move(result), body};
}

std::string chunked(const std::vector<std::string>& pieces) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const auto& p : pieces) out += fmt::format("{:x}\r\n{}\r\n", p.size(), p);
  return out + "0\r\n\r\n";
}

// Bodies arrive whole, in order, whatever framing the server picks, over plain http and TLS.
TEST(HttpClient, GetStreamsEveryFramingIntoTheSink) {
  const std::string big(300 * 1024, 'x');
  struct Case {
    const char* name;
    std::string reply;
    std::string body;
  } cases[] = {
      {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello"},
      {"chunked", chunked({"he", "llo ", std::string(40000, 'c')}), "hello " + std::string(40000, 'c')},
      {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big, big},
      {"after 100 continue", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", ""},
  };
  for (const bool tls : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (tls ? " over TLS" : ""));
      HttpTestServer server({.tls = tls, .cert = loopback_cert(), .handler = [&](auto&) { return Reply{c.reply}; }});
      auto got = get(server.base_url("localhost") + "/dl/agent?build=7", 1 << 20, trusting(loopback_cert()));
      ASSERT_TRUE(got.result.has_value()) << got.result.error().error.full();
      EXPECT_EQ(*got.result, c.body.size());
      EXPECT_EQ(got.body, c.body);
      const auto requests = server.requests();
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_THAT(requests[0], StartsWith("GET /dl/agent?build=7 HTTP/1.1\r\n"));
      EXPECT_THAT(requests[0], HasSubstr("\r\nHost: localhost:" + std::to_string(server.port()) + "\r\n"));
    }
  }
}

TEST(HttpClient, PostSendsTheJsonAndReturnsTheReply) {
  HttpTestServer server({.tls = true, .cert = loopback_cert(), .handler = [](auto&) {
                           return Reply{"HTTP/1.1 201 Created\r\nContent-Length: 11\r\n\r\n{\"ok\":true}"};
                         }});
  asio::io_context io;
  const SecretString json(R"({"code":"C-1"})");
  auto reply = run_io(io, http_post_json(server.base_url() + "/api/x", json, 1024, trusting(loopback_cert())));
  ASSERT_TRUE(reply.has_value()) << reply.error().error.full();
  EXPECT_EQ(reply->status, 201u);
  EXPECT_EQ(reply->reason, "Created");
  EXPECT_EQ(reply->body.expose(), R"({"ok":true})");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0], StartsWith("POST /api/x HTTP/1.1\r\n"));
  for (const char* header : {"\r\nContent-Type: application/json\r\n", "\r\nAccept: */*\r\n", "\r\nContent-Length: 14\r\n"})
    EXPECT_THAT(requests[0], HasSubstr(header));
  EXPECT_THAT(requests[0], ::testing::EndsWith("\r\n\r\n{\"code\":\"C-1\"}"));
}

// A URL that would add to the request (a header of its author's choosing, a second request line)
// is refused before anything is sent, for downloads and posts alike, and the error names it.
TEST(HttpClient, UrlsWithControlCharactersOrSpacesSendNothing) {
  HttpTestServer server({.handler = [](auto&) { return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}; }});
  const std::string base = server.base_url();
  struct Case {
    std::string url;
    std::string named;  // how the error names it
  } cases[] = {
      {base + "/agent\r\nX-Injected: 1", base + "/agent\\x0d\\x0aX-Injected: 1"},
      {base + "/agent HTTP/1.1\r\nHost: evil.example\r\n\r\nGET /other", base + "/agent HTTP/1.1\\x0d\\x0aHost: evil.example\\x0d\\x0a\\x0d\\x0aGET /other"},
      {base + "/agent\nX: 1", base + "/agent\\x0aX: 1"},
      {base + "/a b", base + "/a b"},
      {base + "/pkg?v=1\t2", base + "/pkg?v=1\\x092"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    const std::string expected = "control characters or spaces not allowed in " + c.named;
    auto got = get(c.url, 1024, {});
    ASSERT_FALSE(got.result.has_value());
    EXPECT_EQ(got.result.error().stage, HttpStage::Send);
    EXPECT_THAT(got.result.error().error.full(), HasSubstr(expected));

    asio::io_context io;
    const SecretString json(R"({"code":"C-1"})");
    auto posted = run_io(io, http_post_json(c.url, json, 1024, {}));
    ASSERT_FALSE(posted.has_value());
    EXPECT_EQ(posted.error().stage, HttpStage::Send);
    EXPECT_THAT(posted.error().error.full(), HasSubstr(expected));
  }
  EXPECT_TRUE(server.requests().empty());
  // The same server takes a clean URL, so nothing else kept the requests away.
  ASSERT_TRUE(get(base + "/agent", 1024, {}).result.has_value());
  EXPECT_EQ(server.requests().size(), 1u);
}

// The three failures later callers report differently: the request could not be sent (or no head
// came), the status was not a success, the body could not be read.
TEST(HttpClient, FailuresAreToldApartByStage) {
  const std::string huge(200 * 1024, 'e');
  struct Case {
    const char* name;
    Reply reply;
    HttpStage stage;
    std::string error;  // a part of the error text
    unsigned status = 0;
    std::string body = {};
  } cases[] = {
      {"not found", {"HTTP/1.1 404 Not Found\r\nContent-Length: 14\r\n\r\n<html>x</html>"}, HttpStage::Status,
       "404 Not Found", 404, "<html>x</html>"},
      {"redirect not followed", {"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: 0\r\n\r\n"},
       HttpStage::Status, "302 Found", 302, ""},
      {"error body bounded", {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 204800\r\n\r\n" + huge},
       HttpStage::Status, "500 Internal Server Error", 500, std::string(16 * 1024, 'e')},
      {"error body cut short", {"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 100\r\n\r\npartial"},
       HttpStage::Status, "503 Service Unavailable", 503, ""},
      {"announced length over the cap", {"HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'a')},
       HttpStage::Body, "the body of 5000 bytes is larger than the limit of 4096 bytes", 200},
      {"chunked past the cap", {chunked({std::string(3000, 'a'), std::string(3000, 'b')})}, HttpStage::Body,
       "the body is larger than the limit of 4096 bytes", 200},
      {"body cut short", {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"}, HttpStage::Body, "reading the body",
       200},
      {"no answer", {"", true}, HttpStage::Send, "reading the response head: the request took longer than its limit of 3000 ms"},
      {"head then silence", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true}, HttpStage::Body,
       "reading the body: the request took longer than its limit of 3000 ms", 200},
      {"not HTTP", {"SSH-2.0-OpenSSH_9.2\r\n\r\n"}, HttpStage::Send, "reading the response head"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server({.tls = true, .cert = loopback_cert(), .handler = [&](auto&) { return c.reply; }});
    // Only a silent server waits out the limit; the others answer well within it, however busy
    // the machine.
    HttpOptions options = trusting(loopback_cert());
    options.timeout = c.reply.hold ? 3s : 30s;
    const auto started = std::chrono::steady_clock::now();
    auto got = get(server.base_url() + "/f", 4096, options);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 25s);
    ASSERT_FALSE(got.result.has_value());
    const HttpError& e = got.result.error();
    EXPECT_EQ(e.stage, c.stage);
    EXPECT_THAT(e.error.full(), HasSubstr(c.error));
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.body, c.body);
    EXPECT_EQ(server.requests().size(), 1u);  // no retry, no redirect followed
  }
}

TEST(HttpClient, SendFailuresNameTheirStep) {
  auto other = make_self_signed_cert({"other.example"}, {});
  HttpTestServer trusted_elsewhere({.tls = true, .cert = other, .handler = [](auto&) { return Reply{}; }});
  HttpTestServer plain({.handler = [](auto&) { return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}; }});
  uint16_t closed_port = 0;
  {
    HttpTestServer gone({.handler = [](auto&) { return Reply{}; }});
    closed_port = gone.port();
  }
  struct Case {
    const char* name;
    std::string url;
    HttpOptions options;
    std::string error;
  } cases[] = {
      {"untrusted certificate", trusted_elsewhere.base_url("localhost") + "/", trusting(loopback_cert()),
       "TLS handshake with localhost: "},
      {"certificate for another name", trusted_elsewhere.base_url("localhost") + "/", trusting(other),
       "TLS handshake with localhost: "},
      {"refused connection", "http://127.0.0.1:" + std::to_string(closed_port) + "/", {},
       "TCP connect to 127.0.0.1:" + std::to_string(closed_port) + ": Connection refused"},
      {"plain http off loopback", "http://192.0.2.10/", {},
       "plain http:// is allowed only to a loopback host; use https:// for 192.0.2.10"},
      {"no scheme", "127.0.0.1:" + std::to_string(plain.port()) + "/", {}, "unsupported URL scheme in 127.0.0.1:"},
      {"WebSocket scheme", "ws://127.0.0.1:" + std::to_string(plain.port()) + "/", {}, "unsupported HTTP URL scheme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = get(c.url, 1024, c.options);
    ASSERT_FALSE(got.result.has_value());
    EXPECT_EQ(got.result.error().stage, HttpStage::Send);
    EXPECT_THAT(got.result.error().error.full(), HasSubstr(c.error));
  }
  EXPECT_TRUE(plain.requests().empty());
  EXPECT_TRUE(trusted_elsewhere.requests().empty());
  // The refused certificate's reason is named.
  auto untrusted = get(trusted_elsewhere.base_url("localhost") + "/", 1024, trusting(loopback_cert()));
  EXPECT_THAT(untrusted.result.error().error.full(), HasSubstr("certificate verify failed"));
}

TEST(HttpClient, SinkRefusalStopsTheTransferAndFileSinkWritesTheBody) {
  const std::string body = std::string(70000, 'z') + "end";
  HttpTestServer server({.handler = [&](auto&) {
    return Reply{fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body)};
  }});
  int calls = 0;
  auto refused = get(server.base_url() + "/", 1 << 20, {}, [&calls](std::span<const char>) -> Result<Unit> {
    ++calls;
    return fail("disk full");
  });
  ASSERT_FALSE(refused.result.has_value());
  EXPECT_EQ(refused.result.error().stage, HttpStage::Body);
  EXPECT_EQ(refused.result.error().error.full(), "disk full");
  EXPECT_EQ(calls, 1);

  testing::TempDir dir;
  const std::string path = dir.file("download");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto written = get(server.base_url() + "/", 1 << 20, {}, fd_sink(fd));
  ::close(fd);
  ASSERT_TRUE(written.result.has_value()) << written.result.error().error.full();
  std::string on_disk(body.size() + 1, '\0');
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  on_disk.resize(static_cast<std::size_t>(::read(in, on_disk.data(), on_disk.size())));
  ::close(in);
  EXPECT_EQ(on_disk, body);
}

// An https request to a host that is not loopback goes through the environment's proxy by a
// CONNECT tunnel (the proxy here sends it to the loopback server whatever the name); the
// certificate is still checked against the name asked for.
TEST(HttpClient, HttpsGoesThroughTheEnvironmentsProxy) {
  const auto cert = make_self_signed_cert({"rmm.example.test"}, {});
  HttpTestServer server({.tls = true, .cert = cert, .handler = [](auto&) {
                           return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"};
                         }});
  ConnectProxy proxy(server.port());
  struct Env {
    Env(const std::string& proxy_url) {
      ::setenv("https_proxy", proxy_url.c_str(), 1);
      ::unsetenv("no_proxy");
      ::unsetenv("NO_PROXY");
    }
    ~Env() { ::unsetenv("https_proxy"); }
  } env("http://agent:p%40ss@127.0.0.1:" + std::to_string(proxy.port()));

  auto got = get("https://rmm.example.test:8443/x", 1024, trusting(cert));
  ASSERT_TRUE(got.result.has_value()) << got.result.error().error.full();
  EXPECT_EQ(got.body, "ok");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_THAT(proxy.requests()[0], StartsWith("CONNECT rmm.example.test:8443 HTTP/1.1\r\n"));
  // agent:p@ss
  EXPECT_THAT(proxy.requests()[0], HasSubstr("\r\nProxy-Authorization: Basic YWdlbnQ6cEBzcw==\r\n"));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_THAT(server.requests()[0], HasSubstr("\r\nHost: rmm.example.test:8443\r\n"));

  // Loopback hosts never go through it.
  auto direct = get(server.base_url("127.0.0.1") + "/", 1024, trusting(cert));
  EXPECT_EQ(proxy.requests().size(), 1u);
  ASSERT_FALSE(direct.result.has_value());  // reached directly, where the name does not match
  EXPECT_THAT(direct.result.error().error.full(), HasSubstr("TLS handshake with 127.0.0.1"));

  ::setenv("https_proxy", "socks5://127.0.0.1:1080", 1);
  auto unsupported = get("https://rmm.example.test/", 1024, trusting(cert));
  ASSERT_FALSE(unsupported.result.has_value());
  EXPECT_THAT(unsupported.result.error().error.full(), HasSubstr("unsupported proxy scheme in socks5://127.0.0.1:1080"));
}

}  // namespace
}  // namespace jorv
