// The helper line relay: writer, reader (with its forwarding rules) and the console-session
// diagnostics forwarder.

#include "agent/remote/daemon/helper_relay.h"

#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "agent/base/text.h"
#include "agent/logging/log.h"
#include "agent/logging/log_targets.h"
#include "agent/remote/link/helper_link.h"
#include "agent/remote/link/line_writer.h"
#include "shared/wire/utf8.h"

namespace jorv {

namespace asio = boost::asio;
using log::kv;

namespace {

// Moves lines between a remote helper's socket and the server's outbound queue. The reader takes
// each line through bounds, UTF-8, decoding, the kind and id checks and the diagnostic filter
// before sending it on; a broken stream ends the loop, while a bad message costs only itself.
// Whichever way the session closes, the reader takes its helper out of the registry before sending
// the close. When the reader ends it closes the stop signal, which is what ends the forwarder's
// polling besides a lost outbound queue.
constexpr std::string_view kHelperClosedConnection = "helper closed its connection (process likely exited or crashed)";
constexpr std::string_view kHelperReadError = "lost connection to helper (socket read error)";

// The text after the switch serves a value outside the enumerators; with no default case, a
// compiler can still warn about a transport added without its reason.
std::string_view ended_reason(HelperTransport t) {
  switch (t) {
    case HelperTransport::Relay: return "relay helper ended";
    case HelperTransport::WebCodecs: return "WebCodecs helper ended";
    case HelperTransport::WebRtc: return "WebRTC helper ended";
  }
  return "";
}

template <class M>
constexpr bool is_one_of_files = std::is_same_v<M, agent_msg::FileTransferResult> ||
                                 std::is_same_v<M, agent_msg::FileDownloadResult> ||
                                 std::is_same_v<M, agent_msg::RemoteFsRootsResult> ||
                                 std::is_same_v<M, agent_msg::RemoteFsListResult> ||
                                 std::is_same_v<M, agent_msg::RemoteFsMkdirResult>;

// The ids a report carries; none for kinds without a session.
struct ReportIds {
  // Both ids are views into the message they were read from, so they must not be used once that
  // message is moved or destroyed.
  std::string_view device_id;
  std::optional<std::string_view> session_id;
};
ReportIds report_ids(const AgentMessage& message) {
  return std::visit(
      [](const auto& m) -> ReportIds {
        ReportIds ids;
        // Checked per message type at compile time: a kind without the field compiles and leaves
        // the default, which for session_id is nullopt rather than an empty id.
        if constexpr (requires { m.device_id; }) ids.device_id = m.device_id;
        if constexpr (requires { m.session_id; }) ids.session_id = m.session_id;
        return ids;
      },
      message);
}

// What the reader does with one decoded report.
enum class Verdict { Forward, Keep };

// Keep means the report ends here, in the daemon's log at most; codes not handled below are
// forwarded unchanged.
Verdict inspect_diagnostic(const agent_msg::RemoteDesktopDiagnostic& d, const HelperReaderInputs& in) {
  if (d.code == "input_failed" || d.code == "input_dispatched") {
    log::info(kRemoteHelperTarget, "helper SendInput result",
              {kv("session_id", in.session_id), kv("code", d.code), kv("severity", d.severity), kv("message", d.message)});
    return Verdict::Keep;
  }
  if (d.code == "desktop_probe") {
    log::info(kRemoteHelperTarget, "helper input-thread desktop probe",
              {kv("session_id", in.session_id), kv("message", d.message)});
    return Verdict::Keep;
  }
  // Black frames are worth reporting only while the console is interactive. Without a shared state
  // there is nothing to explain them, so the report is forwarded.
  if (d.code == "capture_dark_frames" && in.session_state) {
    const ConsoleSessionState state = in.session_state->load();
    if (state != ConsoleSessionState::Interactive) {
      log::debug(kRemoteHelperTarget, "suppressing capture_dark_frames: session state explains black frames",
                 {kv("session_id", in.session_id), log::raw("state", std::string(debug_name(state)))});
      return Verdict::Keep;
    }
  }
  return Verdict::Forward;
}

// Removes the reader's own helper from the registry, if it is still there under its session id.
asio::awaitable<void> forget_own_helper(const HelperReaderInputs& in) {
  if (!in.helpers) co_return;
  // Declared outside the locked block so that it outlives the lock guard.
  HelperHandle removed;
  {
    auto map = co_await in.helpers->lock();
    auto it = map->find(in.session_id);
    // Compares process handles, not just ids: if a later helper took over the session id, its
    // entry holds another pointer and stays. Should this helper's handle be gone already, `own` is
    // null and nothing is removed.
    const auto own = in.process.lock();
    if (it != map->end() && own && it->second.process == own) {
      removed = std::move(it->second);
      map->erase(it);
    }
  }
  // `removed` goes here, after the lock: its process share may be the last.
}

// Closes the stop signal when the reader ends, however it ends.
struct StopOnExit {
  std::optional<HelperStopSignal> stop;
  // A destructor covers every way out of the reader: the normal end, the early co_return and an
  // exception.
  ~StopOnExit() {
    if (stop) stop->close();
  }
};

}  // namespace

// An allow-list decided by type: a message kind added later is refused for every transport until
// it is named here. For example, a RemoteDesktopFrame passes for Relay but not for WebCodecs or
// WebRtc.
bool helper_may_send(HelperTransport transport, const AgentMessage& message) {
  return std::visit(
      [transport](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, agent_msg::RemoteDesktopClosed> ||
                      std::is_same_v<M, agent_msg::RemoteDesktopDiagnostic> ||
                      std::is_same_v<M, agent_msg::RemoteDesktopDisplays> ||
                      std::is_same_v<M, agent_msg::RemoteClipboard> || is_one_of_files<M>) {
          return true;
        } else if constexpr (std::is_same_v<M, agent_msg::RemoteDesktopFrame>) {
          return transport == HelperTransport::Relay;
        } else if constexpr (std::is_same_v<M, agent_msg::RemoteDesktopVideoChunk>) {
          return transport == HelperTransport::WebCodecs;
        } else if constexpr (std::is_same_v<M, agent_msg::RemoteDesktopAnswer> ||
                             std::is_same_v<M, agent_msg::RemoteDesktopIce>) {
          return transport == HelperTransport::WebRtc;
        } else {
          return false;
        }
      },
      message);
}

