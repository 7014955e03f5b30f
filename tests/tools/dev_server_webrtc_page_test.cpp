// The WebRTC test page's signalling in the development server: what the page posts becomes the
// service's commands to the agents, what the agents send for the page's session waits for its
// poll, only loopback candidates pass either way, and the page's reports print as one line.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "shared/agent/remote_desktop_reports.h"
#include "shared/server_message.h"
#include "tests/agent/support/dev_server.h"
#include "tests/agent/support/temp_dir.h"
#include "tests/tools/sent_texts.h"
#include "tools/dev_server/feature.h"

namespace jorv::dev_server {
Feature webrtc_page_feature(Agents& agents);

namespace {

using testing::SentTexts;

// The feature with one agent that keeps what it is sent.
struct PageFixture {
  // The feature is made from `agents`, and the connected agent writes into `sent` by reference.
  // Members are destroyed in reverse order, so `f` goes before the two it depends on.
  Agents agents;
  std::vector<std::string> sent;
  Feature f;

  explicit PageFixture(bool with_agent = true) {
    if (with_agent) agents.add(std::make_shared<SentTexts>(sent));
    f = webrtc_page_feature(agents);
  }

  // Calls the handler of the page route directly, without a router or a connection. The optional
  // is dereferenced, so a page handler has to give a response. If no route matches, the test is
  // marked as failed and gets an empty response, so it can run on.
  HttpResponse call(const std::string& method, const std::string& path, std::string body = {}) {
    for (const auto& r : f.page_routes)
      if (r.method == method && r.path == path) return *r.handler(HttpRequest{method, path, "", std::move(body)});
    ADD_FAILURE() << "no page route " << method << " " << path;
    return {};
  }

  // What the recorder of `K` does with `message`; it always lets the line be printed.
  template <class K>
  void record(K message) {
    // A recorder takes the message through an untyped pointer, so its kind must be compared first;
    // one made for another kind would read the wrong type.
    for (const auto& r : f.recorders)
      if (r.kind() == K::wire_tag) EXPECT_EQ(r.record(&message), Recorded::PassOn);
  }

  // Decodes the latest text sent to the agent. If there is none or it cannot be decoded, the test
  // fails and a default message is returned, so the caller does not crash on an empty vector.
  ServerMessage last_sent() {
    EXPECT_FALSE(sent.empty());
    auto decoded = decode_server_message(sent.empty() ? std::string() : sent.back());
    EXPECT_TRUE(decoded);
    return decoded ? *decoded : ServerMessage{};
  }
};

constexpr std::string_view kLoopback = "candidate:1 1 UDP 2122260223 127.0.0.1 50000 typ host";

TEST(DevServerWebrtcPage, ThePageIsServedOnThePageListenerOnly) {
  PageFixture page;
  // The page must not appear among the ordinary routes, which belong to the agents' listener.
  // `call` looks only in page_routes.
  EXPECT_TRUE(page.f.routes.empty());
  const HttpResponse html = page.call("GET", "/webrtc");
  EXPECT_EQ(html.status, 200);
  EXPECT_EQ(html.content_type, "text/html; charset=utf-8");
  // The page's script is not run. Two pieces of its text show that it opens a peer connection and
  // posts to the offer route.
  EXPECT_NE(html.body.find("new RTCPeerConnection"), std::string::npos);
  EXPECT_NE(html.body.find("\"/webrtc/offer\""), std::string::npos);
}

TEST(DevServerWebrtcPage, AnOfferBecomesARemoteDesktopRequestWithoutAnyStunServer) {
  PageFixture page;
  ::testing::internal::CaptureStdout();
  const HttpResponse answer =
      page.call("POST", "/webrtc/offer", R"({"session_id":"p-1","sdp":"v=0\r\n","width":1920,"height":1080,"fps":25})");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "webrtc page p-1: offer sent to 1 agent(s)\n");
  EXPECT_EQ(answer.status, 200) << answer.body;
  const ServerMessage sent = page.last_sent();
  const auto* request = std::get_if<server_msg::RemoteDesktopRequest>(&sent);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->session_id, "p-1");
  EXPECT_EQ(request->sdp, "v=0\r\n");
  // Size and frame rate are taken from the post, while the codec is one the post does not name.
  EXPECT_EQ(request->codec, (NegotiatedCodec{VideoCodec::H264Software, 1920, 1080, 25}));
  // One server without URLs: an empty list would send the agent to its public default.
  ASSERT_EQ(request->ice_servers.size(), 1U);
  EXPECT_TRUE(request->ice_servers[0].urls.empty());
}

