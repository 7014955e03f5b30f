// The daemon's remote-desktop session tasks: hand-shake, relay tasks, then the helper's
// registration or the forwarding of an early close.

#include "agent/remote/daemon/helper_session.h"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "agent/async/spawn.h"
#include "agent/logging/log.h"
#include "agent/logging/log_targets.h"
#include "agent/remote/daemon/helper_kill_timer.h"
#include "agent/remote/daemon/helper_send.h"
#include "agent/remote/daemon/helper_spawn.h"
#include "shared/wire/codec.h"

namespace jorv {

namespace asio = boost::asio;
using log::kv;

namespace {

// The console-session tracker's poll and reminder periods, in seconds, as the server reads them.
constexpr uint32_t kStatePollSecs = 2;
constexpr uint32_t kStateReminderSecs = 10;

// How the three session tasks differ.
struct TransportTraits {
  std::string_view failure_log;
  bool failure_log_names_session;
  // When set, the log line carries `error.full()`, the error with its contexts; otherwise just
  // `error.message()`. The close sent to the server carries the full chain whatever this says.
  bool failure_log_whole_chain;
  // The forwarder name is empty for WebRtc because `run_session_via_helper` starts no diagnostics
  // forwarder for that transport.
  std::string_view writer_task, reader_task, forwarder_task;
};

// The switch has no default, so a compiler that checks enum switches can point out a transport
// added without its row. The empty result after it is reached just for a value outside the
// enumerators.
TransportTraits traits(HelperTransport t) {
  switch (t) {
    case HelperTransport::Relay:
      return {"console-session relay helper failed to start", false, false, "relay_helper_writer",
              "relay_helper_reader", "relay_helper_diag_forwarder"};
    case HelperTransport::WebCodecs:
      return {"console-session WebCodecs helper failed to start", true, true, "webcodecs_helper_writer",
              "webcodecs_helper_reader", "webcodecs_helper_diag_forwarder"};
    case HelperTransport::WebRtc:
      return {"console-session helper failed to start", false, false, "webrtc_helper_writer", "webrtc_helper_reader",
              ""};
  }
  return {};
}

// Takes `in` by reference, which holds because the caller awaits this before its own frame ends.
asio::awaitable<void> report_failed_start(HelperTransport transport, HelperSessionInputs& in,
                                          const std::string& session_id, const Error& error) {
  const TransportTraits t = traits(transport);
  const std::string shown = t.failure_log_whole_chain ? error.full() : error.message();
  if (t.failure_log_names_session) {
    log::error(kRunTarget, t.failure_log, {kv("session_id", session_id), kv("error", shown)});
  } else {
    log::error(kRunTarget, t.failure_log, {kv("error", shown)});
  }
  // Candidates buffered for a WebRtc session would otherwise stay behind for a helper that will
  // not come. The lock ends with this block, so it is not held while the outbound send below
  // waits.
  if (transport == HelperTransport::WebRtc) {
    auto ice = co_await in.registry.pending_ice->lock();
    ice->erase(session_id);
  }
  AgentMessage closed =
      agent_msg::RemoteDesktopClosed{in.device_id, session_id, CloseReason::AgentClosed, error.full(), Envelope::now()};
  (void)co_await in.outbound.send(std::move(closed));
}

// The common path of the three transports. Its arguments are taken by value because the task is
// detached: the coroutine frame has to own them across each suspension, and the functions awaited
// below borrow from that frame.
asio::awaitable<void> run_session_via_helper(HelperTransport transport, HelperSessionInputs in, std::string session_id,
                                             ServerMessage request) {
  auto ex = co_await asio::this_coro::executor;
  auto started = co_await start_console_helper(in.context, in.device_id, std::move(request));
  if (!started) {
    co_await report_failed_start(transport, in, session_id, started.error());
    co_return;
  }
  const TransportTraits t = traits(transport);

  // Ownership turns from unique to shared here, since the reader task and the registry handle both
  // need the process, and a kill timer may take a further share.
  std::shared_ptr<HelperProcessHandle> process(std::move(started->process));
  HelperReaderInputs reader_inputs{transport, session_id, in.device_id, in.outbound, in.registry.ad_hoc,
                                   in.registry.helpers, process, nullptr, std::nullopt};
  // For WebRtc the tracker state and the stop signal in `reader_inputs` keep the null and empty
  // values set above.
  if (transport != HelperTransport::WebRtc) {
    SessionStateTracker tracker(kStatePollSecs, kStateReminderSecs);
    HelperStopSignal stop(false);
    // The shared state has to be taken before the tracker is moved into the forwarder below. The
    // reader and the forwarder then work on the same session state, and both are given the stop
    // signal.
    reader_inputs.session_state = tracker.shared_state();
    reader_inputs.stop = stop;
    async::spawn_logged(ex, std::string(t.forwarder_task),
                        helper_diag_forwarder(in.device_id, session_id, std::move(tracker), stop, in.outbound,
                                              in.context.timings.state_poll));
  }
  // `commands` is the queue's one sender and moves into the handle below, so the queue's life
  // follows the handle and its copies. The writer is started before the handle is passed on, so
  // there is already a consumer when a close or replayed candidates are queued.
  auto [commands, commands_rx] = async::make_bounded_queue<ServerMessage>(kHelperCommandQueueCapacity);
  async::spawn_logged(ex, std::string(t.writer_task), helper_writer(started->socket, std::move(commands_rx)));
  async::spawn_logged(ex, std::string(t.reader_task),
                      helper_reader(std::move(started->reader), std::move(reader_inputs)));
  if (transport == HelperTransport::WebCodecs) {
    log::info(kRunTarget, "WebCodecs console-session helper started", {kv("session_id", session_id)});
  }
  HelperHandle handle{std::move(commands), std::move(process)};
  co_await await_helper_start(std::move(session_id), std::move(handle), in.registry, in.context);
}

}  // namespace

// The lock on `pending_closes` is held until the function returns, through registration and
// replay. A close recorded under that lock is therefore either found here or comes after the
// helper has its entry; it cannot slip in between. Registry and context are borrowed, so the
// caller must keep them alive until this has finished.
asio::awaitable<void> await_helper_start(std::string session_id, HelperHandle handle,
                                         const HelperSessionRegistry& registry, const RemoteHelperContext& context) {
  auto ex = co_await asio::this_coro::executor;
  const auto limit = context.timings.send_limit;
  auto closes = co_await registry.pending_closes->lock();
  // `extract` looks up and removes in one step, so a recorded close is used once and leaves no
  // entry behind.
  if (auto recorded = closes->closes.extract(session_id)) {
    const CloseReason reason = recorded.mapped();
    log::info(kRunTarget, "helper finished starting after close request; forwarding pending close",
              {kv("session_id", session_id), log::raw("reason", std::string(wire::debug_name_of(reason)))});
    ServerMessage close = server_msg::RemoteDesktopClose{session_id, reason, false};
    (void)co_await send_to_helper(handle.commands, std::move(close), limit);
    // Started whatever the send returned: a helper that took no close, because its queue was full
    // or closed, still loses its process after `kill_delay`.
    spawn_helper_kill_timer(ex, handle.process, context.kill_delay);
    auto ice = co_await registry.pending_ice->lock();
    ice->erase(session_id);
    // Dropping the only sender closes the helper's queue behind the close.
    co_return;
  }

  // The candidates are moved out in a block of their own so that `pending_ice` is unlocked before
  // `helpers` is locked; the two must not be held together.
  std::vector<RemoteIceCandidate> early;
  {
    auto ice = co_await registry.pending_ice->lock();
    if (auto entry = ice->extract(session_id)) early = std::move(entry.mapped().candidates);
  }
  HelperHandle replaced;
  {
    auto map = co_await registry.helpers->lock();
    // For a new session `operator[]` makes an empty handle, so `replaced` comes out empty. The new
    // handle is copied into the slot, not moved, because the replay below still needs its sender
    // and process.
    auto& slot = (*map)[session_id];
    replaced = std::exchange(slot, handle);
  }
  // Released after the `helpers` lock has gone, so ending an older helper does not run while other
  // tasks wait for the map.
  replaced = {};  // an older helper of this session: its last share ends it
  if (early.empty()) co_return;
  log::info(kRunTarget, "replaying ICE candidates buffered while helper was starting",
            {kv("session_id", session_id), kv("count", static_cast<uint64_t>(early.size()))});
  // Sends without the `helpers` lock, so a full queue does not block that map. With room for 32
  // commands and a helper that reads nothing, the first 32 candidates are queued at once, and a
  // later one waits up to `send_limit`, 2 seconds by default, before it counts as TimedOut.
  for (auto& c : early) {
    ServerMessage ice = server_msg::RemoteDesktopIce{session_id, std::move(c.candidate), std::move(c.sdp_mid),
                                                     c.sdp_m_line_index};
    const HelperSend sent = co_await send_to_helper(handle.commands, std::move(ice), limit);
    if (sent == HelperSend::TimedOut) {
      // The overload called here expects the map already locked. It compares the process first, so
      // a newer helper registered for the same session during the wait keeps its entry.
      auto map = co_await registry.helpers->lock();
      cut_off_stuck_helper(*map, session_id, handle.process, context.kill_delay, "remote_desktop_ice", ex);
      co_return;
    }
  }
}

asio::awaitable<void> run_relay_session_via_helper(HelperSessionInputs in, std::string session_id,
                                                   uint32_t target_width, uint32_t target_height, uint32_t target_fps,
                                                   std::optional<uint32_t> display_id,
                                                   std::optional<uint8_t> target_quality) {
  // `session_id` is copied into the request first and moved as an argument afterwards; swapping
  // these statements would send an empty id.
  ServerMessage request = server_msg::RemoteDesktopRelayRequest{
      session_id, target_width, target_height, target_fps, display_id, target_quality, std::nullopt,
      LinuxCaptureBackend::Auto};
  co_await run_session_via_helper(HelperTransport::Relay, std::move(in), std::move(session_id), std::move(request));
}

asio::awaitable<void> run_webcodecs_session_via_helper(HelperSessionInputs in, std::string session_id,
                                                       NegotiatedCodec codec, std::optional<uint32_t> display_id,
                                                       uint32_t target_width, uint32_t target_height,
                                                       uint32_t target_fps) {
  log::debug(kRunTarget, "spawning WebCodecs console-session helper", {kv("session_id", session_id)});
  // The request takes codec and display after the sizes, unlike this function's parameters. Width,
  // height and rate are all `uint32_t`, so the compiler will not notice if they are swapped.
  ServerMessage request = server_msg::RemoteDesktopWebCodecsRequest{
      session_id, target_width, target_height, target_fps, codec, display_id, std::nullopt, LinuxCaptureBackend::Auto};
  co_await run_session_via_helper(HelperTransport::WebCodecs, std::move(in), std::move(session_id), std::move(request));
}

asio::awaitable<void> run_webrtc_session_via_helper(HelperSessionInputs in, std::string session_id, std::string sdp,
                                                    NegotiatedCodec codec, std::vector<IceServer> ice_servers) {
  ServerMessage request = server_msg::RemoteDesktopRequest{session_id, std::move(sdp), codec, std::move(ice_servers),
                                                           std::nullopt, LinuxCaptureBackend::Auto};
  co_await run_session_via_helper(HelperTransport::WebRtc, std::move(in), std::move(session_id), std::move(request));
}

}  // namespace jorv
