// The remote helper's session commands: input, ICE, control, display selection, clipboard.

#include "agent/remote/helper/helper_commands.h"

#include <iterator>

#include <fmt/format.h>

#include "agent/async/blocking.h"
#include "agent/desktop/capabilities.h"
#include "agent/logging/log.h"
#include "agent/logging/log_targets.h"
#include "agent/media/input/clipboard.h"
#include "agent/media/input/input_sink.h"
#include "agent/media/webrtc/webrtc_session.h"
#include "agent/remote/helper/input_dispatch.h"
#include "agent/remote/link/helper_link.h"
#include "shared/wire/codec.h"

namespace jorv {

namespace asio = boost::asio;
using log::kv;

namespace {

// Decides how noisy one event is: `helper_handle_input` skips the receipt log and the success
// diagnostic for moves, yet still reports a move that failed.
bool is_pointer_move(const InputEvent& e) { return std::holds_alternative<input_event::PointerMove>(e); }

// The display a pointer event names, if it names one.
std::optional<uint32_t> pointer_display(const InputEvent& e) {
  // The `requires` test is made at compile time for each alternative, so an event type that gains
  // a `display_id` member is picked up here without a change, and one without it gives nullopt.
  return std::visit(
      [](const auto& v) -> std::optional<uint32_t> {
        if constexpr (requires { v.display_id; }) return v.display_id;
        else return std::nullopt;
      },
      e);
}
// Defined by exclusion: an alternative added to `InputEvent` counts as a pointer event until it is
// listed here, and would then decide the display of a batch.
bool is_pointer(const InputEvent& e) { return !std::holds_alternative<input_event::Key>(e) &&
                                              !std::holds_alternative<input_event::ClipboardSet>(e) &&
                                              !std::holds_alternative<input_event::InputText>(e); }

// The named display's rectangle when it exists, else the session's.
std::optional<media::DisplayRect> rect_for(const HelperState& state, std::optional<uint32_t> display_id) {
  // An id that no longer resolves is not an error: the lookup falls through to the active
  // rectangle, which is itself empty until one has been stored.
  if (display_id) {
    if (auto rect = media::display_rect_for_id(*display_id)) return rect;
  }
  return state.active_display_rect;
}

// Takes views and a reference across a suspension, so callers must await it at once with arguments
// that outlive the send.
asio::awaitable<void> send_diagnostic(HelperState& state, const std::string& session_id, std::string_view code,
                                      std::string_view severity, std::string message) {
  // The views are copied into owned strings for the message. The result of the send is discarded
  // below, so a diagnostic that cannot be delivered does not change how the input is handled.
  AgentMessage d = agent_msg::RemoteDesktopDiagnostic{state.device_id, session_id, std::string(code),
                                                      std::string(severity), std::move(message), Envelope::now()};
  (void)co_await state.writer.send(std::move(d));
}

// The first dispatch of the process reports the desktop's state once.
asio::awaitable<void> probe_once(HelperState& state, const std::string& session_id, std::string_view log_text) {
  bool expected = false;
  // The exchange succeeds for one caller only and sets the flag before the probe is awaited.
  // Single and batched input share the flag, so just one of their two log texts appears in a
  // process.
  if (!state.first_dispatch_probed.compare_exchange_strong(expected, true)) co_return;
  std::string summary = co_await async::run_blocking(state.pool, [] { return permission_summary(); });
  log::info(kRemoteHelperTarget, log_text, {kv("session_id", session_id), kv("diag", summary)});
  co_await send_diagnostic(state, session_id, "desktop_probe", "info", std::move(summary));
}

// Dispatches `events` in order onto `rect`, on the pool; the outcome of each.
asio::awaitable<std::vector<Result<Unit>>> dispatch_all(HelperState& state, std::optional<media::DisplayRect> rect,
                                                        const std::vector<InputEvent>& events) {
  // The lambda borrows `state` and `events`, so both must live until the pool call has finished;
  // the callers keep them while suspended on this await.
  co_return co_await async::run_blocking(state.pool, [&state, rect, &events] {
    std::vector<Result<Unit>> outcomes;
    outcomes.reserve(events.size());
    // Set in the same pool call as the dispatches, ahead of the first one, so that the whole list
    // is placed on one rectangle. An empty `rect` is passed on too; a sink of another type is
    // given no rectangle.
    if (auto* mac = dynamic_cast<media::MacInputSink*>(state.sink.get())) mac->set_active_display(rect);
    // A failed event does not stop the ones after it. Outcomes match the events by index, and
    // `state.sink` must be set by now.
    for (const auto& e : events) outcomes.push_back(dispatch_input(*state.sink, e));
    return outcomes;
  });
}

}  // namespace

std::string display_rect_debug(const std::optional<media::DisplayRect>& r) {
  std::string out;
  wire::debug_optional(out, r, [](std::string& text, const media::DisplayRect& rect) {
    // Doubled braces are fmt's escape for literal ones; the wrapping for a present or absent value
    // comes from `debug_optional`.
    fmt::format_to(std::back_inserter(text), "DisplayRect {{ x: {}, y: {}, width: {}, height: {} }}", rect.x, rect.y,
                   rect.width, rect.height);
  });
  return out;
}

// Checks for a session, probes once, picks the rectangle, dispatches, then reports. Each step is
// awaited in turn, so the diagnostic for an event is sent after its dispatch has returned.
asio::awaitable<void> helper_handle_input(HelperState& state, const server_msg::Input& m) {
  const bool move = is_pointer_move(m.event);
  if (!move) {
    log::info(kRemoteHelperTarget, "helper received input event",
              {kv("session_id", m.session_id), log::raw("event", wire::to_debug_string(m.event))});
  }
  // Without a session task the event is dropped before the probe, leaving the one-time probe for
  // the first input that is really dispatched.
  if (!state.session_task) {
    log::warn(kRemoteHelperTarget, "helper got input for unknown session (no active session_task)",
              {kv("session_id", m.session_id)});
    co_return;
  }
  co_await probe_once(state, m.session_id, "desktop state before first dispatch");
  // Events that are not pointer events name no display and go straight to the active rectangle.
  const auto rect = rect_for(state, is_pointer(m.event) ? pointer_display(m.event) : std::nullopt);
  // A named local, because `dispatch_all` takes the list by reference and reads it on the pool.
  // One event gives one outcome, which is why `front()` below is valid.
  const std::vector<InputEvent> one{m.event};
  auto outcomes = co_await dispatch_all(state, rect, one);
  if (!outcomes.front()) {
    const std::string error = outcomes.front().error().message();
    log::warn(kRemoteHelperTarget, "helper input injection failed", {kv("session_id", m.session_id), kv("error", error)});
    co_await send_diagnostic(state, m.session_id, "input_failed", "warning", fmt::format("SendInput failed: {}", error));
    co_return;
  }
  if (move) co_return;
  log::info(kRemoteHelperTarget, "helper dispatched input to SendInputSink", {kv("session_id", m.session_id)});
  co_await send_diagnostic(state, m.session_id, "input_dispatched", "info",
                           fmt::format("SendInput OK: {}", wire::to_debug_string(m.event)));
}

asio::awaitable<void> helper_handle_batched_input(HelperState& state, const server_msg::RemoteDesktopInput& m) {
  // An empty batch leaves no trace: no warning, no probe and no dispatch.
  if (m.events.empty()) co_return;
  const auto count = static_cast<uint64_t>(m.events.size());
  if (!state.session_task) {
    log::warn(kRemoteHelperTarget, "helper got batched input for unknown session",
              {kv("session_id", m.session_id), kv("count", count)});
    co_return;
  }
  co_await probe_once(state, m.session_id, "desktop state before first batched dispatch");
  // The whole batch lands on the display of its first pointer event.
  std::optional<uint32_t> named;
  // The search ends at the first pointer event even if it names no display; the active rectangle
  // is then used. For a key, a pointer event naming display 2 and one naming display 3, all three
  // are dispatched with display 2's rectangle, if it exists.
  for (const auto& e : m.events) {
    if (is_pointer(e)) {
      named = pointer_display(e);
      break;
    }
  }
  auto outcomes = co_await dispatch_all(state, rect_for(state, named), m.events);
  uint64_t failures = 0;
  // Failures are logged one by one and then as a total. Unlike single input, a batch sends no
  // diagnostic about them.
  for (const auto& outcome : outcomes) {
    if (outcome) continue;
    ++failures;
    log::warn(kRemoteHelperTarget, "helper batched input injection failed for one event",
              {kv("session_id", m.session_id), kv("error", outcome.error().message())});
  }
  if (failures > 0) {
    log::warn(kRemoteHelperTarget, "helper batched input had partial failures",
              {kv("session_id", m.session_id), kv("count", count), kv("failures", failures)});
  } else {
    log::debug(kRemoteHelperTarget, "helper dispatched batched input to SendInputSink",
               {kv("session_id", m.session_id), kv("count", count)});
  }
}

// Three cases: no table entry drops the candidate, an entry without a peer connection keeps it for
// `apply_pending_candidates`, and an entry with one applies it directly.
asio::awaitable<void> helper_handle_ice(HelperState& state, const server_msg::RemoteDesktopIce& m) {
  auto found = state.webrtc_sessions->find(m.session_id);
  if (found == state.webrtc_sessions->end()) {
    log::debug(kRemoteHelperTarget, "helper got ICE for unknown session", {kv("session_id", m.session_id)});
    co_return;
  }
  if (!found->second.peer_connection) {
    // The browser trickles its candidates right after its offer, long before the session exists.
    auto& pending = found->second.pending;
    // At the limit the new candidate is dropped and those already kept stay, in their order.
    if (pending.size() >= kHelperPendingIceCapacity) {
      log::warn(kRemoteHelperTarget, "helper dropped ICE candidate: too many kept while its session is being created",
                {kv("session_id", m.session_id)});
      co_return;
    }
    pending.push_back(m);
    log::debug(kRemoteHelperTarget, "helper keeping ICE candidate until its session is created",
               {kv("session_id", m.session_id), kv("count", static_cast<uint64_t>(pending.size()))});
    co_return;
  }
  // Copied out of the table before the await: the session's task may erase the entry meanwhile,
  // which would invalidate `found`, while the shared pointer keeps the connection alive.
  auto peer_connection = found->second.peer_connection;
  // Built before it is awaited (async/runtime.h).
  auto adding = media::add_remote_ice_candidate(std::move(peer_connection), m.candidate, m.sdp_mid, m.sdp_m_line_index);
  auto added = co_await std::move(adding);
  if (!added) {
    log::warn(kRemoteHelperTarget, "helper failed to apply console ICE candidate",
              {kv("session_id", m.session_id), kv("error", added.error().full())});
  }
}

void helper_handle_control(HelperState& state, const server_msg::RemoteDesktopControl& m) {
  if (state.relay_control && !state.relay_control->closed()) {
    // Reads the current values, overlays the fields present in the message and stores the whole.
    // With 1920, 1080 and 30 fps in the cell, a message carrying only a frame rate of 15 leaves
    // 1920, 1080 and 15; other fields keep their values.
    media::RelayControl next = state.relay_control->get();
    if (m.target_width) next.target_width = *m.target_width;
    if (m.target_height) next.target_height = *m.target_height;
    if (m.target_fps) next.target_fps = *m.target_fps;
    state.relay_control->set(next);
  }
  // Runs whether or not the relay part applied. The bitrate goes to the WebRTC session of this id,
  // if it has an adaptive bitrate.
  auto found = state.webrtc_sessions->find(m.session_id);
  if (found == state.webrtc_sessions->end() || !found->second.adaptive_bitrate) return;
  // A poisoned cell is skipped without a word.
  if (auto stored = found->second.adaptive_bitrate->apply_control(m.max_bitrate_kbps)) {
    log::info(kRemoteHelperTarget, "helper applied control",
              {kv("session_id", m.session_id), kv("max_bitrate_kbps", *stored)});
  }
}

// Updates two separate things: the rectangle later input falls back to, and the cell through which
// the running session learns of the requested display.
void helper_handle_select_display(HelperState& state, const server_msg::RemoteDesktopSelectDisplay& m) {
  if (auto rect = media::display_rect_for_id(m.display_id)) {
    state.active_display_rect = rect;
    log::debug(kRemoteHelperTarget, "helper: active display rect updated",
               {kv("session_id", m.session_id), kv("display_id", m.display_id), log::raw("rect", display_rect_debug(rect))});
  } else {
    log::debug(kRemoteHelperTarget, "helper: display rect not found; keeping previous",
               {kv("session_id", m.session_id), kv("display_id", m.display_id)});
  }
  // Reached whether or not a rectangle was found. The rectangle above is stored even when there is
  // no cell to tell.
  if (!state.requested_display) {
    log::debug(kRemoteHelperTarget, "helper got select-display for unknown session",
               {kv("session_id", m.session_id), kv("display_id", m.display_id)});
    return;
  }
  state.requested_display->set(m.display_id);
}

// Replies only when there is text to send. Both a read error and an absent value end with a log
// line and no message to the daemon.
asio::awaitable<void> helper_handle_clipboard(HelperState& state, const server_msg::GetRemoteClipboard& m) {
  auto text = co_await async::run_blocking(state.pool, [&state] { return state.sink->clipboard_get(); });
  if (!text) {
    log::warn(kRemoteHelperTarget, "helper get_remote_clipboard failed",
              {kv("session_id", m.session_id), kv("error", text.error().message())});
    co_return;
  }
  if (!*text) {
    log::debug(kRemoteHelperTarget, "helper clipboard unavailable", {kv("session_id", m.session_id)});
    co_return;
  }
  // The first dereference opens the result, the second the optional inside it; both were checked
  // above.
  AgentMessage reply = agent_msg::RemoteClipboard{state.device_id, m.session_id, std::move(**text), Envelope::now()};
  (void)co_await state.writer.send(std::move(reply));
}

}  // namespace jorv