TEST(DevServerWebrtcPage, BadPostsAreRefusedAndSendNothing) {
  struct Case {
    const char* name;
    bool with_agent;
    std::string path;
    std::string body;
    int status;
  };
  // The first offer is a good one and fails only for want of an agent, hence 503. The next four
  // are malformed: an id may hold no blank or newline, and 65 characters are too many. The rest
  // are well formed but name a session for which no offer was made, hence 404.
  const Case cases[] = {
      {"no agent", false, "/webrtc/offer", R"({"session_id":"p","sdp":"v=0"})", 503},
      {"not JSON", true, "/webrtc/offer", "sdp=v%3D0", 400},
      {"no sdp", true, "/webrtc/offer", R"({"session_id":"p"})", 400},
      {"an id that is not plain", true, "/webrtc/offer", R"({"session_id":"p 1\n","sdp":"v=0"})", 400},
      {"an id too long", true, "/webrtc/offer", R"({"session_id":")" + std::string(65, 'a') + R"(","sdp":"v=0"})", 400},
      {"candidate of no session", true, "/webrtc/ice", R"({"session_id":"p","candidate":""})", 404},
      {"control of no session", true, "/webrtc/control", R"({"session_id":"p","max_bitrate_kbps":500})", 404},
      {"close of no session", true, "/webrtc/close", R"({"session_id":"p"})", 404},
      {"poll of no session", true, "/webrtc/events", R"({"session_id":"p"})", 404},
      {"report of no session", true, "/webrtc/report",
       R"({"session_id":"p","connection":"new","width":0,"height":0,"fps":0,"frames":0})", 404},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, so that no session or sent text is left over from the one
    // before.
    PageFixture page(c.with_agent);
    const HttpResponse answer = page.call("POST", c.path, c.body);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    EXPECT_NE(answer.body.find("\"error\":"), std::string::npos) << c.name;
    EXPECT_TRUE(page.sent.empty()) << c.name;
  }
}

TEST(DevServerWebrtcPage, OnlyLoopbackCandidatesAndTheEndGoToTheAgent) {
  struct Case {
    std::string candidate;
    bool forwarded;
  };
  const Case cases[] = {
      {std::string(kLoopback), true},
      {std::string(kLoopback.substr(10)), true},  // without "candidate:"
      {"candidate:2 1 UDP 2122260223 127.8.9.10 50000 typ host", true},
      {"candidate:3 1 UDP 2122262783 ::1 50001 typ host", true},
      {"", true},  // the end of the page's candidates
      {"candidate:4 1 UDP 2122260223 10.1.2.3 50000 typ host", false},
      {"candidate:5 1 UDP 2122260223 192.168.0.7 50000 typ host", false},
      {"candidate:6 1 udp 2113937151 0f3c9a1e-77b2-4a57-9d47-1c2b3a4d5e6f.local 50000 typ host", false},
      {"candidate:7 1 UDP 1686052607 203.0.113.9 50000 typ srflx raddr 127.0.0.1 rport 50000", false},
      {"garbage", false},
  };
  PageFixture page;
  // Candidates are accepted only for a session that has been offered, so this has to come first.
  // All the cases then use that one session.
  ASSERT_EQ(page.call("POST", "/webrtc/offer", R"({"session_id":"p","sdp":"v=0"})").status, 200);
  for (const auto& c : cases) {
    // Emptied so that the count below covers this post alone, without the offer or the earlier
    // candidates.
    page.sent.clear();
    std::string body = R"({"session_id":"p","candidate":")" + c.candidate + R"(","sdp_mid":"0","sdp_m_line_index":0})";
    const HttpResponse answer = page.call("POST", "/webrtc/ice", body);
    // A candidate that is held back is still answered with 200, so the page does not take it for a
    // failure.
    EXPECT_EQ(answer.status, 200) << c.candidate;
    ASSERT_EQ(page.sent.size(), c.forwarded ? 1U : 0U) << c.candidate;
    if (!c.forwarded) continue;
    // std::get throws if the agent was sent another kind of message, which fails the test.
    const auto ice = std::get<server_msg::RemoteDesktopIce>(page.last_sent());
    EXPECT_EQ(ice, (server_msg::RemoteDesktopIce{"p", c.candidate, "0", 0U}));
  }
}

