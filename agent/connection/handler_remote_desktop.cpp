// The handler's remote-desktop arms: the three session requests start a session task through a
// helper; signalling, close, input, control, display selection and clipboard go to the session's
// helper, or are held back (closes, ICE candidates) or dropped while it has none.

#include <atomic>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/async/spawn.h"
#include "agent/connection/ad_hoc.h"
#include "agent/connection/handler_arms.h"
#include "agent/logging/log.h"
#include "agent/logging/log_targets.h"
#include "agent/remote/daemon/helper_kill_timer.h"
#include "agent/remote/daemon/helper_send.h"
#include "agent/remote/daemon/helper_session.h"
#include "shared/wire/codec.h"

namespace jorv::handler {

namespace asio = boost::asio;
using log::kv;

namespace {

// A request that asks for no size gets this one.
constexpr uint32_t kSafeStartWidth = 1280;
constexpr uint32_t kSafeStartHeight = 720;

// Gathers what a session task needs, since it runs on after the arm that started it has returned.
// It gets the pool's ordinary executor, not the priority one.
HelperSessionInputs session_inputs(HandlerContext& ctx) {
  return HelperSessionInputs{
      ctx.config.device_id,
      ctx.outbound,
      HelperSessionRegistry{ctx.registry.ad_hoc, ctx.registry.helpers, ctx.registry.pending_closes,
                            ctx.registry.pending_ice},
      RemoteHelperContext{ctx.timings.remote_helper, ctx.timings.helper_kill_delay, ctx.services.remote_helper,
                          ctx.pool.get_executor()}};
}

template <class T>
std::string debug_of(const T& value) {
  return wire::to_debug_string(value);
}

// Queues `message` to the session's registered helper, holding `helpers` while it waits for room;
// false when the session has no helper.
asio::awaitable<bool> queue_holding_helpers(HandlerContext& ctx, const std::string& session_id, ServerMessage message) {
  // While the lock is held, a close cannot take the helper out of the registry between the lookup
  // and the send. The price is that other users of the registry may wait up to the send limit,
  // which is why the input arms go through find_helper instead.
  co_return co_await queue_to_registered_helper(*ctx.registry.helpers, session_id, std::move(message),
                                                ctx.timings.remote_helper.send_limit, ctx.timings.helper_kill_delay);
}

// Counts a start of `session_id` as under way, so a close that comes before its helper registers
// is kept for it.
asio::awaitable<void> note_start(HandlerContext& ctx, const std::string& session_id) {
  auto closes = co_await ctx.registry.pending_closes->lock();
  // A missing entry starts from zero, so the first start makes it 1 and an overlapping second one
  // makes it 2. while_starting takes one off for each.
  ++closes->starting[session_id];
}

// Runs a session task (which ends once its helper is registered or its start failed), then counts
// its start as over; the last start of a session takes the session's kept close with it.
asio::awaitable<void> while_starting(std::shared_ptr<PendingCloseMap> pending_closes, std::string session_id,
                                     asio::awaitable<void> start) {
  // The count has to go down after a failed start too, and taking the lock needs a co_await, which
  // C++ does not allow inside a catch block. So the exception is kept here and rethrown at the
  // end.
  std::exception_ptr escaped;
  try {
    co_await std::move(start);
  } catch (...) {
    escaped = std::current_exception();
  }
  {
    auto closes = co_await pending_closes->lock();
    auto it = closes->starting.find(session_id);
    // With two starts under way the first to finish leaves the count at 1 and the kept close in
    // place. The second brings it to 0 and removes both, so an old close cannot hit a later
    // session with the same id.
    if (it != closes->starting.end() && --it->second == 0) {
      closes->starting.erase(it);
      closes->closes.erase(session_id);
    }
  }
  if (escaped) std::rethrow_exception(escaped);
}

// Counts the start before spawning it, so a close handled right after this arm already finds the
// session in `starting`. The task passed in has not begun yet: an asio awaitable runs when it is
// awaited, which while_starting does.
asio::awaitable<void> spawn_session_task(HandlerContext& ctx, const std::string& session_id,
                                         asio::awaitable<void> task) {
  co_await note_start(ctx, session_id);
  auto ex = co_await asio::this_coro::executor;
  async::spawn_logged(ex, "remote desktop session", while_starting(ctx.registry.pending_closes, session_id, std::move(task)));
}

// Drops the candidates held for `session_id` once `expiry` has passed, unless they were claimed or
// replaced meanwhile. Holds the map weakly: the connection session's end frees it at once.
asio::awaitable<void> expire_pending_ice(std::weak_ptr<PendingIceMap> pending_ice, std::string session_id,
                                         uint64_t serial, std::chrono::steady_clock::duration expiry) {
  asio::steady_timer timer(co_await asio::this_coro::executor, expiry);
  co_await timer.async_wait(asio::use_awaitable);
  // Null when the map has gone with its connection session; there is nothing left to expire then.
  auto map = pending_ice.lock();
  if (!map) co_return;
  auto pending = co_await map->lock();
  auto it = pending->find(session_id);
  // The serial tells one batch from the next under the same session id. If batch 1 was claimed and
  // batch 2 is now waiting, the timer of batch 1 sees serial 2 and leaves it to its own timer.
  if (it == pending->end() || it->second.serial != serial) co_return;
  log::warn(kRunTarget, "dropping ICE candidates: no session claimed them in time",
            {kv("session_id", session_id), kv("count", static_cast<uint64_t>(it->second.candidates.size()))});
  pending->erase(it);
}

// The session's registered helper, copied out of `helpers`, so the send that follows waits
// without the lock.
asio::awaitable<std::optional<HelperHandle>> find_helper(HandlerContext& ctx, const std::string& session_id) {
  // As the caller gets a copy, the helper may leave the registry before the send takes place.
  auto map = co_await ctx.registry.helpers->lock();
  auto it = map->find(session_id);
  if (it == map->end()) co_return std::nullopt;
  co_return it->second;
}

asio::awaitable<void> queue_unlocked(HandlerContext& ctx, const std::string& session_id, HelperHandle& helper,
                                     ServerMessage message) {
  // Read before the message is moved into the send, as the cut-off below still needs it.
  const std::string_view kind = server_message_tag(message);
  const HelperSend sent = co_await send_to_helper(helper.commands, std::move(message), ctx.timings.remote_helper.send_limit);
  // A timeout is the one outcome that costs the helper its place. Other results are ignored, and
  // the message is simply lost.
  if (sent == HelperSend::TimedOut) {
    co_await cut_off_stuck_helper(*ctx.registry.helpers, session_id, helper.process, ctx.timings.helper_kill_delay, kind);
  }
}

}  // namespace

// Builds the WebRTC session task and has it run as a counted start. The arm returns once the task
// is spawned, without waiting for the helper.
asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::RemoteDesktopRequest& m) {
  auto task = run_webrtc_session_via_helper(session_inputs(ctx), m.session_id, m.sdp, m.codec, m.ice_servers);
  co_await spawn_session_task(ctx, m.session_id, std::move(task));
}

asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::RemoteDesktopRelayRequest& m) {
  uint32_t width = m.target_width, height = m.target_height;
  // One zero side replaces both, so that the fallback keeps its own proportions: a request for
  // 1920 by 0 starts at 1280 by 720, not at 1920 by 720.
  if (width == 0 || height == 0) {
    log::warn(kRunTarget, "remote desktop request had zero target size; using safe startup size",
              {kv("session_id", m.session_id), kv("target_width", width), kv("target_height", height)});
    width = kSafeStartWidth;
    height = kSafeStartHeight;
  }
  auto task = run_relay_session_via_helper(session_inputs(ctx), m.session_id, width, height, m.target_fps,
                                           m.display_id, m.target_quality);
  co_await spawn_session_task(ctx, m.session_id, std::move(task));
}

asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::RemoteDesktopWebCodecsRequest& m) {
  log::info(kRunTarget, "received RemoteDesktopWebCodecsRequest",
            {kv("session_id", m.session_id), kv("target_width", m.target_width), kv("target_height", m.target_height),
             kv("target_fps", m.target_fps), log::raw("codec", std::string(video_codec_log_name(m.codec.codec)))});
  uint32_t width = m.target_width, height = m.target_height;
  // The same rule as for the relay request: a single zero is enough to replace both sides.
  if (width == 0 || height == 0) {
    log::warn(kRunTarget, "WebCodecs request had zero target size; using safe startup size",
              {kv("session_id", m.session_id), kv("target_width", width), kv("target_height", height)});
    width = kSafeStartWidth;
    height = kSafeStartHeight;
  }
  log::debug(kRunTarget, "WebCodecs session dispatch decision", {kv("session_id", m.session_id), kv("use_helper", true)});
  auto task = run_webcodecs_session_via_helper(session_inputs(ctx), m.session_id, m.codec, m.display_id, width,
                                               height, m.target_fps);
  co_await spawn_session_task(ctx, m.session_id, std::move(task));
}

