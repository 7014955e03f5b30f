// The remote helper's process: connection back, token, read loop, session start, close and exit.

#include "agent/remote/helper/remote_helper.h"

#include <unistd.h>

#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "agent/base/text.h"
#include "agent/files/browse.h"
#include "agent/files/helper_tasks.h"
#include "agent/logging/log.h"
#include "agent/logging/log_targets.h"
#include "agent/remote/helper/helper_commands.h"
#include "agent/remote/helper/helper_state.h"
#include "agent/remote/helper/helper_tasks.h"
#include "agent/remote/link/helper_link.h"
#include "agent/remote/link/helper_token.h"
#include "agent/remote/link/line_reader.h"
#include "platform/app_nap.h"
#include "shared/wire/codec.h"

namespace jorv {

namespace asio = boost::asio;
using asio::ip::tcp;
using log::kv;

// Takes the token out of the environment, dials the daemon, sends the token line and then serves
// decoded lines until a close, the session's end or the end of the connection. `run_remote_helper`
// owns the state that the handlers share, `serve` reads the lines and `handle_line` routes them. A
// session request replaces the session's channels in the state and spawns an abortable task, file
// commands run beside the loop, and other commands are handled before the next line is read.
// Reports from all of them share one writer queue, which is started after the token has gone out
// and joined last.
Result<SecretString> take_helper_token() {
  const std::string name(kHelperTokenEnv);
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || *value == '\0') {
    return fail("{} is not set: the remote helper is started by the agent's daemon only", name);
  }
  // Copied before the variable is removed, because `getenv` returns a pointer into the
  // environment's own storage.
  SecretString token{std::string(value)};
  ::unsetenv(name.c_str());
  return token;
}