// Not a coroutine itself: it hands both arguments over to write_lines and returns that awaitable,
// supplying only the step that serializes a message into the line.
asio::awaitable<void> helper_writer(std::shared_ptr<asio::ip::tcp::socket> socket,
                                    async::Receiver<ServerMessage> commands) {
  return write_lines(std::move(socket), std::move(commands),
                     [](std::string& line, const auto& message) { serialize_server_message(line, message); });
}

asio::awaitable<void> helper_reader(LineReader reader, HelperReaderInputs in) {
  StopOnExit stop_on_exit{in.stop};
  // Used only when a close has to be built; it holds for a plain end of stream and is replaced on
  // a read error.
  std::string exit_reason(kHelperClosedConnection);
  bool closed_seen = false;
  for (;;) {
    const LineReader::Read read = co_await reader.read_line();
    if (read.status == LineReader::Status::End) break;
    std::optional<std::string> read_error;
    // These three end the session, unlike an unparseable line, which is skipped. The UTF-8 check
    // comes last, so it only looks at a line that was read whole.
    if (read.status == LineReader::Status::Error) read_error = io_error_text(read.error);
    else if (read.status == LineReader::Status::TooLong)
      read_error = fmt::format("helper line longer than {} bytes", kMaxHelperLineBytes);
    else if (!wire::is_valid_utf8(read.line)) read_error = "stream did not contain valid UTF-8";
    if (read_error) {
      log::warn(kRemoteHelperTarget, "error reading from helper socket",
                {kv("session_id", in.session_id), kv("error", *read_error)});
      exit_reason = kHelperReadError;
      break;
    }
    const std::string_view text = text::trim_white_space(read.line);
    if (text.empty()) continue;
    // A frame line of tens of MiB is held once at a time: as text until the outbound queue has
    // room for its report, then as the report.
    co_await in.outbound.wait_for_room(text.size());
    auto decoded = decode_agent_message(text);
    // `text` is a view of the reader's line, so its size is taken before release_line and the view
    // is not used afterwards.
    const uint64_t line_bytes = text.size();
    reader.release_line();
    if (!decoded) {
      // The line is the console user's data (clipboards, files): its size, never its text.
      log::warn(kRemoteHelperTarget, "helper sent an unparseable line",
                {kv("session_id", in.session_id), kv("error", decoded.error().text()), kv("size", line_bytes)});
      continue;
    }
    AgentMessage message = std::move(*decoded);
    const ReportIds ids = report_ids(message);
    // The first check that fails gives the logged reason; null means the message passed all three.
    const char* refused = nullptr;
    if (!helper_may_send(in.transport, message)) refused = "its session's transport does not send this kind";
    else if (ids.session_id != std::optional<std::string_view>(in.session_id)) refused = "it names another session";
    else if (ids.device_id != in.device_id) refused = "it names another device";
    if (refused) {
      log::warn(kRemoteHelperTarget, "dropping helper message",
                {kv("session_id", in.session_id), kv("kind", agent_message_tag(message)), kv("reason", refused)});
      continue;
    }
    if (const auto* d = std::get_if<agent_msg::RemoteDesktopDiagnostic>(&message)) {
      if (inspect_diagnostic(*d, in) == Verdict::Keep) continue;
    }
    // The loop goes on after a close, reading until the stream ends; closed_seen then keeps a
    // second close from being built.
    if (std::holds_alternative<agent_msg::RemoteDesktopClosed>(message)) {
      closed_seen = true;
      co_await forget_own_helper(in);
    }
    auto sent = co_await in.outbound.send(std::move(message));
    // Leaves past the built close and the ad-hoc log line; stop_on_exit still stops the forwarder.
    if (!sent) co_return;  // the connection is gone: nobody to tell
  }

  if (!closed_seen) {
    log::warn(kRemoteHelperTarget, "helper exited without closing the session; synthesizing close",
              {kv("session_id", in.session_id), kv("exit_reason", exit_reason)});
    AgentMessage closed = agent_msg::RemoteDesktopClosed{
        in.device_id, in.session_id, CloseReason::AgentClosed,
        fmt::format("helper process exited without sending a close message ({})", exit_reason), Envelope::now()};
    // Same order as for a close the helper sent itself: registry entry first, then the report. The
    // send's result no longer matters, as the reader is done.
    co_await forget_own_helper(in);
    (void)co_await in.outbound.send(std::move(closed));
  }
  if (in.ad_hoc) log_adhoc_helper_end(*in.ad_hoc, ended_reason(in.transport));
}

