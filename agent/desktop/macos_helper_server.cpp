// The desktop helper's server: the socket, its checks of each client and the answers to their
// requests.

#include "agent/desktop/macos_helper_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "agent/base/text.h"
#include "agent/desktop/capabilities.h"
#include "agent/desktop/console_user.h"
#include "agent/logging/log.h"
#include "agent/logging/log_targets.h"
#include "agent/process/command_runner.h"
#include "platform/permissions.h"
#include "shared/wire/utf8.h"

namespace jorv {
namespace {

// Owner read and write only: the console user's helper answers the console user and root alone.
constexpr mode_t kOwnerOnlyUmask = 0177;

// Joins one lambda per message type into a single visitor for std::visit. A variant alternative
// that no lambda accepts fails to compile, so a new request type cannot be forgotten in the
// handler.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Builds the answer from live tests on each call; nothing is cached, so a grant changed by the
// user shows in the next query. The probe's error is dropped and only its failure is reported.
PermissionState query_permissions() {
  Result<Unit> screen = probe_screen_recording();
  bool accessibility = platform::accessibility_trusted();
  PermissionState state;
  state.screen_recording = screen.has_value();
  state.accessibility = accessibility;
  state.input_monitoring = accessibility;
  // Displays are counted only after the screen probe passed, which keeps the rule that the count
  // is 0 whenever `screen_recording` is false.
  state.display_count = screen ? sc_display_count() : 0;
  return state;
}

// Resets the caller's own Fd, so its destructor has nothing left to close afterwards.
void close_connection(Fd& fd) {
  ::shutdown(fd.get(), SHUT_WR);
  fd.reset();
}

}  // namespace

// The activity is handed to the caller to hold; the server entry point keeps it in a local for as
// long as it serves.
platform::AppNapActivity suppress_app_nap(std::string_view reason) {
  platform::AppNapActivity activity = platform::begin_app_nap_suppression(reason);
  log::info(kPlatformTarget, "App-Nap suppression activity started", {log::kv("reason", reason)});
  return activity;
}

// Has three outcomes: an error when pbpaste cannot be run or read, an empty optional when it exits
// with a failure, and otherwise the text, which may be an empty string.
Result<std::optional<std::string>> clipboard_read() {
  process::SpawnOptions options;
  options.stdin_mode = process::Stdio::Null;
  options.stdout_mode = process::Stdio::Pipe;
  auto child = process::spawn("pbpaste", {}, options);
  if (!child) return fail("running pbpaste: {}", child.error().full());
  // The pipe is drained before the wait, since pbpaste could block on a full pipe and never exit.
  // The wait comes before either result is checked, so a failed read still reaps the child.
  auto output = process::communicate(*child);
  auto status = child->wait();
  if (!output) return fail("running pbpaste: {}", output.error().full());
  if (!status) return fail("running pbpaste: {}", status.error().full());
  if (!status->success()) return std::optional<std::string>{};
  // Bytes that are not valid UTF-8 are replaced, because the text has to fit into a JSON string.
  return std::optional<std::string>{wire::utf8_lossy(output->stdout_text)};
}

Result<Unit> clipboard_write(std::string_view text) {
  process::SpawnOptions options;
  options.stdin_mode = process::Stdio::Pipe;
  auto child = process::spawn("pbcopy", {}, options);
  if (!child) return fail("spawning pbcopy: {}", child.error().full());
  auto written = process::communicate(*child, text);
  // Waited for even when the write failed, so that an early return leaves no zombie.
  auto status = child->wait();
  if (!written) return fail("writing to pbcopy: {}", written.error().full());
  if (!status) return fail("waiting on pbcopy: {}", status.error().full());
  return Unit{};
}

// Only the two session requests touch `session_ids`. It is a set, so starting a known session or
// stopping an unknown one changes nothing and still gets an Ack. Shutdown is merely acknowledged
// here; the connection loop acts on it.
HelperResponse handle_helper_request(const HelperRequest& request, std::unordered_set<std::string>& session_ids) {
  return std::visit(
      Overloaded{
          [&](const helper_req::SessionStart& r) -> HelperResponse {
            session_ids.insert(r.session_id);
            return helper_resp::Ack{};
          },
          [&](const helper_req::SessionStop& r) -> HelperResponse {
            session_ids.erase(r.session_id);
            return helper_resp::Ack{};
          },
          [](const helper_req::ListDisplays&) -> HelperResponse { return helper_resp::Displays{}; },
          [](const helper_req::SelectDisplay&) -> HelperResponse { return helper_resp::Ack{}; },
          [](const helper_req::Input&) -> HelperResponse { return helper_resp::Ack{}; },
          [](const helper_req::ClipboardSet& r) -> HelperResponse {
            if (auto w = clipboard_write(r.text); !w) return helper_resp::Error{w.error().message()};
            return helper_resp::Ack{};
          },
          [](const helper_req::ClipboardGet&) -> HelperResponse {
            auto text = clipboard_read();
            if (!text) return helper_resp::Error{text.error().message()};
            // An empty optional passes straight through as an absent `text`, which is a normal
            // reply and not an Error.
            return helper_resp::Clipboard{std::move(*text)};
          },
          [](const helper_req::QueryPermissions&) -> HelperResponse {
            return helper_resp::Permissions{query_permissions()};
          },
          [](const helper_req::Shutdown&) -> HelperResponse { return helper_resp::Ack{}; },
      },
      request);
}

// Adds the line feed that the encoder leaves out and that ends the message for the reader.
IoResult<Unit> write_helper_response(int fd, const HelperResponse& response, Deadline deadline) {
  std::string line;
  line.reserve(128);
  encode_helper_response(line, response);
  line += '\n';
  if (auto w = send_all(fd, line, deadline); !w) {
    // The `timed_out` flag is carried over beside the new context, because the caller treats a
    // slow client differently from a broken socket.
    return unexpected(IoError{w.error().timed_out, std::move(w.error().error).context("writing helper response")});
  }
  return Unit{};
}

Result<DesktopHelperServer> DesktopHelperServer::bind(const DesktopHelperSettings& settings) {
  const std::string& path = settings.socket_path;
  auto bind_error = [&](std::string cause) {
    return fail(Error(std::move(cause)).context(fmt::format("binding helper socket at {}", path)));
  };
  (void)::unlink(path.c_str());

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The comparison is >= to keep one byte for the terminating null, which the zeroed `addr`
  // supplies. If `sun_path` holds 104 bytes, a path of 103 fits and one of 104 is refused.
  if (path.size() >= sizeof addr.sun_path) return bind_error("socket path is too long");
  std::memcpy(addr.sun_path, path.data(), path.size());

  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return bind_error(os_error_text(errno));
  // The file gets its mode when it is created: there is no moment in which it is open to others.
  const mode_t previous = ::umask(kOwnerOnlyUmask);
  // This call creates the socket file, with mode 0777 & ~0177 = 0600. The umask belongs to the
  // whole process, so it is changed only around this call.
  const int rc = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // Saved at once, so that no later call can overwrite the cause before it is reported.
  const int bind_errno = errno;
  ::umask(previous);
  if (rc != 0) return bind_error(os_error_text(bind_errno));
  if (::listen(fd.get(), SOMAXCONN) != 0) return bind_error(os_error_text(errno));

  log::info(kMacosHelperTarget, "macOS desktop helper listening", {log::kv("socket", path)});
  return DesktopHelperServer(settings, std::move(fd));
}

// Serves one connection at a time; further clients wait in the listen queue until the current one
// ends. A closed connection leads to the next accept, while a Shutdown or an error ends the loop.
Result<Unit> DesktopHelperServer::serve() {
  for (;;) {
    int conn = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      // A signal or a client that gave up before being accepted says nothing about the listener,
      // so the loop tries again.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return fail(Error(os_error_text(errno)).context("accepting helper connection"));
    }
    auto end = serve_connection(Fd(conn));
    if (!end) return fail(std::move(end.error()));
    if (*end == ConnectionEnd::Shutdown) {
      (void)::unlink(settings_.socket_path.c_str());
      listener_.reset();
      return Unit{};
    }
  }
}

