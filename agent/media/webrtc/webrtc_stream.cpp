// The WebRTC video stream: the encode loop on its pool thread and the task that writes its samples.

#include "agent/media/webrtc/webrtc_stream.h"

#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent/async/blocking.h"
#include "agent/async/blocking_loop.h"
#include "agent/async/spawn.h"
#include "agent/logging/log_targets.h"
#include "agent/media/media_timings.h"
#include "agent/media/webrtc/webrtc_reports.h"

namespace jorv::media {

namespace asio = boost::asio;
using log::kv;

namespace {
constexpr std::string_view kNotOnPoolText =
    "WebRTC encode thread is not inside the async runtime's blocking pool; refusing to block its I/O thread";
}

// Whole-number division: 30 fps gives 33 ms, 0 fps counts as 1 and gives 1000 ms, and a rate above
// 1000 gives 0, which leaves a turn without any pause.
std::chrono::milliseconds webrtc_frame_interval(uint32_t fps) { return std::chrono::milliseconds(1000 / std::max(fps, 1u)); }

// A 1366x768 base at 600 kbit/s is halved to 683x384, and the odd side drops to 682. At 601 the
// factor is already 0.75 and at 1201 it is 1.
EncodeSize webrtc_tier_size(EncodeSize base, uint32_t target_kbps) {
  const float scale = target_kbps < 601 ? 0.5f : target_kbps <= 1200 ? 0.75f : 1.0f;
  auto side = [scale](uint32_t v) {
    // The floor of 2 comes before the lowest bit is cleared, so a tiny side ends at 2 and cannot
    // round down to 0.
    return std::max(static_cast<uint32_t>(static_cast<float>(v) * scale), 2u) & ~1u;
  };
  return {side(base.width), side(base.height)};
}

// `ctx_` is declared before `interval_` and `base_`, so it is filled first. Their initialisers
// have to read `ctx_`, because the `context` parameter has been moved from by then.
WebRtcEncodeLoop::WebRtcEncodeLoop(WebRtcEncodeContext context, CaptureSource& source, RelayClock& clock,
                                   EncoderOpener open)
    : ctx_(std::move(context)),
      source_(source),
      clock_(clock),
      open_(std::move(open)),
      interval_(webrtc_frame_interval(ctx_.fps)),
      base_(ctx_.encode) {
  if (!open_) open_ = [](const EncoderConfig& config) { return open_encoder(config); };
}

// Opens at the full base size with the codec's default bitrate; the first turn's `adapt` then
// brings both to the stored target. `turn` and `encoder_config` dereference `encoder_`, so neither
// may run unless this returned true.
bool WebRtcEncodeLoop::start() {
  auto opened = open_({ctx_.codec, ctx_.encode.width, ctx_.encode.height, ctx_.capture.width, ctx_.capture.height,
                       ctx_.fps, default_bitrate_kbps(ctx_.codec, ctx_.encode.width, ctx_.encode.height)});
  if (!opened) {
    log::error(kWebRtcTarget, "opening encoder", {kv("error", opened.error().message())});
    return false;
  }
  encoder_.emplace(std::move(*opened));
  // The loop blocks in capture, in sleeps and in `blocking_send`. On the I/O thread that would
  // also stall the sample writer that empties the channel, so the loop refuses to run there.
  if (std::this_thread::get_id() == ctx_.io_thread) {
    log::error(kWebRtcTarget, kNotOnPoolText, {kv("session_id", ctx_.session_id)});
    return false;
  }
  return true;
}

// Follows the cell by version, not by value, so a new request for the same display id still
// reaches the source.
void WebRtcEncodeLoop::switch_display() {
  if (ctx_.requested_display.closed()) return;
  const auto latest = ctx_.requested_display.get_versioned();
  if (latest.version == ctx_.display_seen) return;
  // Marked as seen before the switch is tried: a request that fails is logged once and not
  // repeated on every frame. Another attempt needs a new version in the cell.
  ctx_.display_seen = latest.version;
  const uint32_t id = latest.value;
  auto switched = source_.select_display(id);
  if (!switched) {
    log::warn(kWebRtcTarget, "failed to switch WebRTC capture display",
              {kv("error", switched.error().message()), kv("display_id", id)});
    return;
  }
  // A false value means the source changed nothing, so the encoder and the kept picture still fit.
  if (!*switched) return;
  for (const DisplayInfo& display : source_.displays()) {
    if (display.id != id) continue;
    const EncodeSize capture{display.width, display.height};
    const EncodeSize encode = fit_encode_size(ctx_.max.width, ctx_.max.height, capture.width, capture.height);
    // The new encoder is opened beside the old one, which is replaced further down once the
    // opening has succeeded. `encoder_` therefore holds a value throughout.
    auto opened = open_({ctx_.codec, encode.width, encode.height, capture.width, capture.height, ctx_.fps,
                         default_bitrate_kbps(ctx_.codec, encode.width, encode.height)});
    if (!opened) {
      log::error(kWebRtcTarget, "reopening WebRTC encoder after display switch", {kv("error", opened.error().message())});
      return;
    }
    log::info(kWebRtcTarget, "switched WebRTC capture to new display",
              {kv("display_id", id), kv("width", encode.width), kv("height", encode.height)});
    encoder_.emplace(std::move(*opened));
    ctx_.capture = capture;
    // `adapt` runs next in the same turn and scales from this base, so the new display gets the
    // size of the current bitrate tier at once.
    base_ = encode;
    last_picture_.reset();  // the other display's size: the new encoder cannot take it
    return;
  }
}

// An empty `next_try` means no failure is pending, so the change may be tried immediately.
bool WebRtcEncodeLoop::may_try(const Retry& retry) const { return !retry.next_try || clock_.now() >= *retry.next_try; }

// Shared by the resize and the bitrate change, each with its own `Retry`, so a failing resize does
// not hold back a bitrate update.
void WebRtcEncodeLoop::failed(Retry& retry, std::string_view text, std::initializer_list<log::Field> fields) {
  // The encoder fails every frame until a change succeeds: retrying each frame would spin and flood.
  const auto now = clock_.now();
  retry.next_try = now + media_timings().webrtc_encoder_retry;
  retry.warning.log(now, media_timings().webrtc_encoder_warning_interval, kWebRtcTarget, text, text, fields);
}

// Compares what the encoder runs with against the stored target on each turn, instead of waiting
// for a change event. A change that failed is thus still seen as outstanding and is tried again
// once its retry time has come.
void WebRtcEncodeLoop::adapt() {
  auto stored = ctx_.adaptive_bitrate->target_kbps();
  if (!stored) {
    log::warn(kWebRtcTarget, "adaptive bitrate state poisoned; keeping current encoder settings",
              {kv("error", stored.error().message())});
    return;
  }
  const EncodeSize target = webrtc_tier_size(base_, *stored);
  const EncoderConfig& current = encoder_->config();
  if (target != EncodeSize{current.width, current.height} && may_try(resize_retry_)) {
    if (auto r = encoder_->reopen_encoder(target.width, target.height); r) {
      log::info(kWebRtcTarget, "remote desktop encoder resolution updated",
                {kv("width", target.width), kv("height", target.height)});
      // Success clears the waiting time along with the warning throttle, so the next tier change
      // is tried without delay and its first failure is treated as new.
      resize_retry_ = {};
    } else {
      failed(resize_retry_, "remote desktop encoder resolution update failed",
             {kv("error", r.error().message()), kv("width", target.width), kv("height", target.height)});
    }
  }
  // Checked after the resize and against the encoder's present config, so a turn can change both
  // size and bitrate.
  if (*stored != encoder_->config().bitrate_kbps && may_try(bitrate_retry_)) {
    if (auto r = encoder_->set_bitrate(*stored); r) {
      log::info(kWebRtcTarget, "remote desktop encoder bitrate updated", {kv("max_bitrate_kbps", *stored)});
      bitrate_retry_ = {};
    } else {
      failed(bitrate_retry_, "remote desktop encoder bitrate update failed",
             {kv("error", r.error().message()), kv("max_bitrate_kbps", *stored)});
    }
  }
}

// Blocks while the channel is full, which is how a slow writer slows capture. A closed channel
// gives false and the remaining packets are dropped; an empty list, from an encoder that has
// nothing ready, counts as success.
bool WebRtcEncodeLoop::hand_over(std::vector<EncodedPacket> packets) {
  for (EncodedPacket& packet : packets) {
    if (!ctx_.packets.blocking_send(std::move(packet))) return false;
  }
  return true;
}

bool WebRtcEncodeLoop::encode(const CapturedFrame& picture, bool keyframe) {
  // Stamped before encoding and also when encoding fails, so on a still screen a failing encoder
  // is asked again after the repeat interval and not on every turn.
  last_sent_ = clock_.now();
  auto packets = encoder_->encode_frame(picture.data, keyframe);
  if (!packets) {
    log::warn(kWebRtcTarget, "encode failed", {kv("error", packets.error().message())});
    // One failed frame does not end the stream; false is kept for a closed channel.
    return true;
  }
  return hand_over(std::move(*packets));
}

// The order matters: the stop flag comes first, then the display and encoder settings, so that the
// frame captured afterwards meets an encoder that already fits it.
bool WebRtcEncodeLoop::turn() {
  const auto start = clock_.now();
  if (ctx_.stop->load(std::memory_order_acquire)) return false;
  switch_display();
  adapt();
  // Three outcomes: an error is logged and the turn merely paced, a picture is encoded, and an
  // empty result means that nothing changed on screen, which may trigger the repeat.
  auto frame = source_.next_frame();
  bool go_on = true;
  if (!frame) {
    log::warn(kWebRtcTarget, "capture failed", {kv("error", frame.error().message())});
  } else if (*frame) {
    // The older picture's buffer goes back first, so the next delivery can fill it.
    if (last_picture_) source_.recycle(std::move(*std::exchange(last_picture_, std::nullopt)));
    // Kept after encoding because a still screen delivers nothing more, and the repeat needs these
    // pixels.
    last_picture_ = std::move(**frame);
    go_on = encode(*last_picture_, false);
  } else if (last_picture_ && start - last_sent_ >= media_timings().webrtc_still_repeat) {
    go_on = encode(*last_picture_, true);
  }
  if (!go_on) return false;
  // At 30 fps the interval is 33 ms: a turn that took 12 ms sleeps 21 ms, and one that took 40 ms
  // goes on at once. Lost time is not made up by shorter later turns.
  const auto elapsed = clock_.now() - start;
  if (elapsed < interval_) clock_.sleep_for(interval_ - elapsed);
  return true;
}

namespace {

// The encode thread cannot await a cell, so this task turns its change into the atomic flag that
// `turn` polls. The result of `changed` is ignored because a closed cell has to stop the loop as
// well.
asio::awaitable<void> stop_flag_bridge(async::WatchCell<bool> peer_ended, std::shared_ptr<std::atomic<bool>> stop) {
  (void)co_await peer_ended.changed(0);
  stop->store(true, std::memory_order_release);
}

// Falls back to the first display when none is marked primary. The list must not be empty, which
// the caller checks beforehand.
DisplayInfo captured_display(const std::vector<DisplayInfo>& displays) {
  for (const DisplayInfo& d : displays) {
    if (d.is_primary) return d;
  }
  return displays.front();
}

// What the sample writer needs besides the channel.
struct SampleWriter {
  // Both references point into the caller's coroutine, which awaits the writer to its end and so
  // keeps them valid.
  const WebRtcSession& session;
  const std::string& session_id;
  async::WatchCell<bool> peer_ended;
  std::shared_ptr<std::atomic<bool>> stop;
  // Set when the writer is done: a loop that has not started by then never does.
  std::shared_ptr<std::atomic<bool>> abandoned;
};

// Writes every packet the loop hands over as one sample until the peer connection ends, the loop
// ends or a write fails; then sets the stop flag and lets go of the channel, so the loop ends too.
asio::awaitable<Result<Unit>> write_samples(SampleWriter w, async::Receiver<EncodedPacket> receiver) {
  using namespace asio::experimental::awaitable_operators;
  // Derived from the rounded frame interval, so 30 fps gives samples of 33,000,000 ns, in step
  // with the loop's pacing.
  const auto sample_duration =
      std::chrono::duration_cast<std::chrono::nanoseconds>(webrtc_frame_interval(w.session.target_fps));
  Result<Unit> written = Unit{};
  for (;;) {
    std::variant<std::optional<EncodedPacket>, std::optional<async::Versioned<bool>>> next;
    try {
      // Waits for a packet and for the end of the peer at once, so a still screen with no packets
      // cannot delay the exit.
      next = co_await (receiver.receive() || w.peer_ended.changed(0));
    } catch (const asio::multiple_exceptions& e) {
      std::rethrow_exception(e.first_exception());  // both cancelled: the task's cancellation
    }
    if (next.index() == 1) {
      log::info(kWebRtcTarget, "peer connection closed, exiting encode loop", {kv("session_id", w.session_id)});
      break;
    }
    std::optional<EncodedPacket> packet = std::move(std::get<0>(next));
    if (!packet) break;  // the loop has ended
    if (auto sample = w.session.video_track->write_sample(packet->data, sample_duration); !sample) {
      written = fail(std::move(sample.error()).context("writing sample to video track"));
      break;
    }
  }
  w.abandoned->store(true, std::memory_order_release);
  w.stop->store(true, std::memory_order_release);
  // A loop blocked on a full channel does not look at the stop flag. Closing the receiver makes
  // its send fail and so releases it.
  receiver.close();
  co_return written;
}

}  // namespace

asio::awaitable<Result<Unit>> stream_webrtc_video(const WebRtcSession& session, std::string device_id,
                                                  std::string session_id, OutboundSender sender,
                                                  async::WatchCell<uint32_t> requested_display,
                                                  LinuxCaptureBackend capture_preference,
                                                  asio::any_io_executor blocking, WebRtcStreamSeams seams) {
  using namespace asio::experimental::awaitable_operators;
  auto io = co_await asio::this_coro::executor;
  async::WatchCell<bool> peer_ended(false);
  // Registered before the first wait, so a peer that goes away while capture is still opening is
  // already recorded in the cell.
  register_peer_state_handler(session.peer_connection, PeerEndedSender(peer_ended), sender, device_id, session_id, io);

  auto open = [&]() -> std::unique_ptr<CaptureSource> {
    if (seams.open_source) return seams.open_source(capture_preference);
    return open_capture_backend(capture_preference);
  };
  // The closure captures by reference, which holds because this coroutine stays suspended until
  // the closure has finished.
  std::unique_ptr<CaptureSource> source = co_await async::run_blocking(blocking, open);
  const std::vector<DisplayInfo> displays = source->displays();
  if (displays.empty()) co_return fail(no_displays_error(*source, "no displays available for capture"));
  const DisplayInfo current = captured_display(displays);
  AgentMessage announced = agent_msg::RemoteDesktopDisplays{device_id, session_id, displays, Envelope::now()};
  (void)co_await sender.send(std::move(announced));

  const EncodeSize capture{current.width, current.height};
  const EncodeSize encode = fit_encode_size(session.target_width, session.target_height, capture.width, capture.height);
  log::info(kWebRtcTarget, "starting WebRTC encode loop",
            {kv("self.codec", video_codec_variant_name(session.codec)), kv("width", encode.width),
             kv("height", encode.height)});

  auto [packets, receiver] = async::make_bounded_queue<EncodedPacket>(kWebRtcPacketCapacity);
  auto encode_stop = std::make_shared<std::atomic<bool>>(false);
  async::spawn_logged(io, "stop_flag_bridge", stop_flag_bridge(peer_ended, encode_stop));

  // The version read here counts as already seen, so the loop reacts to requests made after this
  // point. The thread id is that of the I/O thread running this coroutine, which `start` compares
  // with its own.
  WebRtcEncodeContext context{session_id,
                              encode_stop,
                              requested_display,
                              requested_display.get_versioned().version,
                              session.adaptive_bitrate,
                              std::move(packets),
                              capture,
                              encode,
                              {session.target_width, session.target_height},
                              session.target_fps,
                              session.codec,
                              std::this_thread::get_id()};
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  RelayClock* clock = seams.clock ? seams.clock : &steady_relay_clock();
  // false: abandoned before it started. The channel's sender and the backend go with the closure.
  auto encode_loop = [context = std::move(context), source = std::move(source), clock, abandoned,
                      open_encoder = seams.open_encoder]() mutable {
    // The pool may get to this closure late, after the writer has finished. Leaving here avoids
    // opening an encoder for a stream that is over.
    if (abandoned->load(std::memory_order_acquire)) return false;
    // The loop borrows the source that the closure owns, so the source outlives the loop and is
    // destroyed with the closure.
    WebRtcEncodeLoop loop(std::move(context), *source, *clock, std::move(open_encoder));
    if (loop.start()) {
      while (loop.turn()) {
      }
    }
    return true;
  };
  auto writing = write_samples({session, session_id, peer_ended, encode_stop, abandoned}, std::move(receiver));
  auto encoding = async::run_blocking_loop(blocking, encode_stop, std::move(encode_loop));
  // Both halves start when this is awaited and it completes when both have ended. Each reports its
  // failure as a value, so a failed write does not cut short the wait for the encode loop.
  auto both = std::move(writing) && std::move(encoding);
  auto [written, end] = co_await std::move(both);
  // A write failure is reported ahead of a panic in the loop, since the write error is what made
  // the writer stop the loop.
  if (!written) co_return fail(std::move(written.error()));
  if (end.panic) {
    log::error(kWebRtcTarget, "WebRTC encode thread panicked", {kv("session_id", session_id), kv("message", *end.panic)});
    co_return fail(Error(*end.panic).context("WebRTC encode thread panicked"));
  }
  if (!*end.value) {
    log::debug(kWebRtcTarget, "WebRTC encode thread join error (likely cancelled)",
               {kv("session_id", session_id), kv("join_err", "task was cancelled")});
  }
  co_return Unit{};
}

}  // namespace jorv::media