TEST(DevServerWebrtcPage, ControlAndCloseBecomeTheServersCommands) {
  PageFixture page;
  ASSERT_EQ(page.call("POST", "/webrtc/offer", R"({"session_id":"p","sdp":"v=0"})").status, 200);
  ASSERT_EQ(page.call("POST", "/webrtc/control", R"({"session_id":"p","max_bitrate_kbps":600})").status, 200);
  const auto control = std::get<server_msg::RemoteDesktopControl>(page.last_sent());
  EXPECT_EQ(control.session_id, "p");
  EXPECT_EQ(control.max_bitrate_kbps, 600U);
  // A field the page did not post stays unset in the command and is not sent as zero.
  EXPECT_EQ(control.target_width, std::nullopt);
  ASSERT_EQ(page.call("POST", "/webrtc/close", R"({"session_id":"p"})").status, 200);
  EXPECT_EQ(std::get<server_msg::RemoteDesktopClose>(page.last_sent()),
            (server_msg::RemoteDesktopClose{"p", CloseReason::OperatorClosed, false}));
}

// What the page reads back from one poll.
std::vector<std::string> event_types(const std::string& body) {
  std::vector<std::string> out;
  for (auto at = body.find("{\"type\":\""); at != std::string::npos; at = body.find("{\"type\":\"", at + 1)) {
    // 9 is the length of the searched text {"type":" so `start` is the first letter of the type,
    // which runs up to the next quote.
    const auto start = at + 9;
    out.push_back(body.substr(start, body.find('"', start) - start));
  }
  return out;
}

TEST(DevServerWebrtcPage, TheAgentsMessagesForThePagesSessionWaitForItsPoll) {
  PageFixture page;
  ASSERT_EQ(page.call("POST", "/webrtc/offer", R"({"session_id":"p","sdp":"v=0"})").status, 200);
  ::testing::internal::CaptureStdout();
  // A candidate may arrive before the answer. It is kept in the order of arrival, not held until
  // the answer is there.
  page.record(agent_msg::RemoteDesktopIce{"dev", "p", std::string(kLoopback), "", 0U, {}});  // before the answer
  page.record(agent_msg::RemoteDesktopAnswer{"dev", "p", "v=0\r\nanswer\r\n", {}});
  page.record(agent_msg::RemoteDesktopIce{"dev", "p", "candidate:9 1 UDP 1 10.0.0.2 4000 typ host", "", 0U, {}});
  // A message for a session the page did not open is passed over silently: it adds no event and no
  // printed line.
  page.record(agent_msg::RemoteDesktopAnswer{"dev", "other", "v=0\r\n", {}});  // not the page's
  page.record(agent_msg::RemoteDesktopDisplays{"dev", "p", {DisplayInfo{1, "Main", 1280, 720, 0, 0, true}}, {}});
  page.record(agent_msg::RemoteDesktopDiagnostic{"dev", "p", "peer_connected", "info", "peer connection established", {}});
  page.record(agent_msg::RemoteDesktopClosed{"dev", "p", CloseReason::OperatorClosed, std::nullopt, {}});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "webrtc page p: kept back the agent's candidate not on loopback\n");

  // Without "from" the poll starts at the first event.
  const HttpResponse all = page.call("POST", "/webrtc/events", R"({"session_id":"p"})");
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(event_types(all.body),
            (std::vector<std::string>{"remote_desktop_ice", "remote_desktop_answer", "remote_desktop_displays",
                                      "remote_desktop_diagnostic", "remote_desktop_closed"}));
  EXPECT_TRUE(all.body.starts_with("{\"monotonic_ms\":")) << all.body;
  EXPECT_NE(all.body.find(R"("sdp":"v=0\r\nanswer\r\n")"), std::string::npos) << all.body;
  EXPECT_NE(all.body.find(R"("sdp_mid":"","sdp_m_line_index":0)"), std::string::npos) << all.body;

  // "from" is a position counted from 0, so 3 skips the first three of the five events. These were
  // already in the previous answer, so a poll does not remove what it returns.
  const HttpResponse rest = page.call("POST", "/webrtc/events", R"({"session_id":"p","from":3})");
  EXPECT_EQ(event_types(rest.body), (std::vector<std::string>{"remote_desktop_diagnostic", "remote_desktop_closed"}));
  // A position past the end is answered with an empty list and not with an error.
  const HttpResponse beyond = page.call("POST", "/webrtc/events", R"({"session_id":"p","from":99})");
  EXPECT_TRUE(event_types(beyond.body).empty());
  EXPECT_NE(beyond.body.find(R"("events":[])"), std::string::npos) << beyond.body;

  // Offering again starts the session afresh.
  ASSERT_EQ(page.call("POST", "/webrtc/offer", R"({"session_id":"p","sdp":"v=0"})").status, 200);
  // The old events are gone, so the page can start again at position 0 with the same session id.
  EXPECT_TRUE(event_types(page.call("POST", "/webrtc/events", R"({"session_id":"p"})").body).empty());
}

