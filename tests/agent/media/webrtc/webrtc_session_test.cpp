// The WebRTC session against the fake stack: the codec and ICE tables, the steps of creating a
// session and their failure texts, the offer check, the step limit, the candidate and state reports,
// remote candidates and the bitrate cell.

#include "agent/media/webrtc/webrtc_session.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/async/bounded_queue.h"
#include "agent/media/media_timings.h"
#include "agent/media/video_encoder.h"
#include "agent/media/webrtc/webrtc_config.h"
#include "agent/media/webrtc/webrtc_reports.h"
#include "tests/agent/support/fake_webrtc.h"
#include "tests/agent/support/log_capture.h"
#include "tests/agent/support/run_io.h"

namespace jorv::media {
namespace {

using namespace std::chrono_literals;
using testing::FakeStep;
using testing::FakeWebRtcStack;
namespace rtc = webrtc;

// A receive-only H.264 offer with CRLF line ends. It has the v=, o=, s=, t= and m= lines the offer
// check asks for but no a=fingerprint line, and the test that runs the real webrtcbin depends on
// that absence for its refusal. Adding a fingerprint here would change the error expected there.
const std::string kOffer =
    "v=0\r\no=- 4611 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 102\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=recvonly\r\n"
    "a=rtpmap:96 H264/90000\r\na=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n";

// Ties the fake stack, a report queue of 64 messages and one io_context together. Work posted to
// io waits until something drives it, so a test goes through create, drain or run_io before it
// looks at the outcome. As the first member, io is destroyed last, after the stack and both queue
// ends.
struct Harness {
  Harness() {
    auto [tx, rx] = async::make_bounded_queue<AgentMessage>(64);
    sender = std::move(tx);
    reports = std::move(rx);
  }
  // Drives the coroutine to its result, then pumps io once more so that work still posted there
  // has run before the test inspects the fake. The offer is taken by value, so moving it into the
  // session leaves kOffer intact for the next call.
  Result<WebRtcSession> create(NegotiatedCodec codec = {VideoCodec::H264Software, 1920, 1080, 30},
                               std::vector<IceServer> servers = {}, std::string offer = kOffer) {
    auto out = testing::run_io(io, create_webrtc_session(testing::factory_of(stack), "dev-1", "s-1", std::move(offer),
                                                         std::move(servers), codec, sender, io.get_executor()));
    testing::pump(io);
    return out;
  }
  // Pumping comes first because a handler may have posted its report to io rather than queued it
  // at once; without it the list could come back short. Reading stops at the first empty
  // try_receive and does not wait for more.
  std::vector<AgentMessage> drain() {
    testing::pump(io);
    std::vector<AgentMessage> out;
    while (auto m = reports.try_receive()) out.push_back(std::move(*m));
    return out;
  }
  boost::asio::io_context io;
  std::shared_ptr<FakeWebRtcStack> stack = std::make_shared<FakeWebRtcStack>();
  OutboundSender sender;
  OutboundReceiver reports;
};

TEST(WebRtcConfig, CodecCapabilityAndRegistrationsFollowTheCodec) {
  // The same four feedback entries are expected for every codec in the table, and the comparison
  // of the whole capability also checks their order.
  const std::vector<rtc::RtcpFeedback> feedback = {{"nack", ""}, {"nack", "pli"}, {"goog-remb", ""}, {"transport-cc", ""}};
  const std::string h264 = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
  struct Case {
    VideoCodec codec;
    std::string mime;
    std::string fmtp;
    std::size_t registrations;
  };
  // Both H.264 variants share one capability, so software or hardware encoding makes no difference
  // to what is negotiated. They alone carry an fmtp line and a second registration; the other
  // three codecs have an empty fmtp and one entry.
  const Case cases[] = {{VideoCodec::H264Software, "video/H264", h264, 2},
                        {VideoCodec::H264Hardware, "video/H264", h264, 2},
                        {VideoCodec::H265Hardware, "video/H265", "", 1},
                        {VideoCodec::Vp9, "video/VP9", "", 1},
                        {VideoCodec::Av1, "video/AV1", "", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mime);
    const rtc::CodecCapability cap = rtp_codec_capability(c.codec);
    EXPECT_EQ(cap, (rtc::CodecCapability{c.mime, 90000, 0, c.fmtp, feedback}));
    const auto regs = video_codec_registrations(c.codec);
    // An ASSERT rather than an EXPECT, because regs[0] and regs[1] are read below and a short list
    // would be indexed past its end.
    ASSERT_EQ(regs.size(), c.registrations);
    EXPECT_EQ(regs[0], (rtc::CodecRegistration{cap, 96, "video0"}));
    // The high-profile entry is the base capability with only profile-level-id changed, from
    // 42e01f to 640028. It needs its own number and name: 96 and 102 are also the two formats on
    // the m= line of kOffer.
    if (c.registrations == 2) {
      rtc::CodecCapability high = cap;
      high.sdp_fmtp_line = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640028";
      EXPECT_EQ(regs[1], (rtc::CodecRegistration{high, 102, "video0-high"}));
    }
  }
}

// The default applies only when the whole list is empty. One entry without URLs is still a list,
// so it is passed on as it stands and no default joins it. A missing user name or credential
// becomes an empty string, since the stack's type has no optional there.
TEST(WebRtcConfig, IceServersAreCopiedOrDefaultToOnePublicStunServer) {
  struct Case {
    std::string name;
    std::vector<IceServer> in;
    std::vector<rtc::IceServerConfig> out;
  };
  const std::vector<Case> cases = {
      {"empty list", {}, {{{"stun:stun.l.google.com:19302"}, "", ""}}},
      {"user without credential", {{{"turn:t.example:3478"}, "op", std::nullopt}}, {{{"turn:t.example:3478"}, "op", ""}}},
      {"neither, still used", {{{"stun:a:1", "stun:b:2"}, std::nullopt, std::nullopt}}, {{{"stun:a:1", "stun:b:2"}, "", ""}}},
      {"entry without URLs keeps the list", {{{}, std::nullopt, std::nullopt}}, {{{}, "", ""}}},
      {"order kept",
       {{{"stun:a:1"}, std::nullopt, std::nullopt}, {{"turns:b:5349"}, "u", "p"}},
       {{{"stun:a:1"}, "", ""}, {{"turns:b:5349"}, "u", "p"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(rtc_ice_servers(c.in), c.out) << c.name;
  // Reading front() twice is valid because an empty input yields one server with one URL. The port
  // is spelled out in that URL instead of being left to a default.
  EXPECT_TRUE(rtc_ice_servers({}).front().urls.front().ends_with(":19302"));
}

TEST(WebRtcSession, CreatingAnswersTheOfferInOrderAndKeepsTheAgreement) {
  Harness h;
  auto session = h.create({VideoCodec::H264Software, 1920, 1080, 24});
  ASSERT_TRUE(session) << session.error().full();
  const auto& pc = h.stack->peer;
  // The full list is compared, so an added, dropped or moved call fails the test. The order
  // matters: the track and the candidate handler are in place before the descriptions are
  // exchanged, and the codec is settled from the parsed offer before the offer becomes the remote
  // description and an answer is made.
  EXPECT_EQ(pc->calls(), (std::vector<std::string>{"add_video_track video/H264 video jorv-remote-desktop",
                                                   "set_local_candidate_handler", "parse_offer", "choose_offer_codec",
                                                   "set_remote_description", "create_answer", "set_local_description",
                                                   "local_description"}));
  EXPECT_EQ(h.stack->registrations.size(), 2U);
  EXPECT_TRUE(h.stack->interceptors);
  ASSERT_EQ(h.stack->configs.size(), 1U);
  // The harness passed no servers, so the stack must have been given the same default that the
  // conversion yields for an empty list.
  EXPECT_EQ(h.stack->configs[0].ice_servers, rtc_ice_servers({}));
  EXPECT_EQ(pc->remote_sdp, kOffer);
  // The answer handed out is the local description read back at the end, not the bare text from
  // create_answer. The fake adds a candidate line to tell the two apart, so returning the earlier
  // text would fail here.
  EXPECT_EQ(session->answer_sdp, pc->answer_sdp + "a=candidate:1\r\n");
  EXPECT_EQ(session->codec, VideoCodec::H264Software);
  EXPECT_EQ(session->target_width, 1920U);
  EXPECT_EQ(session->target_height, 1080U);
  EXPECT_EQ(session->target_fps, 24U);
  EXPECT_EQ(session->video_track, pc->track);
  EXPECT_FALSE(pc->is_closed());
  EXPECT_TRUE(h.drain().empty()) << "creating sends nothing itself";
}

TEST(WebRtcSession, StartingBitrateIsTheDefaultForTheTarget) {
  struct Case {
    NegotiatedCodec codec;
    uint32_t kbps;
  };
  // One pixel less in width takes H.264 from 4000 to 2000 kbps, which pins the size limit as
  // inclusive at 1920. The VP9 row borrows its expected value from a 3840x2160 picture, so it
  // passes only if VP9 has the same default at 640x480 as at that size.
  const Case cases[] = {{{VideoCodec::H264Software, 1920, 1080, 30}, 4000},
                        {{VideoCodec::H264Software, 1919, 1080, 30}, 2000},
                        {{VideoCodec::H265Hardware, 1920, 1080, 30}, 1500},
                        {{VideoCodec::H265Hardware, 1280, 720, 30}, 1000},
                        {{VideoCodec::Vp9, 640, 480, 30}, default_bitrate_kbps(VideoCodec::Vp9, 3840, 2160)}};
  for (const Case& c : cases) {
    Harness h;
    auto session = h.create(c.codec);
    ASSERT_TRUE(session) << session.error().full();
    // The session starts with a bitrate cell already filled, so a reader gets a usable value
    // before any control message arrives.
    EXPECT_EQ(session->adaptive_bitrate->target_kbps().value(), c.kbps)
        << video_codec_log_name(c.codec.codec) << " " << c.codec.target_width;
  }
}

TEST(WebRtcSession, AFailingStepEndsWithItsTextAndClosesWhatWasBuilt) {
  struct Case {
    std::string step;
    std::string error;
    bool peer_built;
  };
  // The rows follow the order in which the steps run. The first four fail before a peer connection
  // exists, the rest after. A failure in choose_offer_codec carries the same prefix as one in
  // register_video_codec, so the text alone does not tell these two apart.
  const Case cases[] = {
      {"register_video_codec", "registering video codec on media engine: boom", false},
      {"register_high_profile", "registering high-profile H264 codec on media engine: boom", false},
      {"register_default_interceptors", "registering default interceptors: boom", false},
      {"create_peer_connection", "creating peer connection: boom", false},
      {"add_video_track", "adding video track: boom", true},
      {"parse_offer", "parsing SDP offer: boom", true},
      {"choose_offer_codec", "registering video codec on media engine: boom", true},
      {"set_remote_description", "setting remote description: boom", true},
      {"create_answer", "creating answer: boom", true},
      {"set_local_description", "setting local description: boom", true},
      {"local_description", "reading local description: boom", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    Harness h;
    // The map is keyed by step name, and this entry makes just that step fail with "boom"; the
    // others succeed. A misspelt key would leave creation successful and be caught by the
    // assertion on session.
    h.stack->steps[c.step] = FakeStep{"boom"};
    auto session = h.create();
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().full(), c.error);
    // Both directions are checked: a peer where none should exist fails as well as a missing one.
    // The ASSERT also guards the dereferences below.
    ASSERT_EQ(h.stack->peer != nullptr, c.peer_built);
    if (c.peer_built) {
      EXPECT_TRUE(h.stack->peer->is_closed());
      // emit_candidate returns false when no handler is set. A handler left behind after a failed
      // creation could still report candidates for a session the caller never received.
      EXPECT_FALSE(h.stack->peer->emit_candidate(rtc::IceCandidate{"candidate:1 1 udp 1 127.0.0.1 9 typ host", "", 0}))
          << "the handler went with the close";
    }
    EXPECT_TRUE(h.drain().empty());
  }
}

TEST(WebRtcSession, NoLocalDescriptionIsNamedAndTheProductionStackIsWebrtcbin) {
  Harness h;
  // Here every step succeeds but the last one yields no description. That is a separate case from
  // local_description failing, and its message has no "boom" or step prefix.
  h.stack->local_description = false;
  auto session = h.create();
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().full(), "no local description after set_local_description");
  EXPECT_TRUE(h.stack->peer->is_closed());

  // webrtcbin reads this offer for real, and refuses it: it has no DTLS fingerprint.
  auto real = testing::run_io(h.io, create_webrtc_session(rtc::production_webrtc_stack_factory(), "d", "s", kOffer,
                                                          {}, {}, h.sender, h.io.get_executor()));
  ASSERT_FALSE(real);
  // The prefix comes from the session and the rest from webrtcbin, which counts media sections
  // from zero; kOffer has a single one, hence media 0. The earlier steps must have passed on the
  // real stack for the error to name this step.
  EXPECT_EQ(real.error().full(), "setting remote description: No fingerprint lines in sdp for media 0");
}

TEST(WebRtcSession, OffersThatAreNotSdpNeverReachTheStack) {
  struct Case {
    std::string offer;
    std::string reason;
  };
  const Case cases[] = {
      {"", "the offer is empty"},
      {"\r\n\r\n", "the offer is empty"},
      {"hello", "the offer does not start with \"v=0\""},
      {"v=1\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 RTP/AVP 96\r\n", "the offer does not start with \"v=0\""},
      {"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nnot sdp\r\nm=video 9 RTP/AVP 96\r\n",
       "line 5 of the offer is not of the form x=value"},
      {"v=0\r\ns=-\r\nt=0 0\r\nm=video 9 RTP/AVP 96\r\n", "the offer has no o= line"},
      {"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\nt=0 0\r\nm=video 9 RTP/AVP 96\r\n", "the offer has no s= line"},
      {"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nm=video 9 RTP/AVP 96\r\n", "the offer has no t= line"},
      {"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n", "the offer has no media section"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offer);
    Harness h;
    // The braces build an empty NegotiatedCodec instead of taking the default argument, so the
    // refusal does not depend on a sensible codec or size.
    auto session = h.create({}, {}, c.offer);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().full(), "parsing SDP offer: " + c.reason);
    EXPECT_EQ(session.error().chain().size(), 1U) << "the parser's text is part of the one message";
    const auto calls = h.stack->peer->calls();
    // The peer connection exists by now, as its call list is read, but parse_offer must not be in
    // it. The error prefix is the same as for a refusal by the stack, so this count is what shows
    // who refused.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "parse_offer"), 0);
    EXPECT_TRUE(h.drain().empty());
  }
  // Line feeds alone are SDP too.
  EXPECT_TRUE(check_sdp_offer("v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nt=0 0\nm=video 9 RTP/AVP 96\n"));
}

TEST(WebRtcSession, AStepTheStackNeverAnswersFailsAfterTheLimit) {
  // The limit is read through media_timings(), which other tests use too, so the old values are
  // kept and set again after the loop.
  const MediaTimings saved = media_timings();
  MediaTimings quick = saved;
  quick.webrtc_step_limit = 50ms;
  set_media_timings(quick);
  for (const std::string step : {"create_peer_connection", "set_remote_description", "local_description"}) {
    SCOPED_TRACE(step);
    Harness h;
    // No error text and the second field true make the fake leave this step unanswered, so only
    // the session's own limit can end the wait.
    h.stack->steps[step] = FakeStep{std::nullopt, true};
    const auto started = std::chrono::steady_clock::now();
    auto session = h.create();
    ASSERT_FALSE(session);
    // Ten seconds against a limit of 50 ms is loose on purpose: it separates a limit that works
    // from one that was ignored without failing on a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    const std::string text = step == "create_peer_connection"   ? "creating peer connection"
                             : step == "set_remote_description" ? "setting remote description"
                                                                : "reading local description";
    EXPECT_EQ(session.error().full(), text + ": the WebRTC stack did not answer within 50 ms");
    // When creating the peer connection is itself the step that hangs, there may be no peer to
    // check.
    if (h.stack->peer) {
      EXPECT_TRUE(h.stack->peer->is_closed());
    }
  }
  set_media_timings(saved);
}

TEST(WebRtcReports, CandidatesBecomeIceReportsWithEmptyMidAndIndexZero) {
  testing::LogCapture logs;
  Harness h;
  auto session = h.create();
  ASSERT_TRUE(session);
  auto& pc = *h.stack->peer;
  // The candidate carries mid "0" and index 3, yet the report below must hold an empty mid and
  // index 0: the stack's own values are dropped. Both fields are still set, not left out.
  ASSERT_TRUE(pc.emit_candidate(rtc::IceCandidate{"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host", "0", 3}));
  // Four events go in and two reports come out. An error is logged and an empty candidate passes
  // without a report, and neither stops the candidate after it from being reported.
  ASSERT_TRUE(pc.emit_candidate(Result<rtc::IceCandidate>(fail("no address"))));
  ASSERT_TRUE(pc.emit_candidate(std::nullopt));
  ASSERT_TRUE(pc.emit_candidate(rtc::IceCandidate{"candidate:2 1 tcp 1518280447 127.0.0.1 9 typ host tcptype active", "", 0}));
  const auto messages = h.drain();
  ASSERT_EQ(messages.size(), 2U);
  const auto& first = std::get<agent_msg::RemoteDesktopIce>(messages[0]);
  EXPECT_EQ(first.device_id, "dev-1");
  EXPECT_EQ(first.session_id, "s-1");
  EXPECT_EQ(first.candidate, "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host");
  EXPECT_EQ(first.sdp_mid, std::optional<std::string>(""));
  EXPECT_EQ(first.sdp_m_line_index, std::optional<uint32_t>(0));
  EXPECT_EQ(std::get<agent_msg::RemoteDesktopIce>(messages[1]).candidate,
            "candidate:2 1 tcp 1518280447 127.0.0.1 9 typ host tcptype active");
  EXPECT_TRUE(logs.contains("serializing local ICE candidate", "no address"));
}

TEST(WebRtcReports, StatesLogConnectAndEndThePeer) {
  testing::LogCapture logs;
  using S = rtc::PeerConnectionState;
  struct Case {
    std::string name;
    std::vector<S> states;
    std::size_t connected_reports;
    bool ended;
  };
  // Disconnected, Failed and Closed end the peer; a later Connected sends a second report but does
  // not take the end back. The starting states neither report nor end anything.
  const Case cases[] = {
      {"connected, lost, back", {S::New, S::Connecting, S::Connected, S::Disconnected, S::Connected}, 2, true},
      {"failed without connecting", {S::New, S::Connecting, S::Failed}, 0, true},
      {"closed", {S::Connected, S::Closed}, 1, true},
      {"still connecting", {S::Unspecified, S::New, S::Connecting}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto session = h.create();
    ASSERT_TRUE(session);
    async::WatchCell<bool> peer_ended(false);
    // Creating the session does not watch the states, so the handler is registered here. It must
    // come before the first emit_state, which returns false without one.
    register_peer_state_handler(session->peer_connection, PeerEndedSender(peer_ended), h.sender, "dev-1", "s-1",
                                h.io.get_executor());
    for (S s : c.states) ASSERT_TRUE(h.stack->peer->emit_state(s));
    const auto messages = h.drain();
    ASSERT_EQ(messages.size(), c.connected_reports);
    for (const auto& m : messages) {
      const auto& d = std::get<agent_msg::RemoteDesktopDiagnostic>(m);
      EXPECT_EQ(d.session_id, "s-1");
      EXPECT_EQ(d.code, "peer_connected");
      EXPECT_EQ(d.severity, "info");
      EXPECT_EQ(d.message, "peer connection established");
    }
    EXPECT_EQ(peer_ended.get(), c.ended);
    // The version counts writes to the cell. One means a single write of true, even for the row
    // that reconnects afterwards; zero shows that the cell was left alone, not written with false
    // again.
    EXPECT_EQ(peer_ended.get_versioned().version, c.ended ? 1U : 0U);
  }
  EXPECT_TRUE(logs.contains("peer-connection state change", "Disconnected"));
}

TEST(WebRtcReports, DroppingTheStateHandlerClosesPeerEnded) {
  Harness h;
  auto session = h.create();
  ASSERT_TRUE(session);
  async::WatchCell<bool> peer_ended(false);
  register_peer_state_handler(session->peer_connection, PeerEndedSender(peer_ended), h.sender, "d", "s",
                              h.io.get_executor());
  ASSERT_TRUE(h.stack->peer->emit_state(rtc::PeerConnectionState::Failed));
  ASSERT_TRUE(h.stack->peer->emit_state(rtc::PeerConnectionState::Closed));
  h.drain();
  // Both writes store true, so the value alone could not show the second one. A write counts as a
  // change even when the value stays the same.
  EXPECT_EQ(peer_ended.get_versioned().version, 2U) << "Closed after Failed wakes the readers again";
  EXPECT_FALSE(peer_ended.closed());
  h.stack->peer->close();
  h.drain();
  // Closing the peer drops its handler, and with it the PeerEndedSender the handler held. That
  // closes the cell, so a reader can tell that no further state will come.
  EXPECT_TRUE(peer_ended.closed());
}

TEST(WebRtcRemoteIce, CandidatesReachTheStackUnchangedWithTheIndexCutTo16Bits) {
  Harness h;
  auto session = h.create();
  ASSERT_TRUE(session);
  struct Case {
    std::string candidate;
    std::optional<std::string> mid;
    std::optional<uint32_t> index;
    std::optional<uint16_t> stack_index;
  };
  const std::string text = "candidate:842163049 1 udp 1677729535 192.0.2.7 46154 typ srflx raddr 0.0.0.0 rport 0";
  // The index keeps its low 16 bits: 65536 becomes 0 and 65537 becomes 1. An absent index stays
  // absent and does not turn into 0. substr(10) removes the prefix "candidate:", and the stack
  // must see the text still without it; an empty candidate is passed on as well.
  const Case cases[] = {{text, "0", 0, 0},
                        {text.substr(10), std::nullopt, std::nullopt, std::nullopt},
                        {text, std::nullopt, 65536, 0},
                        {text, "video", 65537, 1},
                        {"", std::nullopt, std::nullopt, std::nullopt}};
  for (const Case& c : cases) {
    auto added = testing::run_io(h.io, add_remote_ice_candidate(session->peer_connection, c.candidate, c.mid, c.index));
    EXPECT_TRUE(added) << c.candidate;
  }
  const auto seen = h.stack->peer->remote();
  // Equal sizes let each recorded candidate be matched to its row by position. The copy is taken
  // before the garbage candidate below, which is therefore not counted.
  ASSERT_EQ(seen.size(), std::size(cases));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].candidate, cases[i].candidate);
    EXPECT_EQ(seen[i].sdp_mid, cases[i].mid);
    EXPECT_EQ(seen[i].sdp_mline_index, cases[i].stack_index);
  }
  auto garbage = testing::run_io(h.io, add_remote_ice_candidate(session->peer_connection, "garbage", "0", 0));
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().full(), "adding remote ICE candidate: candidate \"garbage\" is not a candidate attribute");
}

TEST(AdaptiveBitrate, ControlStoresAtLeast200AndAPoisonedCellRefusesEveryone) {
  AdaptiveBitrateState state(4000);
  struct Case {
    std::optional<uint32_t> requested;
    uint32_t stored;
  };
  // The rows share one state, so their order matters. 150 is raised to 200, the absent request
  // then keeps that 200, and 0 is raised like any other low value. 5000 is above the starting 4000
  // and is stored as it is, so the start is no ceiling.
  const Case cases[] = {{150, 200}, {std::nullopt, 200}, {600, 600}, {0, 200}, {5000, 5000}};
  for (const Case& c : cases) EXPECT_EQ(state.apply_control(c.requested).value(), c.stored);
  // The exception passes through to the caller and leaves the cell poisoned. From then on reading
  // and writing both return an error, so nobody acts on a value whose update may have been cut
  // short.
  EXPECT_THROW((void)state.with_lock([](uint32_t&) { throw std::runtime_error("encoder thread died"); }),
               std::runtime_error);
  EXPECT_EQ(state.target_kbps().error().full(), "poisoned lock: another task failed inside");
  EXPECT_FALSE(state.apply_control(300));
}

}  // namespace
}  // namespace jorv::media
