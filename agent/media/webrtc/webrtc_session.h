#pragma once

// A WebRTC session of the remote helper: the peer connection that answers the operator's offer
// with one outgoing video track, created by `create_webrtc_session`; the operator's candidates
// applied by `add_remote_ice_candidate`; and the target bitrate the control handler sets and the
// encode thread reads.
//
// Both operations run on the helper's I/O thread and await the stack through its completions.
// Every awaited stack step fails with its own text after MediaTimings::webrtc_step_limit, so a
// stack that never answers cannot hold a session forever. A failure of `create_webrtc_session`
// closes what it built (on the blocking pool). The returned session holds one handle of each
// shared object; the caller keeps it for the stream's life and clones the handles for its table.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent/async/outbound_sender.h"
#include "agent/media/webrtc/webrtc_stack.h"
#include "shared/error.h"
#include "shared/remote_desktop.h"
#include "shared/server_message.h"

namespace jorv::media {

inline constexpr std::string_view kVideoTrackId = "video";
inline constexpr std::string_view kVideoStreamId = "jorv-remote-desktop";
inline constexpr uint32_t kMinControlBitrateKbps = 200;

// The session's target video bitrate (kbit/s) behind a blocking mutex: the encode thread reads it
// every frame, the control handler writes it. A holder that throws inside `with_lock` poisons it;
// every later access then fails with "poisoned lock: another task failed inside". Thread-safe.
class AdaptiveBitrateState {
 public:
  explicit AdaptiveBitrateState(uint32_t kbps) : kbps_(kbps) {}
  Result<uint32_t> target_kbps() const;
  // Stores max(requested, 200) when a value is given; returns what is stored after.
  Result<uint32_t> apply_control(std::optional<uint32_t> max_bitrate_kbps);
  // Runs fn(value&) under the lock; an exception from fn poisons the state and is rethrown.
  template <class Fn>
  Result<Unit> with_lock(Fn&& fn) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return poisoned_error();
    try {
      fn(kbps_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
    return Unit{};
  }

 private:
  static Unexpected<Error> poisoned_error();
  mutable std::mutex mutex_;
  uint32_t kbps_;
  bool poisoned_ = false;
};

struct WebRtcSession {
  std::shared_ptr<webrtc::PeerConnection> peer_connection;
  std::shared_ptr<webrtc::VideoTrack> video_track;
  std::shared_ptr<AdaptiveBitrateState> adaptive_bitrate;
  VideoCodec codec = VideoCodec::H264Software;
  uint32_t target_width = 0;
  uint32_t target_height = 0;
  uint32_t target_fps = 0;
  std::string answer_sdp;
};

// Checks what the stack's parser would take on trust: not empty, "v=0" first, every line a
// one-letter type and "=", the o, s and t lines, at least one media section. Errors are the reason
// alone ("the offer is empty").
Result<Unit> check_sdp_offer(std::string_view sdp);

// Creates the stack, the peer connection, the track and the answer, in that order. Errors
// (outermost text first): "registering video codec on media engine", "registering high-profile
// H264 codec on media engine", "registering default interceptors", "creating peer connection",
// "adding video track", "parsing SDP offer: {reason}" (alone), "registering video codec on media
// engine" (the offer has no format of the codec), "setting remote description", "creating
// answer", "setting local description", "no local description after set_local_description"
// (alone). `blocking` is the pool `make_stack` runs on and a failed session's peer connection is
// closed on.
boost::asio::awaitable<Result<WebRtcSession>> create_webrtc_session(
    const webrtc::WebRtcStackFactory& make_stack, std::string device_id, std::string session_id, std::string offer,
    std::vector<IceServer> ice_servers, NegotiatedCodec codec, OutboundSender sender,
    boost::asio::any_io_executor blocking);

// Hands one operator candidate to the peer connection: the text unchanged, the mid as given, the
// index's low 16 bits. Error: "adding remote ICE candidate" over the stack's. Logs nothing.
boost::asio::awaitable<Result<Unit>> add_remote_ice_candidate(std::shared_ptr<webrtc::PeerConnection> peer_connection,
                                                              std::string candidate, std::optional<std::string> sdp_mid,
                                                              std::optional<uint32_t> sdp_m_line_index);

}  // namespace jorv::media