// Owns the descriptor, so the error returns close it through the destructor. The reader only
// borrows it and must not outlive it.
Result<DesktopHelperServer::ConnectionEnd> DesktopHelperServer::serve_connection(Fd connection) {
  HelperLineReader reader(connection.get(), settings_.max_line_bytes);
  for (;;) {
    // The deadline is computed anew for each line and covers the whole line, so a client sending
    // it byte by byte cannot stretch the limit.
    auto read = reader.read_line(std::chrono::steady_clock::now() + settings_.timings.connection_idle_limit);
    if (!read) {
      if (read.error().timed_out) {
        log::warn(kMacosHelperTarget, "closing idle helper connection",
                  {log::kv("idle_limit", duration_debug(settings_.timings.connection_idle_limit))});
        close_connection(connection);
        return ConnectionEnd::Closed;
      }
      return fail(std::move(read.error().error).context("reading helper request"));
    }
    if (read->kind == HelperLineReader::Kind::End) {
      close_connection(connection);
      return ConnectionEnd::Closed;
    }
    // The connection cannot go on after this: the unread rest of the line would be taken for the
    // next request.
    if (read->kind == HelperLineReader::Kind::TooLong) {
      log::warn(kMacosHelperTarget, "closing helper connection: request line too long",
                {log::kv("limit", static_cast<uint64_t>(settings_.max_line_bytes))});
      close_connection(connection);
      return ConnectionEnd::Closed;
    }
    if (!wire::is_valid_utf8(read->line)) {
      return fail(Error("stream did not contain valid UTF-8").context("reading helper request"));
    }
    std::string_view text = text::trim_white_space(read->line);
    // A blank line gets no reply, but it does restart the idle limit.
    if (text.empty()) continue;

    // Noted before the request is handled, because the Ack for a Shutdown looks like any other
    // Ack.
    bool is_shutdown = false;
    HelperResponse response;
    if (auto request = decode_helper_request(text)) {
      is_shutdown = std::holds_alternative<helper_req::Shutdown>(*request);
      response = handle_helper_request(*request, session_ids_);
    } else {
      // A request that cannot be decoded is answered with an Error and the connection stays open,
      // since the line boundary is still known.
      response = helper_resp::Error{"invalid request: " + request.error().text()};
    }
    const auto write_limit = settings_.timings.response_write_limit;
    // The write has its own limit, counted from here and not from the read. Without it, a client
    // that stops reading would block the only serving loop.
    if (auto w = write_helper_response(connection.get(), response, std::chrono::steady_clock::now() + write_limit);
        !w) {
      if (!w.error().timed_out) return fail(std::move(w.error().error));
      log::warn(kMacosHelperTarget, "closing helper connection: the client does not read its responses",
                {log::kv("write_limit", duration_debug(write_limit))});
      close_connection(connection);
      return ConnectionEnd::Closed;
    }
    // Checked only after the reply was written, so the client gets its Ack before the listener
    // goes away.
    if (is_shutdown) {
      close_connection(connection);
      return ConnectionEnd::Shutdown;
    }
  }
}

Result<Unit> serve_macos_desktop_helper(const DesktopHelperSettings& settings) {
  // Declared before the server and therefore destroyed after it, so the activity object lives
  // through the whole of serve().
  platform::AppNapActivity activity = suppress_app_nap(kDesktopHelperAppNapReason);
  auto server = DesktopHelperServer::bind(settings);
  if (!server) return fail(std::move(server.error()));
  return server->serve();
}

}  // namespace jorv