namespace {

asio::awaitable<Result<tcp::socket>> connect_back(const std::string& address) {
  auto ex = co_await asio::this_coro::executor;
  // The last colon splits host from port, so an IPv6 literal keeps its inner colons: "[::1]:5000"
  // gives "[::1]" and "5000", and the brackets are then cut off because the resolver takes the
  // bare address. Without a colon the whole text is the host and the port stays empty.
  const auto colon = address.rfind(':');
  std::string host = colon == std::string::npos ? address : address.substr(0, colon);
  const std::string port = colon == std::string::npos ? "" : address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  tcp::resolver resolver(ex);
  // `as_tuple` hands the error code back as a value; plain `use_awaitable` would throw it past the
  // `Result` returned here.
  auto [rec, endpoints] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return fail(Error(io_error_text(rec)));
  if (endpoints.empty()) co_return fail("could not resolve to any address");
  tcp::socket socket(ex);
  // Tries the resolved endpoints in turn until one connects; if none does, the error is that of
  // the last attempt.
  auto [cec, ep] = co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
  (void)ep;
  if (cec) co_return fail(Error(io_error_text(cec)));
  co_return std::move(socket);
}

// Replaces the session's channels for a new session and returns its task inputs.
HelperSessionTaskInputs begin_session(HelperState& state, const std::string& session_id) {
  // Closed before it is replaced, because the task of an earlier session may hold its own copy of
  // this cell, which a new cell in the state would not reach.
  if (state.requested_display) state.requested_display->close();
  state.requested_display.emplace(0u);
  // `session_finished` is the event `serve` waits on, so the session task ends the read loop, and
  // with it the helper, by setting it.
  return HelperSessionTaskInputs{state.device_id, session_id,    state.writer,          state.session_finished,
                                 state.pool,      state.webrtc_sessions, state.webrtc_stack};
}

void seed_display_rect(HelperState& state, const std::string& session_id, std::optional<uint32_t> display_id,
                       std::string_view log_text) {
  // Without an id the main display is taken. An id is looked up as it stands, 0 included, which is
  // what `start_webrtc` passes.
  state.active_display_rect = display_id ? media::display_rect_for_id(*display_id) : media::main_display_rect();
  log::info(kRemoteHelperTarget, log_text,
            {kv("session_id", session_id), log::raw("active_display_rect", display_rect_debug(state.active_display_rect))});
}

// Each session gets a new flag instead of a reset of the old one: an earlier task shares the old
// flag, and clearing that would take back its order to stop.
void fresh_stop_flag(HelperState& state) { state.stop = std::make_shared<std::atomic<bool>>(false); }

void start_relay(HelperState& state, const server_msg::RemoteDesktopRelayRequest& m) {
  // Seeded before the task is spawned, so an input line that follows the request directly finds a
  // rectangle for this session.
  seed_display_rect(state, m.session_id, m.display_id, "helper seeded active display rect (relayed)");
  log::info(kRemoteHelperTarget, "helper starting relayed remote desktop session", {kv("session_id", m.session_id)});
  // The inputs, the stop flag and the control cell must all be new before the spawn below, since
  // the lambda copies them out of the state when it is built.
  auto inputs = begin_session(state, m.session_id);
  fresh_stop_flag(state);
  if (state.relay_control) state.relay_control->close();
  // Opens with the size, frame rate and quality of the request, so the task has its values before
  // any control message arrives.
  state.relay_control.emplace(media::RelayControl{m.target_width, m.target_height, m.target_fps, m.target_quality});
  state.session_task = async::spawn_abortable(
      state.io, "helper_relay_session_task",
      [inputs, m, control = *state.relay_control, display = *state.requested_display,
       stop = state.stop](async::TaskHandle) mutable {
        // The lambda is mutable so that its captures can be moved into the by-value parameters,
        // which live in the coroutine's own frame and do not depend on the lambda.
        return helper_relay_session_task(std::move(inputs), std::move(m), std::move(control), std::move(display),
                                         std::move(stop));
      });
}

void start_webcodecs(HelperState& state, const server_msg::RemoteDesktopWebCodecsRequest& m) {
  seed_display_rect(state, m.session_id, m.display_id, "helper seeded active display rect (WebCodecs)");
  log::info(kRemoteHelperTarget, "helper starting WebCodecs remote desktop session", {kv("session_id", m.session_id)});
  // This transport has no control cell: besides its request it gets the requested display and the
  // stop flag.
  auto inputs = begin_session(state, m.session_id);
  fresh_stop_flag(state);
  state.session_task = async::spawn_abortable(
      state.io, "helper_webcodecs_session_task",
      [inputs, m, display = *state.requested_display, stop = state.stop](async::TaskHandle) mutable {
        return helper_webcodecs_session_task(std::move(inputs), std::move(m), std::move(display), std::move(stop));
      });
}

void start_webrtc(HelperState& state, const server_msg::RemoteDesktopRequest& m) {
  // The request names no display: pointer positions are global points until one is selected.
  seed_display_rect(state, m.session_id, 0u, "helper seeded active display rect (WebRTC)");
  log::info(kRemoteHelperTarget, "helper starting remote desktop session", {kv("session_id", m.session_id)});
  // No stop flag is made here, as the WebRTC task takes none. `stop_session` ends it by the abort,
  // and `close_webrtc_sessions` then closes a peer connection it has left in the table.
  auto inputs = begin_session(state, m.session_id);
  // Known from now on, so the candidates that follow the request are kept until the session exists.
  state.webrtc_sessions->try_emplace(m.session_id);
  state.session_task = async::spawn_abortable(
      state.io, "helper_webrtc_session_task",
      [inputs, m, display = *state.requested_display](async::TaskHandle) mutable {
        return helper_webrtc_session_task(std::move(inputs), std::move(m), std::move(display));
      });
}

void stop_session(HelperState& state) {
  // The flag is raised before the abort because work on another thread, such as the relay loop, is
  // not reached by aborting a coroutine. Both members are emptied by the exchange, so a second
  // call does nothing.
  if (auto stop = std::exchange(state.stop, nullptr)) stop->store(true, std::memory_order_release);
  if (auto task = std::exchange(state.session_task, std::nullopt)) task->abort();
}

// Starts the file task answering `message` (one of the four file commands) beside the read loop.
void start_file_task(HelperState& state, ServerMessage message) {
  const auto pool = state.blocking->get_executor();  // the file tasks read and write there
  // The visit runs at once and yields the awaitable of the matching task, which is then started by
  // itself, so the loop goes on to the next line while a long transfer runs.
  async::spawn_logged(state.io, "helper file task",
                      std::visit(
                          [&](auto& c) -> asio::awaitable<void> {
                            using C = std::decay_t<decltype(c)>;
                            // Decided at compile time, so each call is compiled only for the
                            // command type that has its fields, while all other message types
                            // share the abort at the end.
                            if constexpr (std::is_same_v<C, server_msg::FileTransferRequest>) {
                              return files::helper_upload_task(pool, state.device_id, c.session_id, std::move(c.name),
                                                               std::move(c.data_base64), std::move(c.remote_dest_dir),
                                                               state.writer);
                            } else if constexpr (std::is_same_v<C, server_msg::FileDownloadRequest>) {
                              return files::helper_download_task(pool, state.device_id, c.session_id,
                                                                 std::move(c.remote_path), c.as_archive, state.writer);
                            } else if constexpr (std::is_same_v<C, server_msg::RemoteFsList>) {
                              return files::helper_list_dir_task(pool, state.device_id, c.session_id,
                                                                 std::move(c.path), state.writer);
                            } else if constexpr (std::is_same_v<C, server_msg::RemoteFsMkdir>) {
                              return files::helper_mkdir_task(pool, state.device_id, c.session_id, std::move(c.path),
                                                              state.writer);
                            } else {
                              std::abort();  // only called for the four kinds above
                            }
                          },
                          message));
}

// What `serve` does after a line: read on, or return success so that the clean-up follows.
enum class Next { Read, Exit };

// One line is handled to its end before the next is read, so the awaited candidates, input and
// clipboard reads keep the daemon's order.
asio::awaitable<Next> handle_line(HelperState& state, ServerMessage message) {
  using namespace server_msg;
  // `message` is a by-value parameter and so lives in the coroutine's frame, which keeps the
  // pointers from `get_if` valid across the awaits below.
  if (auto* m = std::get_if<RemoteDesktopRelayRequest>(&message)) start_relay(state, *m);
  else if (auto* m = std::get_if<RemoteDesktopWebCodecsRequest>(&message)) start_webcodecs(state, *m);
  else if (auto* m = std::get_if<RemoteDesktopRequest>(&message)) start_webrtc(state, *m);
  else if (auto* m = std::get_if<RemoteDesktopIce>(&message)) co_await helper_handle_ice(state, *m);
  else if (auto* m = std::get_if<Input>(&message)) co_await helper_handle_input(state, *m);
  else if (auto* m = std::get_if<RemoteDesktopInput>(&message)) co_await helper_handle_batched_input(state, *m);
  else if (auto* m = std::get_if<RemoteDesktopControl>(&message)) helper_handle_control(state, *m);
  else if (auto* m = std::get_if<RemoteDesktopSelectDisplay>(&message)) helper_handle_select_display(state, *m);
  else if (auto* m = std::get_if<GetRemoteClipboard>(&message)) co_await helper_handle_clipboard(state, *m);
  else if (std::holds_alternative<SetInputBlocked>(message)) {
  } else if (auto* m = std::get_if<RemoteDesktopClose>(&message)) {
    log::info(kRemoteHelperTarget, "service asked helper to close; exiting", {kv("session_id", m->session_id)});
    // Raised already here, so a transport that polls the flag can wind down while the report below
    // is being queued. `stop_session` sets it once more after the loop, which changes nothing.
    if (state.stop) state.stop->store(true, std::memory_order_release);
    // Hands the daemon's own reason back, with no detail. It is queued before the loop ends and
    // the writer is joined after that, so it still goes out unless a write fails. The send's
    // result is ignored because the helper exits either way.
    AgentMessage closed =
        agent_msg::RemoteDesktopClosed{state.device_id, m->session_id, m->reason, std::nullopt, Envelope::now()};
    (void)co_await state.writer.send(std::move(closed));
    co_return Next::Exit;
  } else if (auto* m = std::get_if<RemoteFilesClose>(&message)) {
    log::info(kRemoteHelperTarget, "service asked files helper to close; exiting", {kv("session_id", m->session_id)});
    co_return Next::Exit;
  } else if (auto* m = std::get_if<RemoteFilesRequest>(&message)) {
    log::info(kRemoteHelperTarget, "helper serving remote file browser session", {kv("session_id", m->session_id)});
    // A files session has no session task: it is answered once with the roots, and the file
    // commands that follow each start their own task.
    AgentMessage roots =
        agent_msg::RemoteFsRootsResult{state.device_id, m->session_id, files::remote_fs_roots(), Envelope::now()};
    (void)co_await state.writer.send(std::move(roots));
  } else if (std::holds_alternative<FileTransferRequest>(message) || std::holds_alternative<FileDownloadRequest>(message) ||
             std::holds_alternative<RemoteFsList>(message) || std::holds_alternative<RemoteFsMkdir>(message)) {
    // The condition above must name exactly the kinds that the visitor in `start_file_task`
    // handles, because that visitor aborts the process on any other.
    start_file_task(state, std::move(message));
  } else {
    log::debug(kRemoteHelperTarget, "helper ignoring message", {log::raw("other", server_message_debug_string(message))});
  }
  co_return Next::Read;
}

// Read loop: lines from the daemon and the session's end, whichever comes first.
asio::awaitable<Result<Unit>> serve(HelperState& state, LineReader& reader) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    // The first to finish cancels the other. A read cut off this way is never taken up again,
    // since the session's end leaves the loop.
    auto first = co_await (reader.read_line() || state.session_finished.wait());
    if (first.index() == 1) {
      log::info(kRemoteHelperTarget, "helper session finished; exiting");
      co_return Unit{};
    }
    const LineReader::Read read = std::get<0>(first);
    switch (read.status) {
      // The daemon closing its end counts as a normal end and leads to the full clean-up, while a
      // failed read or an overlong line is returned as an error.
      case LineReader::Status::End: co_return Unit{};
      case LineReader::Status::Error: co_return fail(Error(io_error_text(read.error)));
      case LineReader::Status::TooLong: co_return fail("line from service longer than {} bytes", kMaxHelperLineBytes);
      case LineReader::Status::Line: break;
    }
    // Only a view of the line, so it is decoded before the next round of the loop. Blank lines are
    // skipped without a warning.
    const std::string_view text = text::trim_white_space(read.line);
    if (text.empty()) continue;
    auto decoded = decode_server_message(text);
    if (!decoded) {
      // A line that cannot be decoded costs only itself: the session goes on with the next one.
      log::warn(kRemoteHelperTarget, "unparseable line from service", {kv("error", decoded.error().text())});
      continue;
    }
    if (co_await handle_line(state, std::move(*decoded)) == Next::Exit) co_return Unit{};
  }
}

}  // namespace