TEST(DevServerWebrtcPage, AReportPrintsOneLine) {
  PageFixture page;
  ASSERT_EQ(page.call("POST", "/webrtc/offer", R"({"session_id":"p","sdp":"v=0"})").status, 200);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(page.call("POST", "/webrtc/report",
                      R"({"session_id":"p","connection":"connected","width":1280,"height":720,"fps":30,"frames":90,)"
                      R"("frames_decoded":92,"kbytes_received":345,"latency_p50_ms":41,"latency_p95_ms":58})")
                .status,
            200);
  // The \n is a JSON escape, so the server receives a real newline. It and the blank are printed
  // as question marks; otherwise this one report could pass for two lines of output.
  EXPECT_EQ(page.call("POST", "/webrtc/report",
                      R"({"session_id":"p","connection":"new\nfake line","width":0,"height":0,"fps":0,"frames":0})")
                .status,
            200);
  // The second report leaves out the optional figures: the counts print as 0, but the latency as
  // "unknown", since 0 ms would read as a measurement.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "webrtc page p: connected, 1280x720, 30 frames/s, 90 frames read, 92 decoded, 345 kB received, "
            "latency p50 41 ms p95 58 ms\n"
            "webrtc page p: new?fake?line, 0x0, 0 frames/s, 0 frames read, 0 decoded, 0 kB received, latency unknown\n");
}

// One HTTP/1.0 exchange with 127.0.0.1:`port`; the whole answer, status line first.
std::string http_exchange(const std::string& port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    // After 10 seconds without data recv fails and what has arrived so far is returned, so a
    // connection left open does not block the test for good.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char chunk[4096];
    // 0 means the server has closed its side and a negative result is an error or the time limit;
    // both end the loop.
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) answer.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// The page listener is plain HTTP beside the TLS one, and serves the pages alone: neither the
// enrolment nor the agents' WebSocket is reachable there.
TEST(DevServerWebrtcPage, ThePageListenerServesThePagesAndNothingElse) {
  testing::TempDir dir;
  // Port 0 lets the system pick a free port for the page, so the test has to read the number from
  // the printed line.
  testing::DevServer server({"--tls", "--cert-out", dir.file("cert.pem"), "--code", "C", "--page-port", "0"});
  const std::string line = server.read_line();
  const std::string prefix = "dev-server page on http://127.0.0.1:";
  ASSERT_TRUE(line.starts_with(prefix) && line.ends_with("/webrtc")) << line;
  // The port stands between the prefix and the 7 characters of "/webrtc".
  const std::string port = line.substr(prefix.size(), line.size() - prefix.size() - 7);
  // Were the two ports equal, the requests below would go to the agents' own listener and prove
  // nothing about the page's.
  ASSERT_NE(port, server.port());

  const std::string page = http_exchange(port, "GET /webrtc HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(page.starts_with("HTTP/1.0 200")) << page.substr(0, 200);
  EXPECT_NE(page.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
  EXPECT_NE(page.find("new RTCPeerConnection"), std::string::npos);
  // "C" is a code this server was started with, so the 404 comes from the missing route and not
  // from a wrong code. Content-Length 12 is the exact length of the JSON body.
  const std::string redeem = http_exchange(
      port, "POST /api/enrollment/redeem HTTP/1.0\r\nContent-Length: 12\r\n\r\n{\"code\":\"C\"}");
  EXPECT_TRUE(redeem.starts_with("HTTP/1.0 404")) << redeem;
  // A WebSocket upgrade needs HTTP/1.1, where connections stay open by default, so "close" is
  // added to let http_exchange finish. Were the agents' endpoint reachable here, this well-formed
  // upgrade would not be answered with 404.
  const std::string upgrade = http_exchange(port,
                                            "GET /api/agents/connect HTTP/1.1\r\nHost: x\r\nConnection: Upgrade, close\r\n"
                                            "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  EXPECT_TRUE(upgrade.starts_with("HTTP/1.1 404")) << upgrade;
}

}  // namespace
}  // namespace jorv::dev_server
