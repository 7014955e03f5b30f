// The remote helper's session tasks and its line writer.

#include "agent/remote/helper/helper_tasks.h"

#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "agent/async/blocking.h"
#include "agent/logging/crashlog.h"
#include "agent/logging/log.h"
#include "agent/logging/log_targets.h"
#include "agent/media/webcodecs_stream.h"
#include "agent/media/webrtc/webrtc_stream.h"
#include "agent/remote/link/helper_link.h"
#include "agent/remote/link/line_writer.h"
#include "shared/wire/codec.h"

namespace jorv {

namespace asio = boost::asio;
using log::kv;

namespace {

// The log texts of one transport's task.
struct TaskTexts {
  // Views, so they must point at text that outlives the task. `failed` goes with a returned error,
  // `panicked` with an exception, and `ended` is logged after either of them as well as after
  // success.
  std::string_view panicked, failed, ended;
};

// Runs `transport`, then reports the session's end: the closed report and `finished`.
asio::awaitable<void> run_and_report(HelperSessionTaskInputs& in, const TaskTexts& texts,
                                     asio::awaitable<Result<Unit>> transport) {
  // Stays empty after a normal end, and otherwise carries the error or exception text into both
  // the log line and the closed report.
  std::optional<std::string> detail;
  try {
    // An asio awaitable does not start until it is awaited, so exceptions from the transport's
    // body surface inside this try block.
    Result<Unit> outcome = co_await std::move(transport);
    if (!outcome) {
      detail = outcome.error().full();
      log::warn(kRemoteHelperTarget, texts.failed, {kv("session_id", in.session_id), kv("error", *detail)});
    }
  } catch (const boost::system::system_error& e) {
    // Rethrowing skips the closed report and `finished`, so whoever aborts the task cannot count
    // on either. Any other system error is treated like an unexpected exception.
    if (e.code() == asio::error::operation_aborted) throw;  // aborted by the read loop: nothing more to say
    detail = fmt::format("session task panicked: {}", e.what());
    log::error(kRemoteHelperTarget, texts.panicked, {kv("session_id", in.session_id), kv("message", e.what())});
  } catch (...) {
    const std::string text = panic_payload_text(std::current_exception());
    detail = fmt::format("session task panicked: {}", text);
    log::error(kRemoteHelperTarget, texts.panicked, {kv("session_id", in.session_id), kv("message", text)});
  }
  log::info(kRemoteHelperTarget, texts.ended,
            {kv("session_id", in.session_id), log::raw("detail", wire::to_debug_string(detail))});
  // The close reason is the same for success and failure; only `detail` tells them apart.
  AgentMessage closed =
      agent_msg::RemoteDesktopClosed{in.device_id, in.session_id, CloseReason::AgentClosed, detail, Envelope::now()};
  (void)co_await in.writer.send(std::move(closed));
  // Set last, after the closed report's send has completed, so a waiter on this event does not run
  // ahead of the report. The send's own result is ignored and cannot hold the event back.
  in.finished.set();
}

// Applies, in arrival order, the operator's candidates kept while the session was being created,
// including those that arrive while earlier ones are applied; the table entry has no peer
// connection until this returns, so the read loop keeps adding to `pending` meanwhile.
asio::awaitable<void> apply_pending_candidates(WebRtcSessionTable& sessions, const std::string& session_id,
                                               const std::shared_ptr<media::webrtc::PeerConnection>& peer_connection) {
  uint64_t applied = 0;
  // Repeats until a round finds nothing kept. If three candidates are waiting and two more arrive
  // while they are applied, the second round takes those two, the third finds the list empty, and
  // `applied` is 5 if none failed.
  for (;;) {
    // Looked up afresh each round, because the awaits below let other code change the table and an
    // old iterator could be invalid.
    auto entry = sessions.find(session_id);
    if (entry == sessions.end() || entry->second.pending.empty()) break;
    // Takes the whole list and leaves an empty one, so the loop below does not walk a vector that
    // the read loop is appending to.
    std::vector<server_msg::RemoteDesktopIce> batch = std::exchange(entry->second.pending, {});
    for (server_msg::RemoteDesktopIce& c : batch) {
      auto adding = media::add_remote_ice_candidate(peer_connection, std::move(c.candidate), std::move(c.sdp_mid),
                                                    c.sdp_m_line_index);
      auto added = co_await std::move(adding);
      // A rejected candidate is logged and left out of the count; the rest are still tried.
      if (added) {
        ++applied;
      } else {
        log::warn(kRemoteHelperTarget, "helper failed to apply console ICE candidate",
                  {kv("session_id", session_id), kv("error", added.error().full())});
      }
    }
  }
  if (applied > 0) {
    log::info(kRemoteHelperTarget, "helper applied ICE candidates kept while its session was being created",
              {kv("session_id", session_id), kv("count", applied)});
  }
}

}  // namespace

// The parameters are held by value in this coroutine's frame. That matters because
// `run_and_report` works on a reference to `in` until the session has ended.
asio::awaitable<void> helper_relay_session_task(HelperSessionTaskInputs in,
                                                server_msg::RemoteDesktopRelayRequest r,
                                                async::WatchCell<media::RelayControl> control,
                                                async::WatchCell<uint32_t> requested_display,
                                                std::shared_ptr<std::atomic<bool>> stop) {
  // Static, so the texts do not depend on the coroutine frame that refers to them.
  static constexpr TaskTexts kTexts{"helper relayed remote desktop session panicked",
                                    "helper relayed remote desktop session failed",
                                    "helper relayed remote desktop session ended"};
  // The starting size, rate and quality come from the request, while later changes arrive through
  // the two watch cells. `in.writer` is copied, not moved, because `run_and_report` still sends
  // the closed report through it.
  media::RelayRequest request{.device_id = in.device_id,
                              .session_id = in.session_id,
                              .control = {r.target_width, r.target_height, r.target_fps, r.target_quality},
                              .display_id = r.display_id,
                              .capture_backend = LinuxCaptureBackend::Auto,
                              .sender = in.writer,
                              .watches = {std::move(control), std::move(requested_display)},
                              .stop_requested = std::move(stop)};
  co_await run_and_report(in, kTexts, media::run_relay_capture(std::move(request)));
}

// Same course as the relay task, but without a control cell: only the requested display and the
// stop flag reach the running session.
asio::awaitable<void> helper_webcodecs_session_task(HelperSessionTaskInputs in,
                                                    server_msg::RemoteDesktopWebCodecsRequest r,
                                                    async::WatchCell<uint32_t> requested_display,
                                                    std::shared_ptr<std::atomic<bool>> stop) {
  static constexpr TaskTexts kTexts{"helper WebCodecs remote desktop session panicked",
                                    "helper WebCodecs remote desktop session failed",
                                    "helper WebCodecs remote desktop session ended"};
  // The transport keeps references to `in` and `r`, which live in this frame until the await is
  // over.
  co_await run_and_report(in, kTexts, run_webcodecs_transport(in, r, std::move(requested_display), std::move(stop)));
}

// Does its own reporting instead of using `run_and_report`, since `run_webrtc_transport` already
// logs its failures; here the error text only goes into the closed report.
asio::awaitable<void> helper_webrtc_session_task(HelperSessionTaskInputs in, server_msg::RemoteDesktopRequest r,
                                                 async::WatchCell<uint32_t> requested_display) {
  // Holds the exception text until after the handlers, because C++ does not allow `co_await`
  // inside a catch block and the report below has to be awaited.
  std::optional<std::string> panic;
  try {
    auto outcome = co_await run_webrtc_transport(in, r, std::move(requested_display));
    std::optional<std::string> detail;
    if (!outcome) detail = outcome.error().full();
    AgentMessage closed =
        agent_msg::RemoteDesktopClosed{in.device_id, in.session_id, CloseReason::AgentClosed, detail, Envelope::now()};
    (void)co_await in.writer.send(std::move(closed));
    log::info(kRemoteHelperTarget, "helper remote desktop session ended", {kv("session_id", in.session_id)});
  } catch (const boost::system::system_error& e) {
    // An abort leaves without a closed report and without setting `finished`, as in
    // `run_and_report`.
    if (e.code() == asio::error::operation_aborted) throw;  // aborted by the read loop: nothing more to say
    panic = e.what();
  } catch (...) {
    panic = panic_payload_text(std::current_exception());
  }
  // Reached with a value only after an exception that was not an abort. The report has the same
  // form as a normal close, with the exception text as its detail.
  if (panic) {
    log::error(kRemoteHelperTarget, "helper remote desktop session panicked",
               {kv("session_id", in.session_id), kv("message", *panic)});
    AgentMessage closed = agent_msg::RemoteDesktopClosed{in.device_id, in.session_id, CloseReason::AgentClosed,
                                                         fmt::format("session task panicked: {}", *panic),
                                                         Envelope::now()};
    (void)co_await in.writer.send(std::move(closed));
  }
  // Common to the normal and the exceptional end, and placed after the closed report in both.
  in.finished.set();
}

asio::awaitable<Result<Unit>> run_webcodecs_transport(const HelperSessionTaskInputs& in,
                                                      const server_msg::RemoteDesktopWebCodecsRequest& r,
                                                      async::WatchCell<uint32_t> requested_display,
                                                      std::shared_ptr<std::atomic<bool>> stop) {
  // Built before it is awaited (async/runtime.h).
  media::WebCodecsRequest request{.device_id = in.device_id,
                                  .session_id = in.session_id,
                                  .display_id = r.display_id,
                                  .target_width = r.target_width,
                                  .target_height = r.target_height,
                                  .target_fps = r.target_fps,
                                  .capture_backend = r.linux_capture_backend,
                                  .codec = r.codec.codec,
                                  .sender = in.writer,
                                  .requested_display = std::move(requested_display),
                                  .stop_requested = std::move(stop)};
  // Errors are returned without a log line here; `run_and_report` logs them and puts them in the
  // closed report.
  auto session = media::webcodecs_session_task(std::move(request), in.pool);
  co_return co_await std::move(session);
}

// Creates the session, applies the kept candidates, enters the connection in the table, sends the
// answer, streams until the end, then removes the entry and closes the connection. The order of
// the first four steps decides where an arriving candidate goes.
asio::awaitable<Result<Unit>> run_webrtc_transport(const HelperSessionTaskInputs& in,
                                                   const server_msg::RemoteDesktopRequest& r,
                                                   async::WatchCell<uint32_t> requested_display) {
  // Each call is built before it is awaited (async/runtime.h).
  auto creating = media::create_webrtc_session(in.webrtc_stack, in.device_id, in.session_id, r.sdp, r.ice_servers,
                                               r.codec, in.writer, in.pool);
  auto created = co_await std::move(creating);
  if (!created) {
    // Removes only an entry still waiting for its connection, together with the candidates kept in
    // it. An entry that already holds a connection is left alone.
    if (auto entry = in.webrtc_sessions->find(in.session_id);
        entry != in.webrtc_sessions->end() && !entry->second.peer_connection) {
      in.webrtc_sessions->erase(entry);
    }
    log::error(kRemoteHelperTarget, "helper failed to create WebRTC session", {kv("error", created.error().full())});
    co_return fail(std::move(created.error()));
  }
  // Refers into `created`, which stays in this frame until the function returns.
  const media::WebRtcSession& session = *created;
  // Must come before the entry gets its connection: from then on `helper_handle_ice` applies new
  // candidates directly, and they could overtake the kept ones.
  co_await apply_pending_candidates(*in.webrtc_sessions, in.session_id, session.peer_connection);
  // Nothing was awaited since the last look: no candidate can have been kept in between.
  (*in.webrtc_sessions)[in.session_id] = WebRtcSessionEntry{session.peer_connection, session.adaptive_bitrate, {}};
  // Sent once the table holds the connection, so candidates that follow the answer find it there.
  AgentMessage answer = agent_msg::RemoteDesktopAnswer{in.device_id, in.session_id, session.answer_sdp, Envelope::now()};
  OutboundSender writer = in.writer;
  (void)co_await writer.send(std::move(answer));

  auto streaming = media::stream_webrtc_video(session, in.device_id, in.session_id, in.writer,
                                              std::move(requested_display), r.linux_capture_backend, in.pool);
  auto streamed = co_await std::move(streaming);
  // A streaming failure does not return here: the entry must still be removed and the connection
  // closed. The error is passed on by the final return.
  if (!streamed) {
    log::warn(kRemoteHelperTarget, "helper remote desktop session failed", {kv("error", streamed.error().full())});
  }
  // Looked up again after the long await. The table may have been emptied by
  // `close_webrtc_sessions` or may hold a different connection under this id; comparing the
  // pointers keeps this task from erasing an entry that is not its own.
  auto entry = in.webrtc_sessions->find(in.session_id);
  if (entry != in.webrtc_sessions->end() && entry->second.peer_connection == session.peer_connection) {
    in.webrtc_sessions->erase(entry);
  }
  // Its sockets and the stack's threads go now, not when the process ends.
  auto close = [pc = session.peer_connection] { pc->close(); };
  co_await async::run_blocking(in.pool, std::move(close));
  co_return streamed;
}

asio::awaitable<void> close_webrtc_sessions(std::shared_ptr<WebRtcSessionTable> sessions, asio::any_io_executor pool) {
  // Empties the shared table before the first await. The loop then walks a private copy that
  // session tasks cannot alter, and code looking in the table meanwhile no longer finds these
  // sessions.
  WebRtcSessionTable open = std::exchange(*sessions, {});
  for (auto& [id, entry] : open) {
    if (!entry.peer_connection) continue;  // still being created: its task closes what it built
    log::debug(kRemoteHelperTarget, "helper closing WebRTC session", {kv("session_id", id)});
    auto close = [pc = entry.peer_connection] { pc->close(); };
    // Connections are closed one after another, so this returns only after the last close has
    // finished.
    co_await async::run_blocking(pool, std::move(close));
  }
}

// Not a coroutine itself: it hands the socket and the queue to `write_lines` and returns that
// awaitable. The generic lambda supplies the encoding of each message into its line.
asio::awaitable<void> helper_line_writer(std::shared_ptr<asio::ip::tcp::socket> socket, OutboundReceiver queue) {
  return write_lines(std::move(socket), std::move(queue),
                     [](std::string& line, const auto& message) { serialize_agent_message(line, message); });
}

}  // namespace jorv
