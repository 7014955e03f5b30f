// The relay stream: the loop that captures, scales, encodes and sends JPEG pictures, and the
// thread it runs on.

#include "agent/media/relay_stream.h"

#include <exception>
#include <mutex>
#include <thread>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "agent/logging/log.h"
#include "agent/logging/log_targets.h"
#include "agent/media/media_timings.h"
#include "agent/media/relay_picture.h"
#include "shared/wire/base64.h"

namespace jorv::media {
namespace {

constexpr std::string_view kTarget = kRelayTarget;
constexpr uint32_t kDuplicateRefresh = 60;

class SteadyClock final : public RelayClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::steady_clock::duration d) override { std::this_thread::sleep_for(d); }
};

std::string optional_u8_debug(const std::optional<uint8_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

}  // namespace

std::string relay_control_debug(const RelayControl& c) {
  return fmt::format("RelayControl {{ target_width: {}, target_height: {}, target_fps: {}, target_quality: {} }}",
                     c.target_width, c.target_height, c.target_fps, optional_u8_debug(c.target_quality));
}

uint32_t relay_fps(uint32_t requested) { return requested == 0 ? 1 : std::min(requested, kRelayMaxFps); }

std::chrono::milliseconds relay_interval(uint32_t fps) { return std::chrono::milliseconds(1000 / fps); }

RelayClock& steady_relay_clock() {
  static SteadyClock clock;
  return clock;
}

RelayLoop::RelayLoop(RelaySessionIds ids, RelayControl initial, std::optional<uint32_t> requested_display_id,
                     OutboundSender sender, RelayWatches watches, std::shared_ptr<std::atomic<bool>> stop_requested,
                     RelayClock& clock, JpegEncoder& encoder)
    : ids_(std::move(ids)),
      control_(initial),
      requested_display_id_(requested_display_id),
      sender_(std::move(sender)),
      watches_(std::move(watches)),
      stop_(std::move(stop_requested)),
      clock_(clock),
      encoder_(encoder),
      interval_(relay_interval(relay_fps(initial.target_fps))) {}

bool RelayLoop::stop_seen() {
  if (!stop_ || !stop_->load(std::memory_order_acquire)) return false;
  log::info(kTarget, "relay session cancel requested; ending capture loop", {log::kv("session_id", ids_.session_id)});
  return true;
}

Result<bool> RelayLoop::start(CaptureSource& source) {
  source_ = &source;
  std::vector<DisplayInfo> displays = source.displays();
  if (displays.empty()) return fail(no_displays_error(source, "no displays available for relayed remote desktop"));
  DisplayInfo current = displays.front();
  if (requested_display_id_ && *requested_display_id_ != current.id) {
    const uint32_t wanted = *requested_display_id_;
    auto selected = source.select_display(wanted);
    if (!selected) {
      log::warn(kTarget, "failed to select requested display at relay session start; using default",
                {log::kv("session_id", ids_.session_id), log::kv("requested_display_id", wanted),
                 log::kv("error", selected.error().full())});
    } else if (!*selected) {
      log::warn(kTarget, "requested display not found at relay session start; using default",
                {log::kv("session_id", ids_.session_id), log::kv("requested_display_id", wanted)});
    } else {
      for (const auto& d : displays) {
        if (d.id == wanted) current = d;
      }
    }
  }
  log::info(kTarget, "relayed remote desktop capture opened",
            {log::kv("session_id", ids_.session_id), log::kv("display_width", current.width),
             log::kv("display_height", current.height)});
  agent_msg::RemoteDesktopDisplays message{ids_.device_id, ids_.session_id, std::move(displays), Envelope::now()};
  (void)sender_.blocking_send(AgentMessage(std::move(message)));
  return !stop_seen();
}

void RelayLoop::apply_control_change() {
  if (watches_.control.closed()) return;
  auto latest = watches_.control.get_versioned();
  if (latest.version <= control_seen_) return;
  control_seen_ = latest.version;
  if (latest.value == control_) return;
  log::info(kTarget, "applying live relay control update",
            {log::kv("session_id", ids_.session_id), log::raw("new_control", relay_control_debug(latest.value))});
  control_ = latest.value;
  interval_ = relay_interval(relay_fps(control_.target_fps));
}