// The strings and the tracker are taken by value because the task outlives the caller's statement;
// the tracker keeps its state from one poll to the next.
asio::awaitable<void> helper_diag_forwarder(std::string device_id, std::string session_id, SessionStateTracker tracker,
                                            HelperStopSignal stop, OutboundSender outbound,
                                            std::chrono::steady_clock::duration poll) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Read once, before the first wait, and never refreshed: the signal serves only to stop, so one
  // change from this version is enough.
  const uint64_t seen = stop.get_versioned().version;
  for (;;) {
    // Set anew each round, so the first observation comes one full `poll` after the start, and
    // time spent waiting on a send adds to the interval.
    timer.expires_after(poll);
    // Whichever finishes first cancels the other: index 0 is the timer, index 1 the stop signal.
    // as_tuple makes the timer hand back its error code as a value instead of throwing.
    auto woke = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || stop.changed(seen));
    if (woke.index() == 1) co_return;
    // The console's lock and login states are not readable here: it is always the user's.
    if (auto diagnostic = tracker.observe(ConsoleSessionState::Interactive)) {
      AgentMessage report =
          agent_msg::RemoteDesktopDiagnostic{device_id, session_id, std::string(diagnostic->code),
                                             std::string(diagnostic->severity), std::string(diagnostic->message),
                                             Envelope::now()};
      if (!co_await outbound.send(std::move(report))) co_return;
    }
  }
}

void log_adhoc_helper_end(const std::atomic<bool>& ad_hoc, std::string_view reason) {
  // Relaxed is enough: the flag only decides whether a line is logged, and no other data is read
  // on the strength of it.
  if (!ad_hoc.load(std::memory_order_relaxed)) return;
  log::info(kRemoteHelperTarget,
            "ad-hoc helper session ended; agent stays installed until the end user ends the support session from the "
            "banner",
            {kv("reason", reason)});
}

}  // namespace jorv
