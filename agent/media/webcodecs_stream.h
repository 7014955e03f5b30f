#pragma once

// The WebCodecs stream: the console user's screen as encoded video, every packet one
// `remote_desktop_video_chunk` that the viewer's browser decodes as it arrives. No peer
// connection, no media framing: the chunks leave on the remote helper's message queue like any
// other report. Only display selection changes a running session; key frames come from the
// encoder's interval and from every newly opened encoder.
//
// Two halves. `webcodecs_session_task` runs on the helper's I/O thread: it opens capture (on the
// blocking pool), announces the displays, starts the encode loop and forwards what the loop
// produces until the loop ends, the stop flag is set or the outgoing queue is gone. The encode
// loop runs on one thread of the blocking pool, owning the capture source and the encoder; it hands
// packets and diagnostics to the task through a channel of 2, so a slow link slows capture
// instead of queueing pictures. The task outlives the loop: it awaits the loop's end
// (async/blocking_loop.h; never a thread join on the I/O thread). Setting the stop flag ends the
// loop within one frame (capture waits at most 250 ms on a still screen); cancelling the task sets
// it too, and the task still ends only after the loop.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent/async/bounded_queue.h"
#include "agent/async/outbound_sender.h"
#include "agent/async/watch.h"
#include "agent/media/black_frame.h"
#include "agent/media/capture_backend.h"
#include "agent/media/display_follower.h"
#include "agent/media/stream_clock.h"
#include "agent/media/throttled_warning.h"
#include "agent/media/video_encoder.h"
#include "shared/enums.h"
#include "shared/error.h"

namespace jorv::media {

inline constexpr uint32_t kWebCodecsMaxFps = 60;
inline constexpr std::size_t kEncodeEventCapacity = 2;

// 0 gives 1, above 60 gives 60.
uint32_t webcodecs_fps(uint32_t requested);
// 1000 / fps whole milliseconds (one second at 1 fps).
std::chrono::milliseconds webcodecs_interval(uint32_t fps);

struct EncodeDiagnostic {
  std::string code;
  std::string severity;
  std::string message;
};
// A packet, a black-frame transition (EnteredBlack or BecameVisible), or a diagnostic.
using EncodeEvent = std::variant<EncodedPacket, FrameObservation, EncodeDiagnostic>;

// The text of the loop's fatal error, written once by the loop before it ends and taken by the
// task after. Thread-safe.
class EncodeErrorSlot {
 public:
  void store(std::string text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
  }
  std::optional<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(text_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> text_;
};

// How the loop opens its encoders; `open_encoder` unless a test says otherwise.
using EncoderOpener = std::function<Result<FfmpegEncoder>(const EncoderConfig&)>;

struct WebCodecsLoopInputs {
  std::string session_id;
  async::Sender<EncodeEvent> events;
  std::shared_ptr<EncodeErrorSlot> error_slot;
  std::shared_ptr<std::atomic<bool>> stop_requested;
  // Its first value (version 0) counts as seen: the request's own display is chosen at the start.
  async::WatchCell<uint32_t> requested_display;
  uint32_t target_width = 0;
  uint32_t target_height = 0;
  uint32_t fps = 1;
  VideoCodec codec = VideoCodec::H264Software;
  EncodeSize encode_size;
  EncodeSize capture_size;
  // The helper's I/O thread, which the loop must never block.
  std::thread::id io_thread;
};

// The encode loop, step by step: `start` once, then `turn` until it returns false. Used by one
// thread; the source and clock are borrowed for the loop's life.
class WebCodecsLoop {
 public:
  WebCodecsLoop(WebCodecsLoopInputs inputs, CaptureSource& source, RelayClock& clock, EncoderOpener open);
  // Opens the first encoder and announces it. false: the loop is over (the encoder did not open,
  // its text now in the slot, or the task is gone).
  bool start();
  // One frame. false: the loop is over (stop flag, or the task is gone).
  bool turn();

 private:
  // false: the task is gone.
  bool follow_display();
  void reopen_for_display(uint32_t id);
  // false: the task is gone.
  bool send(EncodeEvent event);
  bool reopen_for(const CapturedFrame& frame);
  bool encode(const CapturedFrame& frame);
  void pace(RelayClock::time_point frame_start);

  WebCodecsLoopInputs in_;
  CaptureSource& source_;
  RelayClock& clock_;
  EncoderOpener open_;
  DisplayFollower display_;
  std::chrono::milliseconds interval_;
  std::optional<FfmpegEncoder> encoder_;
  EncodeSize capture_;
  EncodeSize encode_;
  BlackFrameDetector detector_;
  ThrottledWarning capture_warning_;
};

// The body of the encode thread: start, then turns until the loop is over.
void webcodecs_encode_loop(WebCodecsLoopInputs inputs, CaptureSource& source, RelayClock& clock, EncoderOpener open);

// What a test replaces; the defaults are the real capture backend, encoder and clock.
struct WebCodecsSeams {
  std::function<std::unique_ptr<CaptureSource>(LinuxCaptureBackend)> open_source;
  EncoderOpener open_encoder;
  RelayClock* clock = nullptr;
};

// What a WebCodecs session is asked for.
struct WebCodecsRequest {
  std::string device_id;
  std::string session_id;
  std::optional<uint32_t> display_id;
  uint32_t target_width = 0;
  uint32_t target_height = 0;
  uint32_t target_fps = 0;
  LinuxCaptureBackend capture_backend = LinuxCaptureBackend::Auto;
  VideoCodec codec = VideoCodec::H264Software;
  OutboundSender sender;
  async::WatchCell<uint32_t> requested_display;
  std::shared_ptr<std::atomic<bool>> stop_requested;  // none: a flag of its own
};

// One WebCodecs session, awaited by the remote helper's session task on its I/O thread, which
// then reports the outcome and sends `remote_desktop_closed`. `blocking` is the runtime's pool:
// capture opens there and the encode loop takes one of its threads for the session's life.
// Errors: "no displays available for WebCodecs remote desktop[: {open error}]", "WebCodecs encode
// thread failed: {text}" (e.g. "opening encoder: …", "encoder libaom-av1 (id AV1) not
// available"), "WebCodecs encode thread panicked: {text}". A chunk the queue refuses ends the
// session without error.
boost::asio::awaitable<Result<Unit>> webcodecs_session_task(WebCodecsRequest request,
                                                            boost::asio::any_io_executor blocking,
                                                            WebCodecsSeams seams = {});

}  // namespace jorv::media