void RelayLoop::apply_display_change() {
  if (watches_.requested_display.closed()) return;
  auto latest = watches_.requested_display.get_versioned();
  if (latest.version <= display_seen_) return;
  display_seen_ = latest.version;
  const auto now = clock_.now();
  pending_switch_ = PendingSwitch{latest.value, now, now + media_timings().display_switch_window};
}

void RelayLoop::attempt_display_switch(RelayClock::time_point now) {
  if (!pending_switch_ || now < pending_switch_->next_attempt) return;
  const uint32_t id = pending_switch_->display_id;
  auto switched = source_->select_display(id);
  if (switched) {
    if (*switched) {
      log::info(kTarget, "switched relay capture to new display",
                {log::kv("session_id", ids_.session_id), log::kv("display_id", id)});
    }
    pending_switch_.reset();
    return;
  }
  const std::string error = switched.error().full();
  if (now >= pending_switch_->deadline) {
    log::warn(kTarget, "giving up on relay display switch after retry window elapsed",
              {log::kv("session_id", ids_.session_id), log::kv("error", error), log::kv("display_id", id)});
    send_diagnostic("display_switch_failed", "warning", fmt::format("Could not switch to the selected monitor: {}", error));
    pending_switch_.reset();
    return;
  }
  pending_switch_->next_attempt = now + media_timings().display_switch_retry;
  log::debug(kTarget, "failed to switch relay capture display; will retry",
             {log::kv("session_id", ids_.session_id), log::kv("error", error), log::kv("display_id", id)});
}

void RelayLoop::send_diagnostic(std::string_view code, std::string_view severity, std::string message) {
  agent_msg::RemoteDesktopDiagnostic diagnostic{ids_.device_id,        ids_.session_id,    std::string(code),
                                                std::string(severity), std::move(message), Envelope::now()};
  (void)sender_.blocking_send(AgentMessage(std::move(diagnostic)));
}

Result<RelayLoop::Sent> RelayLoop::process(const CapturedFrame& frame) {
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
    if (duplicates_ < kDuplicateRefresh) return Sent::Skipped;
  }
  last_hash_ = hash;
  auto jpeg = encoder_.encode(picture.rgba, picture.size.width, picture.size.height,
                              relay_jpeg_quality(control_.target_quality));
  if (!jpeg) return fail(std::move(jpeg.error()).context("JPEG-encoding relay frame"));
  agent_msg::RemoteDesktopFrame message{ids_.device_id, ids_.session_id, picture.size.width, picture.size.height,
                                        "jpeg",         {},              Envelope::now()};
  message.data_base64.reserve((jpeg->size() + 2) / 3 * 4);
  wire::append_base64(message.data_base64, *jpeg);
  if (!sender_.blocking_send(AgentMessage(std::move(message)))) return Sent::ChannelClosed;
  duplicates_ = 0;
  return Sent::Yes;
}

Result<bool> RelayLoop::turn() {
  const auto t0 = clock_.now();
  apply_control_change();
  apply_display_change();
  attempt_display_switch(clock_.now());

  auto frame = source_->next_frame();
  if (!frame) {
    const auto now = clock_.now();
    const auto window = media_timings().capture_warning_interval;
    const bool suppressed = last_capture_warning_ && now - *last_capture_warning_ < window;
    if (suppressed) {
      log::debug(kTarget, "relay capture failed (suppressed)",
                 {log::kv("session_id", ids_.session_id), log::kv("error", frame.error().full())});
    } else {
      log::warn(kTarget, "relay capture failed",
                {log::kv("session_id", ids_.session_id), log::kv("error", frame.error().full())});
      last_capture_warning_ = now;
    }
  } else if (*frame) {
    auto sent = process(**frame);
    source_->recycle(std::move(**frame));
    if (!sent) return fail(std::move(sent.error()));
    if (*sent == Sent::ChannelClosed) return false;
  }

  const auto elapsed = clock_.now() - t0;
  if (elapsed < interval_) clock_.sleep_for(interval_ - elapsed);
  return !stop_seen();
}

