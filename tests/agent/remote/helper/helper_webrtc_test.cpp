// The remote helper's WebRTC session in-process against the fake stack: a loopback socket plays the
// daemon; the helper answers the offer, reports its candidates, applies the operator's candidates
// and bitrate, streams the stand-in screen into the track, and on the close ends its peer
// connection before its writer, so it exits.

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "agent/async/blocking_pool.h"
#include "agent/logging/logging.h"
#include "agent/remote/helper/remote_helper.h"
#include "platform/standin/fixture.h"
#include "shared/agent_message.h"
#include "shared/server_message.h"
#include "tests/agent/support/fake_tools.h"
#include "tests/agent/support/fake_webrtc.h"
#include "tests/agent/support/log_capture.h"
#include "tests/agent/support/run_io.h"

namespace jorv {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// An offer with one video section marked recvonly, so the media flows from the helper to the
// browser, with payload type 96 mapped to H264. The lines end in CRLF, as SDP asks.
const std::string kOffer =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\n"
    "a=recvonly\r\na=rtpmap:96 H264/90000\r\n";
// The same text serves as the stray, the stack's own candidate and the operator's later one, so
// only the session id and the direction tell these uses apart.
const std::string kCandidate = "candidate:1 1 udp 2122260223 127.0.0.1 40000 typ host";
// The early candidates differ in port, 40002 and 40003, so the order in which they reach the peer
// can be checked.
const std::string kEarlyHost = "candidate:2 1 udp 2122260223 127.0.0.1 40002 typ host";
const std::string kEarlyReflexive = "candidate:3 1 udp 1686052607 127.0.0.1 40003 typ srflx raddr 0.0.0.0 rport 0";

// The daemon's end of the helper's connection.
struct Daemon {
  explicit Daemon(tcp::socket s) : socket(std::move(s)) {}
  // The coroutine starts only when awaited, so `m` has to live until then. `line` stays in the
  // coroutine's frame until the write has finished.
  asio::awaitable<void> send(const ServerMessage& m) {
    std::string line;
    serialize_server_message(line, m);
    line += '\n';
    co_await asio::async_write(socket, asio::buffer(line), asio::use_awaitable);
  }
  // The next report, or none at the end of the stream.
  asio::awaitable<std::optional<AgentMessage>> next() {
    // The count `n` includes the newline, and the buffer may already hold bytes of later lines.
    // With "ab\ncd" buffered, n is 3, the line is "ab" and "cd" stays for the next call.
    auto [ec, n] = co_await asio::async_read_until(socket, buffer, '\n', asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    std::string line(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n - 1);
    buffer.consume(n);
    auto m = decode_agent_message(line);
    EXPECT_TRUE(m) << line;
    // A line that does not decode fails the test and then reads as the end of the stream, so
    // until() returns instead of waiting on.
    if (!m) co_return std::nullopt;
    co_return std::move(*m);
  }
  // Returns each report read, with the matching one last. If the stream ends first, the result may
  // be empty or end in another kind.
  asio::awaitable<std::vector<AgentMessage>> until(std::string_view tag) {
    std::vector<AgentMessage> seen;
    for (;;) {
      auto m = co_await next();
      if (!m) co_return seen;
      const bool hit = agent_message_tag(*m) == tag;
      seen.push_back(std::move(*m));
      if (hit) co_return seen;
    }
  }
  tcp::socket socket;
  // Keeps what was read past a newline, so each read of this socket has to go through this one
  // buffer.
  asio::streambuf buffer;
};

// Suspends only this coroutine. Sleeping the thread instead would also stop the helper, which runs
// on the same io_context.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// The kept and dropped candidates are DEBUG lines.
struct HelperWebRtcDebugLogs {
  HelperWebRtcDebugLogs() { log::set_filter_for_tests(*log::Filter::parse("info,jorv_agent=debug")); }
  // Puts back the default filter, not whichever one was set before.
  ~HelperWebRtcDebugLogs() { log::set_filter_for_tests(*log::Filter::parse(log::kDefaultFilter)); }
};

TEST(HelperWebRtc, AnswersTradesCandidatesFollowsControlAndClosesThePeerBeforeExiting) {
  const HelperWebRtcDebugLogs debug_logs;
  testing::LogCapture logs;
  platform::standin::set_fixture(platform::standin::Fixture{.screen_recording = true});
  testing::ScopedEnv displays("JORV_STANDIN_DISPLAYS", "320x180");
  asio::io_context io;
  // The helper's options carry a plain pointer to this pool, so it has to live for as long as the
  // helper runs.
  async::BlockingPool pool;
  auto stack = std::make_shared<testing::FakeWebRtcStack>();
  // The stack's first start can take seconds (GStreamer scanning its registry): here it waits for
  // the test, which meanwhile sends the browser's first candidates behind the offer.
  auto gate = std::make_shared<std::promise<void>>();
  // A shared_future can be copied, and so can the lambda that captures it; a plain future would
  // make the factory move-only.
  std::shared_future<void> opened = gate->get_future().share();
  // The wait blocks whichever thread calls the factory. If that were the only thread running `io`,
  // the coroutine that opens the gate could never go on.
  auto slow_factory = [opened, inner = testing::factory_of(stack)] {
    opened.wait();
    return inner();
  };

  // Port 0 lets the system choose a free port, which is read back for the options. The acceptor
  // listens from here on, so the helper may connect before the accept is awaited.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // Empty while the helper runs, which keeps "not finished" apart from "finished with an error".
  std::optional<Result<Unit>> helper_result;
  RemoteHelperOptions options{"127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()), "dev-w",
                              SecretString("tok"), &pool, slow_factory};
  // The coroutine reaches `helper_result` through this closure, so the closure is a named variable
  // that outlives it. The options come by value and live in the coroutine's frame.
  auto helper = [&](RemoteHelperOptions o) -> asio::awaitable<void> {
    helper_result = co_await run_remote_helper(std::move(o));
  };
  asio::co_spawn(io, helper(std::move(options)), [](std::exception_ptr e) { EXPECT_FALSE(e); });

  testing::run_io(io, [&]() -> asio::awaitable<void> {
    Daemon daemon(co_await acceptor.async_accept(asio::use_awaitable));
    // Read by hand, because next() would try to decode the token as a report and fail.
    std::size_t n = co_await asio::async_read_until(daemon.socket, daemon.buffer, '\n', asio::use_awaitable);
    daemon.buffer.consume(n);  // the token line

    // A candidate for a session never requested is dropped; the browser's first candidates, right
    // behind its offer, are kept while the stack starts and applied in order once it has.
    ServerMessage stray = server_msg::RemoteDesktopIce{"w-0", kCandidate, "0", 0};
    ServerMessage request = server_msg::RemoteDesktopRequest{"w-1", kOffer, {VideoCodec::H264Software, 320, 180, 30}, {}, std::nullopt,
                                             LinuxCaptureBackend::Auto};
    ServerMessage early_host = server_msg::RemoteDesktopIce{"w-1", kEarlyHost, "0", 0};
    // Sent without a mid or an index, to check further down that the missing mid reaches the peer
    // still missing.
    ServerMessage early_reflexive = server_msg::RemoteDesktopIce{"w-1", kEarlyReflexive, std::nullopt, std::nullopt};
    co_await daemon.send(stray);
    co_await daemon.send(request);
    co_await daemon.send(early_host);
    co_await daemon.send(early_reflexive);
    // Polls for at most 3000 times 10 ms, about 30 seconds. Running out does not fail here; the
    // expectation after the loop reports it.
    for (int i = 0; i < 3000 && !logs.contains("helper keeping ICE candidate until its session is created", "count=2"); ++i) {
      co_await pause(10ms);
    }
    EXPECT_TRUE(logs.contains("helper keeping ICE candidate until its session is created", "count=2"))
        << "the read loop goes on while the stack starts";
    // There is still no peer, so both candidates can only have been kept, not applied. This has to
    // be checked before the gate opens.
    EXPECT_EQ(stack->peer, nullptr);
    gate->set_value();
    auto seen = co_await daemon.until("remote_desktop_answer");
    const auto& answer = std::get<agent_msg::RemoteDesktopAnswer>(seen.back());
    EXPECT_EQ(answer.session_id, "w-1");
    EXPECT_EQ(answer.device_id, "dev-w");
    // The expected text is the fake peer's answer with a candidate line after it, not the bare
    // answer.
    EXPECT_EQ(answer.sdp, stack->peer->answer_sdp + "a=candidate:1\r\n");
    EXPECT_EQ(stack->peer->remote_sdp, kOffer);

    // The stack finds a candidate and connects.
    EXPECT_TRUE(stack->peer->emit_candidate(media::webrtc::IceCandidate{kCandidate, "", 0}));
    auto ice = co_await daemon.until("remote_desktop_ice");
    EXPECT_EQ(std::get<agent_msg::RemoteDesktopIce>(ice.back()).candidate, kCandidate);
    EXPECT_TRUE(stack->peer->emit_state(media::webrtc::PeerConnectionState::Connected));
    auto connected = co_await daemon.until("remote_desktop_diagnostic");
    // Other diagnostics may come first, so reading goes on until the one with this code.
    while (std::get<agent_msg::RemoteDesktopDiagnostic>(connected.back()).code != "peer_connected") {
      connected = co_await daemon.until("remote_desktop_diagnostic");
    }

    // The browser's candidates, a garbage one, and a lower bitrate.
    ServerMessage good = server_msg::RemoteDesktopIce{"w-1", kCandidate, std::nullopt, std::nullopt};
    ServerMessage garbage = server_msg::RemoteDesktopIce{"w-1", "not a candidate", "0", 0};
    ServerMessage other = server_msg::RemoteDesktopIce{"w-2", kCandidate, "0", 0};
    // Asks for 150 while the log is expected to show 200, so a value this low is raised. The
    // encoder is then expected to go from 320x180 to half of each side, 160x90.
    ServerMessage control = server_msg::RemoteDesktopControl{"w-1", 150, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    co_await daemon.send(good);
    co_await daemon.send(garbage);
    co_await daemon.send(other);
    co_await daemon.send(control);
    // Waits for both the smaller resolution and at least three entries in the track, for about 10
    // seconds at most, so the close does not cut the stream short.
    for (int i = 0; i < 1000 && (!logs.contains("remote desktop encoder resolution updated", "width=160 height=90") ||
                                 stack->peer->track->taken().size() < 3);
         ++i) {
      co_await pause(10ms);
    }
    ServerMessage close = server_msg::RemoteDesktopClose{"w-1", CloseReason::OperatorClosed, true};
    co_await daemon.send(close);
    auto rest = co_await daemon.until("remote_desktop_closed");
    EXPECT_EQ(std::get<agent_msg::RemoteDesktopClosed>(rest.back()).reason, CloseReason::OperatorClosed);
    EXPECT_FALSE(co_await daemon.next()) << "the writer ends once the peer connection is closed";
  }());
  // run_io has returned, so nothing drives `io` any more and the helper's last steps need pumping
  // by hand, for about 2 seconds at most.
  for (int i = 0; i < 200 && !helper_result; ++i) testing::pump(io), std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(helper_result);
  EXPECT_TRUE(*helper_result);

  const auto remote = stack->peer->remote();
  // Six candidates were sent: two early ones, the good one and the garbage one make four, while
  // those for w-0 and w-2 are left out.
  ASSERT_EQ(remote.size(), 4U) << "the stray and the other session's candidates never reach the peer";
  EXPECT_EQ(remote[0].candidate, kEarlyHost);
  EXPECT_EQ(remote[0].sdp_mid, "0");
  EXPECT_EQ(remote[1].candidate, kEarlyReflexive);
  EXPECT_EQ(remote[1].sdp_mid, std::nullopt);
  EXPECT_EQ(remote[2].candidate, kCandidate);
  EXPECT_EQ(remote[2].sdp_mid, std::nullopt);
  // The garbage candidate is in the list too: it did reach the peer, and its refusal shows only in
  // the log.
  EXPECT_EQ(remote[3].candidate, "not a candidate");
  EXPECT_TRUE(logs.contains("helper applied ICE candidates kept while its session was being created", "count=2"));
  EXPECT_TRUE(logs.contains("helper got ICE for unknown session", "w-0"));
  // The log escapes quotes inside a value, so the text looked for has a backslash before each
  // quote.
  EXPECT_TRUE(logs.contains("helper failed to apply console ICE candidate",
                            "adding remote ICE candidate: candidate \\\"not a candidate\\\" is not a candidate attribute"));
  EXPECT_TRUE(logs.contains("helper applied control", "max_bitrate_kbps=200"));
  EXPECT_TRUE(logs.contains("remote desktop encoder resolution updated", "width=160 height=90"));
  EXPECT_FALSE(stack->peer->track->taken().empty());
  EXPECT_TRUE(stack->peer->is_closed());
  EXPECT_FALSE(logs.contains("panicked"));
  platform::standin::reset_fixture();
}

}  // namespace
}  // namespace jorv
