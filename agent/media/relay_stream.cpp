// The relay stream: the loop that captures, scales, encodes and sends JPEG pictures, on a thread of
// its own.

#include "agent/media/relay_stream.h"

#include <fmt/format.h>

#include "agent/async/blocking_loop.h"
#include "agent/logging/log.h"
#include "agent/logging/log_targets.h"
#include "agent/media/media_timings.h"
#include "agent/media/relay_picture.h"
#include "shared/wire/base64.h"
#include "shared/wire/codec.h"

namespace jorv::media {
namespace {

// Runs one relay session on a blocking thread: each turn takes over control and display changes,
// fetches a frame, turns it into a JPEG message and sleeps off the rest of the interval.
// `run_relay_capture` starts the thread and awaits its end; `relay_capture_loop` builds the
// encoder, the capture backend and the `RelayLoop`, calls `start` once and then `turn` until one
// reports the end. The stop flag and the watch cells are how the outside reaches the running loop;
// a closed outbound channel ends it too.
constexpr uint32_t kDuplicateRefresh = 60;

constexpr DisplayFollowTexts kDisplayTexts{
    kRelayTarget, "failed to select requested display at relay session start; using default",
    "requested display not found at relay session start; using default",
    "failed to switch relay capture display; will retry",
    "giving up on relay display switch after retry window elapsed"};

}  // namespace

std::string relay_control_debug(const RelayControl& c) {
  return fmt::format("RelayControl {{ target_width: {}, target_height: {}, target_fps: {}, target_quality: {} }}",
                     c.target_width, c.target_height, c.target_fps, wire::to_debug_string(c.target_quality));
}

uint32_t relay_fps(uint32_t requested) { return requested == 0 ? 1 : std::min(requested, kRelayMaxFps); }

// Needs a rate of at least 1, which `relay_fps` ensures. At 30 a second the division gives 33 ms,
// at 1 a second 1000 ms.
std::chrono::milliseconds relay_interval(uint32_t fps) { return std::chrono::milliseconds(1000 / fps); }

RelayLoop::RelayLoop(RelaySessionIds ids, RelayControl initial, std::optional<uint32_t> requested_display_id,
                     OutboundSender sender, RelayWatches watches, std::shared_ptr<std::atomic<bool>> stop_requested,
                     RelayClock& clock, JpegEncoder& encoder)
    : ids_(std::move(ids)),
      control_(initial),
      requested_display_id_(requested_display_id),
      sender_(std::move(sender)),
      control_requests_(std::move(watches.control)),
      display_(std::move(watches.requested_display), kDisplayTexts),
      stop_(std::move(stop_requested)),
      clock_(clock),
      encoder_(encoder),
      interval_(relay_interval(relay_fps(initial.target_fps))) {}

bool RelayLoop::stop_seen() {
  // Without a flag the loop never stops this way. The flag is read only at the end of `start` and
  // of a turn, so a stop waits for the work under way.
  if (!stop_ || !stop_->load(std::memory_order_acquire)) return false;
  log::info(kRelayTarget, "relay session cancel requested; ending capture loop", {log::kv("session_id", ids_.session_id)});
  return true;
}

Result<bool> RelayLoop::start(CaptureSource& source) {
  // Kept for `turn`, which dereferences it: `start` has to come first, and the source must outlive
  // the loop.
  source_ = &source;
  std::vector<DisplayInfo> displays = source.displays();
  if (displays.empty()) return fail(no_displays_error(source, "no displays available for relayed remote desktop"));
  const DisplayInfo current = select_start_display(source, displays, requested_display_id_, kDisplayTexts, ids_.session_id);
  log::info(kRelayTarget, "relayed remote desktop capture opened",
            {log::kv("session_id", ids_.session_id), log::kv("display_width", current.width),
             log::kv("display_height", current.height)});
  // The list is moved into the message only now, after the start display was chosen from it.
  agent_msg::RemoteDesktopDisplays message{ids_.device_id, ids_.session_id, std::move(displays), Envelope::now()};
  (void)sender_.blocking_send(AgentMessage(std::move(message)));
  return !stop_seen();
}

void RelayLoop::apply_control_change() {
  // After the cell closes, the control last taken over stays in force.
  if (control_requests_.closed()) return;
  auto latest = control_requests_.get_versioned();
  // Version 0 is the request's own control, already applied by the constructor.
  if (latest.version <= control_seen_) return;
  control_seen_ = latest.version;
  if (latest.value == control_) return;
  log::info(kRelayTarget, "applying live relay control update",
            {log::kv("session_id", ids_.session_id), log::raw("new_control", relay_control_debug(latest.value))});
  control_ = latest.value;
  // `turn` reads the interval after this, so a new rate already paces the current turn.
  interval_ = relay_interval(relay_fps(control_.target_fps));
}

void RelayLoop::follow_display() {
  const DisplayFollower::Step step = display_.follow(*source_, clock_, ids_.session_id);
  if (step.switched_to) {
    log::info(kRelayTarget, "switched relay capture to new display",
              {log::kv("session_id", ids_.session_id), log::kv("display_id", *step.switched_to)});
  }
  if (step.gave_up) send_diagnostic(kDisplaySwitchFailedCode, kDisplaySwitchFailedSeverity, *step.gave_up);
}

// A send that fails is ignored here; a closed channel ends the loop when the next picture is sent.
void RelayLoop::send_diagnostic(std::string_view code, std::string_view severity, std::string message) {
  agent_msg::RemoteDesktopDiagnostic diagnostic{ids_.device_id,        ids_.session_id,    std::string(code),
                                                std::string(severity), std::move(message), Envelope::now()};
  (void)sender_.blocking_send(AgentMessage(std::move(diagnostic)));
}

Result<RelayLoop::Sent> RelayLoop::process(const CapturedFrame& frame) {
  // Observed before the duplicate test, so a screen turning black or visible is reported even when
  // its picture is then skipped.
  switch (detector_.observe(frame)) {
    case FrameObservation::EnteredBlack:
      send_diagnostic(kDarkFramesDiagnostic.code, kDarkFramesDiagnostic.severity,
                      std::string(kDarkFramesDiagnostic.message));
      break;
    case FrameObservation::BecameVisible:
      send_diagnostic(kFramesRecoveredDiagnostic.code, kFramesRecoveredDiagnostic.severity,
                      std::string(kFramesRecoveredDiagnostic.message));
      break;
    case FrameObservation::Unchanged:
      break;
  }
  const RelayPicture picture =
      relay_picture(frame, relay_target_box(control_.target_width, control_.target_height), scaled_);
  const uint64_t hash = picture.hash;
  if (last_hash_ && *last_hash_ == hash) {
    ++duplicates_;
    // After a sent picture, 59 equal ones are skipped and the 60th goes out; with a frame every 33
    // ms that is a refresh about every 2 seconds.
    if (duplicates_ < kDuplicateRefresh) return Sent::Skipped;
  }
  last_hash_ = hash;
  auto jpeg = encoder_.encode(picture.rgba, picture.size.width, picture.size.height,
                              relay_jpeg_quality(control_.target_quality));
  if (!jpeg) return fail(std::move(jpeg.error()).context("JPEG-encoding relay frame"));
  agent_msg::RemoteDesktopFrame message{ids_.device_id, ids_.session_id, picture.size.width, picture.size.height,
                                        "jpeg",         {},              Envelope::now()};
  // Base64 makes 4 characters of every 3 bytes begun: 10 bytes give 16. Reserving them spares the
  // string from growing while it is filled.
  message.data_base64.reserve((jpeg->size() + 2) / 3 * 4);
  wire::append_base64(message.data_base64, *jpeg);
  if (!sender_.blocking_send(AgentMessage(std::move(message)))) return Sent::ChannelClosed;
  // Reset only after a successful send, for a changed picture and a refresh alike.
  duplicates_ = 0;
  return Sent::Yes;
}

Result<bool> RelayLoop::turn() {
  const auto t0 = clock_.now();
  apply_control_change();
  follow_display();

  auto frame = source_->next_frame();
  // A failed capture does not end the loop: it is logged, and the next turn tries again after the
  // usual pause.
  if (!frame) {
    capture_warning_.log(clock_.now(), media_timings().capture_warning_interval, kRelayTarget, "relay capture failed",
                         "relay capture failed (suppressed)",
                         {log::kv("session_id", ids_.session_id), log::kv("error", frame.error().full())});
  } else if (*frame) {
    auto sent = process(**frame);
    // Only after `process`, whose picture may point into the frame's own pixels, and before the
    // error check, so the frame goes back on failure too.
    source_->recycle(std::move(**frame));
    if (!sent) return fail(std::move(sent.error()));
    if (*sent == Sent::ChannelClosed) return false;
  }

  // Work counts towards the interval: 20 ms of it leave 13 ms of 33. After a longer turn the next
  // starts at once, and lost turns are not caught up.
  const auto elapsed = clock_.now() - t0;
  if (elapsed < interval_) clock_.sleep_for(interval_ - elapsed);
  return !stop_seen();
}

namespace {

Result<Unit> relay_capture_loop(RelayRequest r) {
  log::info(kRelayTarget, "starting server-relayed remote desktop capture",
            {log::kv("session_id", r.session_id), log::kv("target_width", r.control.target_width),
             log::kv("target_height", r.control.target_height),
             log::kv("requested_fps", relay_fps(r.control.target_fps))});
  // Without TurboJPEG there is nothing to send: fail before the screen is captured.
  auto encoder = JpegEncoder::create();
  if (!encoder) return fail(std::move(encoder.error()).context("JPEG-encoding relay frame"));
  std::unique_ptr<CaptureBackend> backend = open_capture_backend(r.capture_backend);
  // Declared after the encoder and the backend it borrows, so it is destroyed before them.
  RelayLoop loop({std::move(r.device_id), std::move(r.session_id)}, r.control, r.display_id, std::move(r.sender),
                 std::move(r.watches), std::move(r.stop_requested), steady_relay_clock(), *encoder);
  auto started = loop.start(*backend);
  if (!started) return fail(std::move(started.error()));
  if (!*started) return Unit{};
  for (;;) {
    auto more = loop.turn();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return Unit{};
  }
}

}  // namespace

boost::asio::awaitable<Result<Unit>> run_relay_capture(RelayRequest request) {
  if (!request.stop_requested) request.stop_requested = std::make_shared<std::atomic<bool>>(false);
  // Copied before the request moves into the lambda, so both sides hold the same flag.
  auto stop = request.stop_requested;
  auto loop = [r = std::move(request)]() mutable { return relay_capture_loop(std::move(r)); };
  // A thread of its own for the session's life: the loop blocks on capture, encoding and sends.
  auto running = async::run_blocking_loop(async::kOwnThread, std::move(stop), std::move(loop));
  async::LoopEnd<Result<Unit>> end = co_await std::move(running);
  if (end.panic) co_return fail(Error(std::move(*end.panic)).context("relay capture thread panicked"));
  co_return std::move(*end.value);
}

}  // namespace jorv::media
