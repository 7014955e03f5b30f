// Creating a WebRTC session's peer connection and answer, and applying the operator's candidates.

#include "agent/media/webrtc/webrtc_session.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "agent/async/blocking.h"
#include "agent/async/watch.h"
#include "agent/media/media_timings.h"
#include "agent/media/video_encoder.h"
#include "agent/media/webrtc/webrtc_config.h"
#include "agent/media/webrtc/webrtc_reports.h"

namespace jorv::media {

namespace asio = boost::asio;

Unexpected<Error> AdaptiveBitrateState::poisoned_error() { return fail("poisoned lock: another task failed inside"); }

Result<uint32_t> AdaptiveBitrateState::target_kbps() const {
  std::lock_guard lock(mutex_);
  if (poisoned_) return poisoned_error();
  return kbps_;
}

Result<uint32_t> AdaptiveBitrateState::apply_control(std::optional<uint32_t> max_bitrate_kbps) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return poisoned_error();
  if (max_bitrate_kbps) kbps_ = std::max(*max_bitrate_kbps, kMinControlBitrateKbps);
  return kbps_;
}

namespace {

// Starts one stack operation and awaits its completion, at most the step limit. The completion
// may come on any thread, inline or after the limit (then it is dropped).
template <class T>
asio::awaitable<Result<T>> await_step(std::string_view text, const std::function<void(webrtc::Completion<T>)>& start) {
  using namespace asio::experimental::awaitable_operators;
  async::WatchCell<std::optional<Result<T>>> outcome(std::nullopt);
  start([outcome](Result<T> result) mutable { outcome.set(std::move(result)); });
  const auto limit = media_timings().webrtc_step_limit;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto done = [](const std::optional<Result<T>>& o) { return o.has_value(); };
  try {
    co_await (outcome.wait_for(done) || timer.async_wait(asio::use_awaitable));
  } catch (const asio::multiple_exceptions& e) {
    std::rethrow_exception(e.first_exception());  // both cancelled: the task's cancellation
  }
  std::optional<Result<T>> result = outcome.get();
  if (!result) {
    co_return fail(Error::format("the WebRTC stack did not answer within {} ms", limit.count()).context(std::string(text)));
  }
  if (!*result) co_return fail(std::move(result->error()).context(std::string(text)));
  co_return std::move(**result);
}

std::vector<std::string_view> sdp_lines(std::string_view sdp) {
  std::vector<std::string_view> lines;
  while (!sdp.empty()) {
    const auto end = sdp.find('\n');
    std::string_view line = sdp.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    sdp.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Everything built so far, closed on the pool unless the session is handed out.
struct Teardown {
  asio::any_io_executor blocking;
  std::shared_ptr<webrtc::PeerConnection> peer_connection;
  ~Teardown() {
    if (peer_connection) asio::post(blocking, [pc = std::move(peer_connection)] { pc->close(); });
  }
};

}  // namespace

Result<Unit> check_sdp_offer(std::string_view sdp) {
  const auto lines = sdp_lines(sdp);
  if (lines.empty()) return fail("the offer is empty");
  if (lines.front() != "v=0") return fail("the offer does not start with \"v=0\"");
  bool origin = false, name = false, timing = false, media = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') {
      return fail("line {} of the offer is not of the form x=value", i + 1);
    }
    origin |= line[0] == 'o';
    name |= line[0] == 's';
    timing |= line[0] == 't';
    media |= line[0] == 'm';
  }
  if (!origin) return fail("the offer has no o= line");
  if (!name) return fail("the offer has no s= line");
  if (!timing) return fail("the offer has no t= line");
  if (!media) return fail("the offer has no media section");
  return Unit{};
}

