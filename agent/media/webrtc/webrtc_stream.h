#pragma once

// The WebRTC video stream: the console user's screen as the session's outgoing video track, until
// the peer connection ends.
//
// Two halves. The stream task (`stream_webrtc_video`, on the helper's I/O thread) opens capture on
// the blocking pool, announces the displays, starts the encode loop on one pool thread and writes
// every packet the loop hands over as one media sample lasting one frame interval; it stops when
// the session's `peer_ended` cell changes (Disconnected, Failed, Closed, or the state handler
// gone). The encode loop owns the capture source and the encoder: it paces itself to the frame
// rate, follows display switches and the adaptive bitrate's tiers, and hands packets over through
// a channel of 8, so a slow link slows capture instead of queueing pictures. The task outlives the
// loop without joining a thread on the I/O thread: it awaits the loop's end (async/blocking_loop.h),
// also when it ends by a failed write or is cancelled.
//
// Key frames come from the encoder (its interval and every newly opened encoder), and on a still
// screen, where capture delivers nothing, from the loop: it encodes its last picture again as a key
// frame every MediaTimings::webrtc_still_repeat, so a browser that lost a packet sees a whole
// picture again without waiting for the screen to change. The bitrate changes only through the
// session's `AdaptiveBitrateState`. Log target "jorv_agent::webrtc".

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent/async/bounded_queue.h"
#include "agent/async/outbound_sender.h"
#include "agent/async/watch.h"
#include "agent/logging/log.h"
#include "agent/media/capture_backend.h"
#include "agent/media/stream_clock.h"
#include "agent/media/throttled_warning.h"
#include "agent/media/video_encoder.h"
#include "agent/media/webcodecs_stream.h"
#include "agent/media/webrtc/webrtc_session.h"
#include "shared/enums.h"
#include "shared/error.h"

namespace jorv::media {

inline constexpr std::size_t kWebRtcPacketCapacity = 8;

// 1000 / max(fps, 1) whole milliseconds: the pacing of a turn and the duration of a sample.
std::chrono::milliseconds webrtc_frame_interval(uint32_t fps);

// The encode size for a stored target bitrate: the base scaled by 0.5 below 601 kbit/s, 0.75 up to
// 1200, 1 above; each side even and at least 2.
EncodeSize webrtc_tier_size(EncodeSize base, uint32_t target_kbps);

// Everything the encode loop owns besides the source and the clock.
struct WebRtcEncodeContext {
  std::string session_id;
  std::shared_ptr<std::atomic<bool>> stop;
  async::WatchCell<uint32_t> requested_display;
  uint64_t display_seen = 0;  // the version of `requested_display` already acted on
  std::shared_ptr<AdaptiveBitrateState> adaptive_bitrate;
  async::Sender<EncodedPacket> packets;
  EncodeSize capture;
  EncodeSize encode;
  EncodeSize max;  // the session's target size
  uint32_t fps = 0;
  VideoCodec codec = VideoCodec::H264Software;
  std::thread::id io_thread;  // the helper's I/O thread, which the loop must never block
};

// The encode loop, step by step: `start` once, then `turn` until it returns false. Used by one
// thread; the source and clock are borrowed for the loop's life.
class WebRtcEncodeLoop {
 public:
  WebRtcEncodeLoop(WebRtcEncodeContext context, CaptureSource& source, RelayClock& clock, EncoderOpener open);
  // Opens the first encoder. false: the loop is over (logged).
  bool start();
  // One frame. false: the loop is over (stop flag, or the channel closed).
  bool turn();
  const EncoderConfig& encoder_config() const { return encoder_->config(); }
  EncodeSize base() const { return base_; }

 private:
  // A change of the encoder that failed: tried again no sooner than `next_try`; warned of at most
  // once per warning interval.
  struct Retry {
    std::optional<RelayClock::time_point> next_try;
    ThrottledWarning warning;
  };
  void switch_display();
  void adapt();
  bool may_try(const Retry& retry) const;
  void failed(Retry& retry, std::string_view text, std::initializer_list<log::Field> fields);
  bool hand_over(std::vector<EncodedPacket> packets);
  // Encodes `picture` and hands its packets over; false: the channel closed.
  bool encode(const CapturedFrame& picture, bool keyframe);

  WebRtcEncodeContext ctx_;
  CaptureSource& source_;
  RelayClock& clock_;
  EncoderOpener open_;
  std::chrono::milliseconds interval_;
  std::optional<FfmpegEncoder> encoder_;
  EncodeSize base_;
  Retry resize_retry_;
  Retry bitrate_retry_;
  // The picture last encoded from capture, while it is of the current display; when it was last sent.
  std::optional<CapturedFrame> last_picture_;
  RelayClock::time_point last_sent_{};
};

// What a test replaces; the defaults are the real capture backend, encoder and clock.
struct WebRtcStreamSeams {
  std::function<std::unique_ptr<CaptureSource>(LinuxCaptureBackend)> open_source;
  EncoderOpener open_encoder;
  RelayClock* clock = nullptr;
};

// Runs the session's video until the peer connection ends (success), the encode loop ends (the
// first encoder did not open: success, logged), a sample cannot be written ("writing sample to
// video track"), the loop throws ("WebRTC encode thread panicked") or capture has no display ("no
// displays available for capture"). Installs the session's state handler first. Closes nothing
// and sends no `remote_desktop_closed`: the caller does. `blocking` is the runtime's pool.
boost::asio::awaitable<Result<Unit>> stream_webrtc_video(const WebRtcSession& session, std::string device_id,
                                                         std::string session_id, OutboundSender sender,
                                                         async::WatchCell<uint32_t> requested_display,
                                                         LinuxCaptureBackend capture_preference,
                                                         boost::asio::any_io_executor blocking,
                                                         WebRtcStreamSeams seams = {});

}  // namespace jorv::media