// Sends the candidate to the session's helper or, while there is none, buffers it under the
// session id. The locks are taken in the order pending_closes, helpers, pending_ice, and the first
// is held to the end.
asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::RemoteDesktopIce& m) {
  // Delivered or recorded under `pending_closes`, so a helper registering meanwhile gets it.
  auto closes = co_await ctx.registry.pending_closes->lock();
  ServerMessage ice = m;
  if (co_await queue_holding_helpers(ctx, m.session_id, std::move(ice))) co_return;
  auto pending = co_await ctx.registry.pending_ice->lock();
  auto held = pending->find(m.session_id);
  if (held == pending->end()) {
    // The limit applies to sessions not yet in the map. One that already has a buffer may go on
    // adding to it when the map is full.
    if (pending->size() >= kMaxPendingIceSessions) {
      log::warn(kRunTarget, "dropping ICE candidate: too many sessions waiting for their helper",
                {kv("session_id", m.session_id)});
      co_return;
    }
    // Shared by the whole process, so a serial is not used again when a session id comes back or a
    // new connection brings a new map.
    static std::atomic<uint64_t> next_serial{0};
    const uint64_t serial = ++next_serial;
    held = pending->emplace(m.session_id, PendingIce{{}, serial}).first;
    auto ex = co_await asio::this_coro::executor;
    // One timer for each buffer, started with its first candidate. Later candidates do not extend
    // it, so the whole batch expires together.
    async::spawn_logged(ex, "pending ICE expiry",
                        expire_pending_ice(ctx.registry.pending_ice, m.session_id, serial,
                                           ctx.timings.remote_helper.pending_ice_expiry));
  }
  auto& buffered = held->second.candidates;
  // A full buffer keeps the earliest candidates and drops the new one.
  if (buffered.size() >= kMaxPendingIcePerSession) {
    log::warn(kRunTarget, "dropping ICE candidate: buffer full for unregistered session", {kv("session_id", m.session_id)});
    co_return;
  }
  buffered.push_back(RemoteIceCandidate{m.candidate, m.sdp_mid, m.sdp_m_line_index});
  log::debug(kRunTarget, "buffered ICE candidate for not-yet-registered session", {kv("session_id", m.session_id)});
}

// Closes a session in one of three states. A registered helper is taken out, told to close and put
// on the kill timer; a start still under way has the reason kept for it; otherwise there is
// nothing to do but log.
asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::RemoteDesktopClose& m) {
  log::info(kRunTarget, "server asked us to close remote desktop",
            {kv("session_id", m.session_id), log::raw("reason", std::string(wire::debug_name_of(m.reason))),
             kv("force_uninstall", m.force_uninstall)});
  // This branch logs and falls through: the remote-desktop session itself is still closed.
  if (m.force_uninstall && ctx.registry.ad_hoc->load(std::memory_order_relaxed)) {
    log::info(kRunTarget,
              "ignoring force_uninstall on operator close; ad-hoc agent stays installed until the end user ends the "
              "support session locally",
              {kv("session_id", m.session_id)});
  }
  // Held to the end, and taken before `helpers` as in the ICE arm; keep that order, or two arms
  // could wait for each other. It also stops a start from being counted as over between the lookup
  // and the decision below.
  auto closes = co_await ctx.registry.pending_closes->lock();
  std::optional<HelperHandle> removed;
  {
    auto map = co_await ctx.registry.helpers->lock();
    // Finds and removes the entry in one step. An unknown session gives an empty node, which tests
    // false.
    if (auto entry = map->extract(m.session_id)) removed = std::move(entry.mapped());
  }
  if (!removed) {
    if (closes->starting.contains(m.session_id)) {
      // A repeated close overwrites the reason, so the last one counts.
      closes->closes[m.session_id] = m.reason;
    } else {
      // Its helper has ended already (the server's close crossed its report): nothing to close.
      log::info(kRunTarget, "remote desktop close for a session with no helper; nothing to close",
                {kv("session_id", m.session_id)});
    }
    co_return;
  }
  ServerMessage close = m;
  // A helper that does not take its close is ended all the same, by the timer.
  (void)co_await send_to_helper(removed->commands, std::move(close), ctx.timings.remote_helper.send_limit);
  spawn_helper_kill_timer(co_await asio::this_coro::executor, removed->process, ctx.timings.helper_kill_delay);
  log_adhoc_session_end(ctx.registry.ad_hoc, "operator closed helper remote desktop");
}