asio::awaitable<Result<WebRtcSession>> create_webrtc_session(const webrtc::WebRtcStackFactory& make_stack,
                                                             std::string device_id, std::string session_id,
                                                             std::string offer,
                                                             std::vector<IceServer> ice_servers,
                                                             NegotiatedCodec codec, OutboundSender sender,
                                                             asio::any_io_executor blocking) {
  using webrtc::Completion;
  using webrtc::PeerConnection;
  const auto registrations = video_codec_registrations(codec.codec);
  // The first stack starts GStreamer, which may scan its plugin registry for seconds: the helper's
  // read loop must go on meanwhile (a close, input, the browser's early candidates).
  auto stack = co_await async::run_blocking(blocking, make_stack);
  if (!stack) co_return fail(std::move(stack.error()).context("registering video codec on media engine"));
  if (auto r = (*stack)->register_video_codec(registrations[0]); !r) {
    co_return fail(std::move(r.error()).context("registering video codec on media engine"));
  }
  if (registrations.size() > 1) {
    if (auto r = (*stack)->register_video_codec(registrations[1]); !r) {
      co_return fail(std::move(r.error()).context("registering high-profile H264 codec on media engine"));
    }
  }
  if (auto r = (*stack)->register_default_interceptors(); !r) {
    co_return fail(std::move(r.error()).context("registering default interceptors"));
  }

  webrtc::PeerConnectionConfig config{rtc_ice_servers(ice_servers)};
  const std::function<void(Completion<std::shared_ptr<PeerConnection>>)> create = [&](auto done) {
    (*stack)->create_peer_connection(std::move(config), std::move(done));
  };
  auto created = co_await await_step("creating peer connection", create);
  if (!created) co_return fail(std::move(created.error()));
  Teardown teardown{blocking, *created};
  PeerConnection& pc = **created;

  const webrtc::CodecCapability capability = rtp_codec_capability(codec.codec);
  const std::function<void(Completion<std::shared_ptr<webrtc::VideoTrack>>)> add_track = [&](auto done) {
    pc.add_video_track(capability, std::string(kVideoTrackId), std::string(kVideoStreamId), std::move(done));
  };
  auto track = co_await await_step("adding video track", add_track);
  if (!track) co_return fail(std::move(track.error()));

  const auto io = co_await asio::this_coro::executor;
  pc.set_local_candidate_handler(local_candidate_handler(io, device_id, session_id, sender));

  if (auto checked = check_sdp_offer(offer); !checked) {
    co_return fail("parsing SDP offer: {}", checked.error().full());
  }
  auto parsed = pc.parse_offer(offer);
  if (!parsed) co_return fail("parsing SDP offer: {}", parsed.error().full());
  if (auto chosen = pc.choose_offer_codec(*parsed); !chosen) {
    co_return fail(std::move(chosen.error()).context("registering video codec on media engine"));
  }

  const std::function<void(Completion<Unit>)> set_remote = [&](auto done) {
    pc.set_remote_description(std::move(*parsed), std::move(done));
  };
  if (auto r = co_await await_step("setting remote description", set_remote); !r) co_return fail(std::move(r.error()));

  const std::function<void(Completion<webrtc::SessionDescription>)> answer = [&](auto done) {
    pc.create_answer(std::move(done));
  };
  auto answered = co_await await_step("creating answer", answer);
  if (!answered) co_return fail(std::move(answered.error()));

  const std::function<void(Completion<Unit>)> set_local = [&](auto done) {
    pc.set_local_description(std::move(*answered), std::move(done));
  };
  if (auto r = co_await await_step("setting local description", set_local); !r) co_return fail(std::move(r.error()));

  const std::function<void(Completion<std::optional<webrtc::SessionDescription>>)> read_local = [&](auto done) {
    pc.local_description(std::move(done));
  };
  auto local = co_await await_step("reading local description", read_local);
  if (!local) co_return fail(std::move(local.error()));
  if (!*local) co_return fail("no local description after set_local_description");

  WebRtcSession session;
  session.peer_connection = std::move(teardown.peer_connection);
  session.video_track = std::move(*track);
  session.adaptive_bitrate = std::make_shared<AdaptiveBitrateState>(
      default_bitrate_kbps(codec.codec, codec.target_width, codec.target_height));
  session.codec = codec.codec;
  session.target_width = codec.target_width;
  session.target_height = codec.target_height;
  session.target_fps = codec.target_fps;
  session.answer_sdp = std::move((*local)->sdp);
  co_return std::move(session);
}

asio::awaitable<Result<Unit>> add_remote_ice_candidate(std::shared_ptr<webrtc::PeerConnection> peer_connection,
                                                       std::string candidate, std::optional<std::string> sdp_mid,
                                                       std::optional<uint32_t> sdp_m_line_index) {
  webrtc::RemoteIceCandidate init{std::move(candidate), std::move(sdp_mid), std::nullopt};
  if (sdp_m_line_index) init.sdp_mline_index = static_cast<uint16_t>(*sdp_m_line_index & 0xFFFFu);
  const std::function<void(webrtc::Completion<Unit>)> add = [&](auto done) {
    peer_connection->add_ice_candidate(std::move(init), std::move(done));
  };
  co_return co_await await_step("adding remote ICE candidate", add);
}

}  // namespace jorv::media
