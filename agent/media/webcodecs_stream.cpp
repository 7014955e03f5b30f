// The WebCodecs stream: the encode loop on its pool thread and the task that forwards its packets.

#include "agent/media/webcodecs_stream.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "agent/async/blocking.h"
#include "agent/async/blocking_loop.h"
#include "agent/logging/log.h"
#include "agent/logging/log_targets.h"
#include "agent/media/media_timings.h"
#include "shared/wire/base64.h"

namespace jorv::media {
namespace {

namespace asio = boost::asio;

// Serves both as the log line and as the error slot text, so the session task returns it under
// "WebCodecs encode thread failed".
constexpr std::string_view kNotOnPoolText =
    "WebCodecs encode thread is not inside the async runtime's blocking pool; refusing to block its I/O thread";
// Counted in base64 characters, not packet bytes: 65536 characters carry 49152 bytes of video.
constexpr std::size_t kFirstChunkReserve = 64 * 1024;
// Shared by the choice of the start display and by the follower inside the loop, so both log under
// the same target.
constexpr DisplayFollowTexts kDisplayTexts{
    kWebCodecsTarget, "failed to select requested display at WebCodecs session start; using default",
    "requested display not found at WebCodecs session start; using default",
    "failed to switch capture display; will retry", "giving up on display switch after retry window elapsed"};

// The opening bracket makes the length 1, so a longer string means an entry is already there and a
// comma is due. Two displays give "[0 1920x1080 primary, 1 1280x720]", none gives "[]".
std::string displays_text(const std::vector<DisplayInfo>& displays) {
  std::string out = "[";
  for (const DisplayInfo& d : displays) {
    if (out.size() > 1) out += ", ";
    out += fmt::format("{} {}x{}{}", d.id, d.width, d.height, d.is_primary ? " primary" : "");
  }
  return out + "]";
}

EncodeDiagnostic diagnostic_of(const BlackFrameDiagnostic& d) {
  return {std::string(d.code), std::string(d.severity), std::string(d.message)};
}

}  // namespace

// Zero becomes 1, so neither the encoder nor the interval is given a rate of zero.
uint32_t webcodecs_fps(uint32_t requested) { return requested == 0 ? 1 : std::min(requested, kWebCodecsMaxFps); }

// Integer division drops the fraction: 30 fps gives 33 ms and 60 fps gives 16 ms, slightly faster
// than asked. Rates of 0 and 1 both give a full second, which also keeps the division away from
// zero.
std::chrono::milliseconds webcodecs_interval(uint32_t fps) {
  return std::chrono::milliseconds(fps >= 2 ? 1000 / fps : 1000);
}

// The later members read from `in_` because `inputs` has already been moved from by then. The
// source and clock belong to the caller and must outlive the loop.
WebCodecsLoop::WebCodecsLoop(WebCodecsLoopInputs inputs, CaptureSource& source, RelayClock& clock, EncoderOpener open)
    : in_(std::move(inputs)),
      source_(source),
      clock_(clock),
      open_(std::move(open)),
      display_(in_.requested_display, kDisplayTexts),
      interval_(webcodecs_interval(in_.fps)),
      capture_(in_.capture_size),
      encode_(in_.encode_size) {
  // An empty opener means the real one, which goes through FFmpeg's own catalogue.
  if (!open_) open_ = [](const EncoderConfig& config) { return open_encoder(config); };
}

// May block while the bounded queue is full, which holds capture back to the pace of the
// forwarder. False means the receiving side is gone.
bool WebCodecsLoop::send(EncodeEvent event) { return static_cast<bool>(in_.events.blocking_send(std::move(event))); }

// Must succeed before the first turn(), which uses the encoder without checking that there is one.
// False ends the loop: an encoder or thread error leaves its text in the error slot, while a
// closed channel leaves the slot empty and counts as a normal end.
bool WebCodecsLoop::start() {
  // The bitrate follows the encode size, not the capture size, since the scaled picture is what
  // gets coded.
  const EncoderConfig config{in_.codec,         encode_.width, encode_.height, capture_.width, capture_.height,
                             in_.fps,           default_bitrate_kbps(in_.codec, encode_.width, encode_.height)};
  log::debug(kWebCodecsTarget, "opening WebCodecs encoder",
             {log::kv("session_id", in_.session_id), log::raw("initial_cfg", encoder_config_debug(config))});
  auto opened = open_(config);
  if (!opened) {
    const std::string text = opened.error().full();
    log::error(kWebCodecsTarget, "opening WebCodecs encoder failed", {log::kv("session_id", in_.session_id), log::kv("error", text)});
    in_.error_slot->store(text);
    return false;
  }
  encoder_.emplace(std::move(*opened));
  log::info(kWebCodecsTarget, "WebCodecs encoder opened",
            {log::kv("session_id", in_.session_id), log::kv("capture_w", capture_.width),
             log::kv("capture_h", capture_.height)});
  EncodeDiagnostic opened_note{"wc_encoder_opened", "info",
                               fmt::format("WebCodecs encoder opened: capture {}x{} \u2192 encode {}x{} @ {} fps",
                                           capture_.width, capture_.height, encode_.width, encode_.height, in_.fps)};
  if (!send(std::move(opened_note))) return false;
  // The loop sleeps and does blocking sends, which would stall every coroutine served by the I/O
  // thread. The id compared is that of the thread on which the session task built the inputs.
  if (std::this_thread::get_id() == in_.io_thread) {
    log::error(kWebCodecsTarget, kNotOnPoolText, {log::kv("session_id", in_.session_id)});
    in_.error_slot->store(std::string(kNotOnPoolText));
    return false;
  }
  return true;
}

// Runs before the capture in each turn, so a switch already applies to the frame taken next.
// Giving up on a switch does not end the stream: it is reported, and false comes back only when
// that report cannot be sent.
bool WebCodecsLoop::follow_display() {
  const DisplayFollower::Step step = display_.follow(source_, clock_, in_.session_id);
  if (step.switched_to) reopen_for_display(*step.switched_to);
  if (!step.gave_up) return true;
  EncodeDiagnostic failed{std::string(kDisplaySwitchFailedCode), std::string(kDisplaySwitchFailedSeverity),
                          std::move(*step.gave_up)};
  return send(std::move(failed));
}

// Takes the new size from the source's display list, ahead of the first frame. If the id is not
// listed or the encoder cannot open, `capture_` keeps the old size, so a frame of another size
// still reaches reopen_for() through the check in turn().
void WebCodecsLoop::reopen_for_display(uint32_t id) {
  for (const DisplayInfo& display : source_.displays()) {
    if (display.id != id) continue;
    const EncodeSize capture{display.width, display.height};
    // Fitted again from the viewer's target box, not from the previous encode size, so a small
    // display does not limit a larger one after it. With a 1920x1080 target, a 1440x2160 capture
    // is halved to 720x1080, and an 800x600 one stays as it is.
    const EncodeSize encode = fit_encode_size(in_.target_width, in_.target_height, capture.width, capture.height);
    log::info(kWebCodecsTarget, "reopening WebCodecs encoder for display switch",
              {log::kv("session_id", in_.session_id), log::kv("display_id", id), log::kv("old_capture_w", capture_.width),
               log::kv("old_capture_h", capture_.height), log::kv("new_capture_w", capture.width),
               log::kv("new_capture_h", capture.height), log::kv("new_encode_w", encode.width),
               log::kv("new_encode_h", encode.height)});
    auto opened = open_({in_.codec, encode.width, encode.height, capture.width, capture.height, in_.fps,
                         default_bitrate_kbps(in_.codec, encode.width, encode.height)});
    if (!opened) {
      log::error(kWebCodecsTarget, "reopening WebCodecs encoder after display switch",
                 {log::kv("session_id", in_.session_id), log::kv("error", opened.error().full())});
      return;
    }
    // The old encoder is replaced once the new one is open, so a failed open leaves a working
    // encoder in place. Packets still inside the old one are dropped, not flushed.
    encoder_.emplace(std::move(*opened));
    capture_ = capture;
    encode_ = encode;
    log::info(kWebCodecsTarget, "switched WebCodecs capture to new display",
              {log::kv("session_id", in_.session_id), log::kv("display_id", id), log::kv("width", encode.width),
               log::kv("height", encode.height)});
    return;
  }
}

// Handles a frame whose size differs from `capture_`, such as after a resolution change. On
// failure the sizes stay as they were, so the next frame mismatches again and retries; the caller
// skips this frame but keeps the loop running.
bool WebCodecsLoop::reopen_for(const CapturedFrame& frame) {
  log::warn(kWebCodecsTarget, "capture dimensions changed; reopening WebCodecs encoder",
            {log::kv("session_id", in_.session_id), log::kv("old_w", capture_.width), log::kv("old_h", capture_.height),
             log::kv("new_w", frame.width), log::kv("new_h", frame.height)});
  const EncodeSize capture{frame.width, frame.height};
  const EncodeSize encode = fit_encode_size(in_.target_width, in_.target_height, capture.width, capture.height);
  auto opened = open_({in_.codec, encode.width, encode.height, capture.width, capture.height, in_.fps,
                       default_bitrate_kbps(in_.codec, encode.width, encode.height)});
  if (!opened) {
    log::warn(kWebCodecsTarget, "failed to reopen WebCodecs encoder after capture resize; skipping frame",
              {log::kv("session_id", in_.session_id), log::kv("error", opened.error().full())});
    return false;
  }
  encoder_.emplace(std::move(*opened));
  capture_ = capture;
  encode_ = encode;
  // The two sizes in the text are the new capture and the new encode size, not old and new. The
  // result of the send is ignored, as a closed channel also fails the packet sends that follow.
  EncodeDiagnostic resized{"wc_encoder_resized", "info",
                           fmt::format("WebCodecs encoder reopened after capture resize: {}x{} \u2192 {}x{}",
                                       capture.width, capture.height, encode.width, encode.height)};
  (void)send(std::move(resized));
  return true;
}

// The result says whether the loop should go on, not whether the frame was coded. A codec error
// loses this frame and returns true, since the encoder stays usable; a closed channel returns
// false.
bool WebCodecsLoop::encode(const CapturedFrame& frame) {
  // The data must match the capture size the encoder was opened with, which turn() ensures first.
  // No key frame is requested, so they come at the encoder's own interval.
  auto packets = encoder_->encode_frame(frame.data);
  if (!packets) {
    log::warn(kWebCodecsTarget, "WebCodecs encode failed",
              {log::kv("session_id", in_.session_id), log::kv("error", packets.error().full())});
    return true;
  }
  log::trace(kWebCodecsTarget, "encoded frame", {log::kv("session_id", in_.session_id), log::kv("packet_count", packets->size())});
  // One picture may yield no packet or several, so an empty list is not an error.
  for (EncodedPacket& packet : *packets) {
    log::trace(kWebCodecsTarget, "encoder produced packet",
               {log::kv("session_id", in_.session_id), log::kv("is_keyframe", packet.is_keyframe),
                log::kv("is_config", packet.is_config), log::kv("bytes", packet.data.size())});
    if (!send(std::move(packet))) {
      log::debug(kWebCodecsTarget, "event channel receiver dropped, ending encode thread", {log::kv("session_id", in_.session_id)});
      return false;
    }
  }
  return true;
}

// Sleeps for what is left of the interval. At 30 fps (33 ms), a turn that took 20 ms sleeps 13 ms;
// one that took 40 ms returns at once, and the lost 7 ms are not caught up later.
void WebCodecsLoop::pace(RelayClock::time_point frame_start) {
  const auto elapsed = clock_.now() - frame_start;
  if (elapsed < interval_) clock_.sleep_for(interval_ - elapsed);
}

bool WebCodecsLoop::turn() {
  // Taken before any work, so display switching, capture, encoding and waiting on the queue all
  // count towards the interval.
  const auto frame_start = clock_.now();
  // Pairs with the release store in forward_events(). It is read once a turn, so a stop takes
  // effect after the current turn and its sleep.
  if (in_.stop_requested->load(std::memory_order_acquire)) return false;
  if (!follow_display()) return false;

  auto frame = source_.next_frame();
  if (!frame) {
    // A capture error is not fatal: the next turn tries again. The warning goes through a limiter
    // because a lasting failure would otherwise log on every turn, and pacing keeps such turns
    // from spinning.
    capture_warning_.log(clock_.now(), media_timings().capture_warning_interval, kWebCodecsTarget, "WebCodecs capture failed",
                         "WebCodecs capture failed (suppressed)",
                         {log::kv("session_id", in_.session_id), log::kv("error", frame.error().full())});
    pace(frame_start);
    return true;
  }
  // Success without a picture is distinct from an error: the backend simply had nothing to give
  // this time.
  if (!*frame) {
    log::trace(kWebCodecsTarget, "no frame available from capture backend", {log::kv("session_id", in_.session_id)});
    pace(frame_start);
    return true;
  }
  CapturedFrame& picture = **frame;
  log::trace(kWebCodecsTarget, "captured frame",
             {log::kv("session_id", in_.session_id), log::kv("width", picture.width), log::kv("height", picture.height)});

  bool go_on = true;
  // Every captured picture is observed, even one skipped later. An event goes out just when the
  // state changes, and ahead of the packets of the same picture.
  const FrameObservation seen = detector_.observe(picture);
  if (seen != FrameObservation::Unchanged && !send(seen)) {
    log::debug(kWebCodecsTarget, "event channel receiver dropped, ending encode thread", {log::kv("session_id", in_.session_id)});
    go_on = false;
  } else if (EncodeSize{picture.width, picture.height} == capture_ || reopen_for(picture)) {
    // Reached with `capture_` equal to the picture's size, either from before or because
    // reopen_for() has just updated it.
    go_on = encode(picture);
  }
  // The buffer goes back to the source after encoding has finished reading it, and on the failing
  // paths too, which is why they set `go_on` instead of returning early.
  source_.recycle(std::move(picture));
  if (!go_on) return false;
  pace(frame_start);
  return true;
}

void webcodecs_encode_loop(WebCodecsLoopInputs inputs, CaptureSource& source, RelayClock& clock, EncoderOpener open) {
  WebCodecsLoop loop(std::move(inputs), source, clock, std::move(open));
  if (!loop.start()) return;
  // turn() does its own pacing, so the body is empty. On return the loop object goes, and with it
  // the encoder and the event sender, which lets the forwarder's receive() end.
  while (loop.turn()) {
  }
}

namespace {

// When `displays` is empty, `current` is left at its defaults and must not be used; `source` is
// still set, because the error for that case is built from it.
struct OpenedCapture {
  std::unique_ptr<CaptureSource> source;
  std::vector<DisplayInfo> displays;
  DisplayInfo current;
};

// Opens capture and moves it to the requested display; blocks (on the pool).
OpenedCapture open_capture(const WebCodecsSeams& seams, LinuxCaptureBackend kind, const std::string& session_id,
                           std::optional<uint32_t> display_id) {
  OpenedCapture opened;
  opened.source = seams.open_source ? seams.open_source(kind) : std::unique_ptr<CaptureSource>(open_capture_backend(kind));
  opened.displays = opened.source->displays();
  if (opened.displays.empty()) return opened;
  // The size of the display returned here becomes the first capture size, from which the encoder
  // is opened.
  opened.current = select_start_display(*opened.source, opened.displays, display_id, kDisplayTexts, session_id);
  return opened;
}

// Sends what the encode loop hands over until the loop ends, the stop flag is set or the queue
// refuses a chunk; then sets the flag and lets go of the channel, so the loop ends too (one waiting
// to hand over an event nobody will take fails that send). The number of chunks sent.
asio::awaitable<uint64_t> forward_events(WebCodecsRequest& r, async::Receiver<EncodeEvent> receiver) {
  uint64_t sent_chunks = 0;
  for (;;) {
    // Checked between events, not during a wait. A stop set while waiting is seen by the encode
    // loop, whose end closes the channel and wakes receive() with nothing.
    if (r.stop_requested->load(std::memory_order_acquire)) {
      log::info(kWebCodecsTarget, "WebCodecs session cancel requested; ending forward loop", {log::kv("session_id", r.session_id)});
      break;
    }
    std::optional<EncodeEvent> event = co_await receiver.receive();
    if (!event) break;
    if (auto* packet = std::get_if<EncodedPacket>(&*event)) {
      if (packet->is_config) continue;
      agent_msg::RemoteDesktopVideoChunk chunk{r.device_id,         r.session_id, packet->width, packet->height, r.codec,
                                               packet->is_keyframe, {},           Envelope::now()};
      // Base64 turns each started group of 3 bytes into 4 characters. A first packet of 100000
      // bytes reserves 133336, while one of 30000 needs 40000 and so gets the 65536 minimum.
      if (sent_chunks == 0) chunk.data_base64.reserve(std::max(kFirstChunkReserve, (packet->data.size() + 2) / 3 * 4));
      wire::append_base64(chunk.data_base64, packet->data);
      AgentMessage message(std::move(chunk));
      // While this waits, no further events are taken, so the queue fills and the encode thread is
      // held back instead of video piling up.
      auto sent = co_await r.sender.send(std::move(message));
      if (!sent) {
        log::info(kWebCodecsTarget, "WebSocket sender dropped; ending WebCodecs session",
                  {log::kv("session_id", r.session_id), log::kv("sent_chunks", sent_chunks)});
        break;
      }
      if (++sent_chunks == 1) log::info(kWebCodecsTarget, "sent first WebCodecs video chunk", {log::kv("session_id", r.session_id)});
    } else if (auto* seen = std::get_if<FrameObservation>(&*event)) {
      // Two cases are enough, because turn() does not send Unchanged.
      const EncodeDiagnostic d = diagnostic_of(*seen == FrameObservation::EnteredBlack ? kDarkFramesDiagnostic
                                                                                        : kFramesRecoveredDiagnostic);
      AgentMessage message(agent_msg::RemoteDesktopDiagnostic{r.device_id, r.session_id, d.code, d.severity, d.message,
                                                              Envelope::now()});
      (void)co_await r.sender.send(std::move(message));
    } else {
      auto& d = std::get<EncodeDiagnostic>(*event);
      AgentMessage message(agent_msg::RemoteDesktopDiagnostic{r.device_id, r.session_id, std::move(d.code),
                                                              std::move(d.severity), std::move(d.message),
                                                              Envelope::now()});
      (void)co_await r.sender.send(std::move(message));
    }
  }
  // Both steps are needed: the flag stops a loop that is capturing or sleeping, and closing the
  // receiver releases one blocked in a send. With the flag set first, a loop released by the close
  // already finds it set.
  r.stop_requested->store(true, std::memory_order_release);
  receiver.close();
  co_return sent_chunks;
}

}  // namespace

// The request and seams are taken by value so that they live in the coroutine's frame; the capture
// lambda and forward_events() hold references to them across suspensions.
asio::awaitable<Result<Unit>> webcodecs_session_task(WebCodecsRequest r, asio::any_io_executor blocking,
                                                     WebCodecsSeams seams) {
  using namespace asio::experimental::awaitable_operators;
  // The loop, the forwarder and the blocking runner share this one flag, and the first two read it
  // without a null check.
  if (!r.stop_requested) r.stop_requested = std::make_shared<std::atomic<bool>>(false);
  const uint32_t fps = webcodecs_fps(r.target_fps);
  log::debug(kWebCodecsTarget, "opening capture backend for WebCodecs session", {log::kv("session_id", r.session_id)});
  auto open = [&] { return open_capture(seams, r.capture_backend, r.session_id, r.display_id); };
  // Opening a backend and listing displays can block, so it runs on the pool while this coroutine
  // is suspended.
  OpenedCapture capture = co_await async::run_blocking(blocking, open);
  log::debug(kWebCodecsTarget, "enumerated displays",
             {log::kv("session_id", r.session_id), log::kv("display_count", capture.displays.size()),
              log::raw("displays", displays_text(capture.displays))});
  if (capture.displays.empty()) {
    co_return fail(no_displays_error(*capture.source, "no displays available for WebCodecs remote desktop"));
  }

  const EncodeSize capture_size{capture.current.width, capture.current.height};
  const EncodeSize encode_size =
      fit_encode_size(r.target_width, r.target_height, capture_size.width, capture_size.height);
  log::info(kWebCodecsTarget, "starting WebCodecs encode loop",
            {log::kv("session_id", r.session_id), log::kv("codec", video_codec_log_name(r.codec)),
             log::kv("target_width", r.target_width), log::kv("target_height", r.target_height),
             log::kv("capture_width", capture_size.width), log::kv("capture_height", capture_size.height),
             log::kv("encode_width", encode_size.width), log::kv("encode_height", encode_size.height),
             log::kv("fps", fps)});
  // Queued before forwarding starts, so the display list goes to the sender ahead of any video
  // chunk. A failed send is ignored here, as the first chunk meets the same closed sender.
  AgentMessage displays(agent_msg::RemoteDesktopDisplays{r.device_id, r.session_id, capture.displays, Envelope::now()});
  (void)co_await r.sender.send(std::move(displays));

  auto [events, receiver] = async::make_bounded_queue<EncodeEvent>(kEncodeEventCapacity);
  auto error_slot = std::make_shared<EncodeErrorSlot>();
  // The sender is moved in and no copy is kept here, since one left behind would keep the channel
  // open after the loop ends. The thread id is taken now, while still on the I/O thread.
  WebCodecsLoopInputs inputs{r.session_id,   std::move(events), error_slot,     r.stop_requested,
                             r.requested_display, r.target_width, r.target_height, fps,
                             r.codec,        encode_size,       capture_size,   std::this_thread::get_id()};
  RelayClock* clock = seams.clock ? seams.clock : &steady_relay_clock();
  // The encoder and the channel's last sender go with the loop, the backend with the closure: all
  // before the task hears of the end.
  auto encode = [inputs = std::move(inputs), source = std::move(capture.source), clock,
                 open_encoder = seams.open_encoder]() mutable {
    webcodecs_encode_loop(std::move(inputs), *source, *clock, std::move(open_encoder));
    return Unit{};
  };
  auto forwarding = forward_events(r, std::move(receiver));
  auto encoding = async::run_blocking_loop(blocking, r.stop_requested, std::move(encode));
  // Runs both sides together and waits for both, so neither outlives `r`. Either may finish first:
  // the forwarder stops the loop through the flag and the closed channel, the loop stops the
  // forwarder by dropping its sender.
  auto both = std::move(forwarding) && std::move(encoding);
  auto [sent_chunks, end] = co_await std::move(both);
  if (end.panic) {
    log::error(kWebCodecsTarget, "WebCodecs encode thread panicked",
               {log::kv("session_id", r.session_id), log::kv("message", *end.panic)});
    co_return fail(Error(*end.panic).context("WebCodecs encode thread panicked"));
  }
  // Read after the loop has ended, so its last word is in. An empty slot means a stop, a closed
  // connection or another normal end, and the session then succeeds.
  if (auto text = error_slot->take()) co_return fail(Error(std::move(*text)).context("WebCodecs encode thread failed"));
  log::info(kWebCodecsTarget, "WebCodecs encode loop ended",
            {log::kv("session_id", r.session_id), log::kv("sent_chunks", sent_chunks)});
  co_return Unit{};
}

}  // namespace jorv::media