namespace {

Result<Unit> relay_capture_loop(RelaySessionIds ids, RelayControl initial, std::optional<uint32_t> display_id,
                                LinuxCaptureBackend preference, OutboundSender sender, RelayWatches watches,
                                std::shared_ptr<std::atomic<bool>> stop) {
  log::info(kTarget, "starting server-relayed remote desktop capture",
            {log::kv("session_id", ids.session_id), log::kv("target_width", initial.target_width),
             log::kv("target_height", initial.target_height), log::kv("requested_fps", relay_fps(initial.target_fps))});
  // Without TurboJPEG there is nothing to send: fail before the screen is captured.
  auto encoder = JpegEncoder::create();
  if (!encoder) return fail(std::move(encoder.error()).context("JPEG-encoding relay frame"));
  std::unique_ptr<CaptureBackend> backend = open_capture_backend(preference);
  RelayLoop loop(std::move(ids), initial, display_id, std::move(sender), std::move(watches), std::move(stop),
                 steady_relay_clock(), *encoder);
  auto started = loop.start(*backend);
  if (!started) return fail(std::move(started.error()));
  if (!*started) return Unit{};
  for (;;) {
    auto more = loop.turn();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return Unit{};
  }
}

// The loop's thread; whoever lets go of it last makes sure it has ended.
struct LoopThread {
  std::mutex mutex;
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> stop;
  ~LoopThread() {
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
      return;
    }
    stop->store(true, std::memory_order_release);
    thread.join();
  }
};

}  // namespace

boost::asio::awaitable<Result<Unit>> run_relay_capture(std::string device_id, std::string session_id,
                                                       uint32_t target_width, uint32_t target_height,
                                                       uint32_t target_fps, std::optional<uint32_t> display_id,
                                                       std::optional<uint8_t> target_quality,
                                                       LinuxCaptureBackend capture_backend, OutboundSender sender,
                                                       async::WatchCell<RelayControl> control,
                                                       async::WatchCell<uint32_t> requested_display,
                                                       std::shared_ptr<std::atomic<bool>> stop_requested) {
  namespace asio = boost::asio;
  if (!stop_requested) stop_requested = std::make_shared<std::atomic<bool>>(false);
  auto loop = [ids = RelaySessionIds{std::move(device_id), std::move(session_id)},
               initial = RelayControl{target_width, target_height, target_fps, target_quality}, display_id,
               capture_backend, sender = std::move(sender),
               watches = RelayWatches{std::move(control), std::move(requested_display)},
               stop = stop_requested]() mutable -> Result<Unit> {
    try {
      return relay_capture_loop(std::move(ids), initial, display_id, capture_backend, std::move(sender),
                                std::move(watches), std::move(stop));
    } catch (const std::exception& e) {
      return fail(Error(e.what()).context("relay capture thread panicked"));
    } catch (...) {
      return fail(Error("non-string panic payload").context("relay capture thread panicked"));
    }
  };
  auto start_thread = [stop = stop_requested](auto handler, auto body) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        // Cancelling the waiting task asks the loop to end; the wait still lasts until it has.
        if (slot.is_connected()) slot.assign([stop](asio::cancellation_type) { stop->store(true); });
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        auto holder = std::make_shared<LoopThread>();
        holder->stop = stop;
        std::lock_guard lock(holder->mutex);
        holder->thread = std::thread([holder, body = std::move(body), h = std::move(handler), work = std::move(work),
                                      slot]() mutable {
          Result<Unit> result = body();
          auto ex = work.get_executor();
          asio::post(ex, [h = std::move(h), result = std::move(result), holder, slot]() mutable {
            { std::lock_guard wait_for_start(holder->mutex); }
            if (holder->thread.joinable()) holder->thread.join();
            if (slot.is_connected()) slot.clear();
            std::move(h)(std::move(result));
          });
        });
      };
  // Named above: a lambda temporary inside the co_await expression would be destroyed twice.
  auto outcome = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<Unit>)>(
      std::move(start_thread), asio::use_awaitable, std::move(loop));
  co_return outcome;
}

}  // namespace jorv::media