// Waits for room in the helper's queue without holding the registry, so one slow helper does not
// block the others' lookups. Input for a session without a helper is dropped, not buffered as ICE
// candidates are.
asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::Input& m) {
  auto helper = co_await find_helper(ctx, m.session_id);
  if (!helper) {
    log::warn(kRunTarget, "INPUT DROPPED — unknown session (checked helpers/sessions/relays)",
              {kv("session_id", m.session_id)});
    co_return;
  }
  ServerMessage input = m;
  co_await queue_unlocked(ctx, m.session_id, *helper, std::move(input));
}

asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::RemoteDesktopControl& m) {
  // The codec is only logged here. The message still goes on to the helper, so other settings sent
  // with it are not lost.
  if (m.codec) {
    log::info(kRunTarget,
              "remote desktop control requested a codec change; not yet supported mid-session, will apply on next "
              "connect",
              {kv("session_id", m.session_id), log::raw("codec", std::string(video_codec_log_name(*m.codec)))});
  }
  ServerMessage control = m;
  if (co_await queue_holding_helpers(ctx, m.session_id, std::move(control))) co_return;
  log::debug(kRunTarget, "remote desktop control ignored: no active session",
             {kv("session_id", m.session_id), log::raw("max_bitrate_kbps", debug_of(m.max_bitrate_kbps))});
}

asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::RemoteDesktopSelectDisplay& m) {
  ServerMessage select = m;
  if (co_await queue_holding_helpers(ctx, m.session_id, std::move(select))) co_return;
  log::debug(kRunTarget, "remote desktop select-display ignored: no active WebCodecs session",
             {kv("session_id", m.session_id), kv("display_id", m.display_id)});
}

asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::RemoteDesktopInput& m) {
  // Returns before any lock is taken. It also matters for the test below: all_of is true for an
  // empty range, so an empty batch would count as moves only.
  if (m.events.empty()) co_return;
  auto helper = co_await find_helper(ctx, m.session_id);
  if (!helper) {
    log::warn(kRunTarget, "REMOTE_DESKTOP_INPUT DROPPED — unknown session",
              {kv("session_id", m.session_id), kv("count", static_cast<uint64_t>(m.events.size()))});
    co_return;
  }
  ServerMessage batch = m;
  // A single other event changes the path of the whole batch: nine moves and one other event wait
  // for room together, so that event is not dropped just because the queue is full for a moment.
  const bool moves_only = std::all_of(m.events.begin(), m.events.end(), [](const InputEvent& e) {
    return std::holds_alternative<input_event::PointerMove>(e);
  });
  // Pointer moves are superseded by the next ones: never worth waiting for.
  if (moves_only) {
    (void)helper->commands.try_send(std::move(batch));
    co_return;
  }
  co_await queue_unlocked(ctx, m.session_id, *helper, std::move(batch));
}

// The result is ignored on purpose: without a helper the request ends here, with neither a log
// line nor a reply.
asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::SetInputBlocked& m) {
  ServerMessage blocked = m;
  (void)co_await queue_holding_helpers(ctx, m.session_id, std::move(blocked));
}

// Without a helper the server gets no answer from this arm, just a debug line in the agent's log.
asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::GetRemoteClipboard& m) {
  ServerMessage get = m;
  if (co_await queue_holding_helpers(ctx, m.session_id, std::move(get))) co_return;
  log::debug(kRunTarget, "clipboard request for unknown session; ignoring", {kv("session_id", m.session_id)});
}

}  // namespace jorv::handler