asio::awaitable<Result<Unit>> run_remote_helper(RemoteHelperOptions options) {
  auto ex = co_await asio::this_coro::executor;
  log::info(kRemoteHelperTarget, "remote-helper process starting",
            {kv("pid", static_cast<int64_t>(::getpid())), kv("device_id", options.device_id)});
  // Held in a local variable until this coroutine ends; the cast near the end only marks it as
  // used.
  auto app_nap = platform::begin_app_nap_suppression("Jorv Agent remote desktop session");

  auto connected = co_await connect_back(options.connect);
  if (!connected) co_return fail(std::move(connected.error()).context(fmt::format("connecting back to service at {}", options.connect)));
  auto socket = std::make_shared<tcp::socket>(std::move(*connected));
  boost::system::error_code ignored;
  // Sends small reports at once instead of gathering them. The session works without the option,
  // so its error is ignored.
  socket->set_option(tcp::no_delay(true), ignored);

  // The token has to be the first line, because the daemon accepts nothing else before it and
  // limits that line to the token's length. The newline ends the line and is not part of the
  // token.
  std::string token_line = std::string(options.token.expose()) + "\n";
  options.token.wipe();
  auto [wec, written] = co_await asio::async_write(*socket, asio::buffer(token_line), asio::as_tuple(asio::use_awaitable));
  (void)written;
  // Wiped before the write's error is looked at, so a failed write wipes this copy too.
  secure_wipe(token_line.data(), token_line.size());
  if (wec) co_return fail(Error(io_error_text(wec)).context("sending auth token"));

  auto [writer_tx, writer_rx] = async::make_bounded_queue<AgentMessage>(kHelperWriterQueueCapacity);
  // Started only after the token has been written, so no report can get ahead of it and the two
  // writes cannot overlap on the socket.
  async::TaskHandle writer = async::spawn_abortable(
      ex, "helper_line_writer", [socket, rx = std::move(writer_rx)](async::TaskHandle) mutable {
        return helper_line_writer(socket, std::move(rx));
      });

  HelperState state;
  state.device_id = options.device_id;
  // Moved, not copied: a second sender left in this frame would keep the queue open and the join
  // at the end would wait on it.
  state.writer = std::move(writer_tx);
  state.pool = options.pool->get_executor();
  state.blocking = options.pool;
  state.io = ex;
  state.sink = std::make_shared<media::MacInputSink>();
  if (options.webrtc_stack) state.webrtc_stack = std::move(options.webrtc_stack);

  LineReader reader(socket, kMaxHelperLineBytes, 8192);
  auto served = co_await serve(state, reader);
  if (!served) co_return served;  // a read error: no clean exit

  // The order of these steps matters. The session is stopped first, then the peers are closed
  // because their handlers hold senders, then the state's own sender is dropped. The writer ends
  // when the last sender is gone or a write fails, so joining it before the reset could wait for
  // ever.
  stop_session(state);
  co_await close_webrtc_sessions(state.webrtc_sessions, state.pool);
  state.writer.reset();
  // Waits until the queued reports are written. A file task still running holds a sender as well,
  // so its report is waited for too.
  co_await writer.join();
  log::info(kRemoteHelperTarget, "remote-helper process exiting cleanly");
  (void)app_nap;
  co_return Unit{};
}

}  // namespace jorv
