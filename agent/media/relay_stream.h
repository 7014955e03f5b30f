#pragma once

// agent/media/ turns the console user's screen into pictures and the operator's input back into
// events: the capture backend and its newest-frame slot, black-frame detection, the encoders, the
// relay stream of JPEG pictures and the WebCodecs stream; on top of them media/webrtc/ (the WebRTC
// transport) and media/input/ (input injection, key codes, the clipboard). It runs only inside the
// remote helper, which reaches the media libraries through platform/turbojpeg_library.h. A feature:
// it may use the building blocks and collect/ (the macOS version); its subfolders may use it.
//
// The relay stream: the screen as a sequence of JPEG pictures in `remote_desktop_frame` messages,
// at most 30 a second, scaled into the viewer's box, unchanged screens not re-sent (but every
// 60th), following the viewer's live control changes and display switches.
//
// `run_relay_capture` is awaited by the remote helper's relay session task on the I/O thread; the
// loop itself runs on a thread of its own (it blocks on capture, encoding and sends), which the
// awaiting task always outlives: the wait ends only when the thread has ended. Cancelling the
// awaiting task sets the stop flag, so the loop ends within one turn (at most about 250 ms plus
// a send that waits for room).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/async/outbound_sender.h"
#include "agent/async/watch.h"
#include "agent/media/black_frame.h"
#include "agent/media/capture_backend.h"
#include "agent/media/display_follower.h"
#include "agent/media/jpeg_encoder.h"
#include "agent/media/stream_clock.h"
#include "agent/media/throttled_warning.h"
#include "shared/enums.h"
#include "shared/error.h"

namespace jorv::media {

inline constexpr uint32_t kRelayMaxFps = 30;

// What the viewer wants; the relay follows the latest value of its watch.
struct RelayControl {
  uint32_t target_width = 0;
  uint32_t target_height = 0;
  uint32_t target_fps = 0;
  std::optional<uint8_t> target_quality;
  bool operator==(const RelayControl&) const = default;
};
// "RelayControl { target_width: 1280, target_height: 720, target_fps: 30, target_quality: Some(80) }"
std::string relay_control_debug(const RelayControl& control);

// Frames a second for a requested rate: 0 gives 1, above 30 gives 30.
uint32_t relay_fps(uint32_t requested);
// The pause between turns at that rate: 1000 / fps whole milliseconds.
std::chrono::milliseconds relay_interval(uint32_t fps);

// The cells the remote helper publishes into while the session runs. Each cell's first value
// (version 0) counts as seen: it is the request's own.
struct RelayWatches {
  async::WatchCell<RelayControl> control;
  async::WatchCell<uint32_t> requested_display;
};

struct RelaySessionIds {
  std::string device_id;
  std::string session_id;
};

// One relay session's loop, step by step: `start` once, then `turn` until it returns false. Used by
// one thread. The source, clock and encoder are borrowed for the loop's life.
class RelayLoop {
 public:
  RelayLoop(RelaySessionIds ids, RelayControl initial, std::optional<uint32_t> requested_display_id,
            OutboundSender sender, RelayWatches watches, std::shared_ptr<std::atomic<bool>> stop_requested,
            RelayClock& clock, JpegEncoder& encoder);

  // Logs the start, picks the requested display and sends the display list. false: the stop flag
  // was already set. An error: the source has no displays.
  Result<bool> start(CaptureSource& source);
  // One turn: control and display changes, one picture, pacing. false: the loop is over (stop flag
  // set, or the outbound channel closed). An error: JPEG encoding failed.
  Result<bool> turn();

 private:
  enum class Sent { Yes, Skipped, ChannelClosed };
  void apply_control_change();
  void follow_display();
  Result<Sent> process(const CapturedFrame& frame);
  void send_diagnostic(std::string_view code, std::string_view severity, std::string message);
  bool stop_seen();

  RelaySessionIds ids_;
  RelayControl control_;
  std::optional<uint32_t> requested_display_id_;
  OutboundSender sender_;
  async::WatchCell<RelayControl> control_requests_;
  uint64_t control_seen_ = 0;
  DisplayFollower display_;
  std::shared_ptr<std::atomic<bool>> stop_;
  RelayClock& clock_;
  JpegEncoder& encoder_;
  CaptureSource* source_ = nullptr;

  std::chrono::milliseconds interval_;
  BlackFrameDetector detector_;
  ThrottledWarning capture_warning_;
  std::optional<uint64_t> last_hash_;
  uint32_t duplicates_ = 0;
  std::vector<uint8_t> scaled_;
};

// What a relay session is asked for.
struct RelayRequest {
  std::string device_id;
  std::string session_id;
  RelayControl control;  // the request's own; later ones arrive in `watches.control`
  std::optional<uint32_t> display_id;
  LinuxCaptureBackend capture_backend = LinuxCaptureBackend::Auto;
  OutboundSender sender;
  RelayWatches watches;
  std::shared_ptr<std::atomic<bool>> stop_requested;  // none: a flag of its own
};

// The relay session: opens capture, streams until the stop flag is set or the channel closes.
// Errors: "no displays available for relayed remote desktop[: {open error}]", "JPEG-encoding relay
// frame: {cause}", the media loader's error when TurboJPEG cannot be opened, and "relay capture
// thread panicked: {what}" when the loop threw.
boost::asio::awaitable<Result<Unit>> run_relay_capture(RelayRequest request);

}  // namespace jorv::media
