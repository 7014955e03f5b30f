// The daemon's client of the desktop helper: starting it, replacing a stale one and asking it for
// permissions.

#include "agent/desktop/macos_helper_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/logging/log.h"
#include "agent/logging/log_targets.h"
#include "agent/process/command_runner.h"
#include "platform/console_launcher.h"
#include "platform/executable_path.h"
#include "platform/peer_credentials.h"
#include "shared/wire/utf8.h"

namespace jorv {
namespace {

// Gets the console user's permissions from a desktop helper, starting that process when needed.
// query_helper_permissions drives the rest: it reuses a helper whose remembered owner is still the
// console user, and otherwise start_and_connect kills leftovers, spawns a new one and retries the
// connection until a deadline. connect_macos_helper accepts only a peer with the expected uid, and
// helper_round_trip trades one request line for one response line. The remembered owner is guarded
// by owner_mu_ and set once a new helper has been reached. A stop request cuts short both the
// pauses between connection attempts and the exchange.
constexpr std::string_view kConnectContext = "connecting to macOS desktop helper socket";
constexpr std::string_view kStopped = "the permission query was stopped";

// Sleeps for `pause` unless `stop` is requested first; whether it was.
bool stopped_during(const std::stop_token& stop, std::chrono::milliseconds pause) {
  // Nobody notifies this local condition variable and its predicate is always false, so the wait
  // ends only by timeout or stop; a spurious wakeup does not shorten the pause.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, pause, [] { return false; });
  return stop.stop_requested();
}

Result<Fd> connect_unix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, because the last byte must stay zero to end the
  // string; memcpy does not copy a terminator.
  if (path.size() >= sizeof addr.sun_path) return fail("socket path is too long: {}", path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(Error(os_error_text(errno)));
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(Error(os_error_text(errno)));
  return fd;
}

// Rust-style fixed-point: integer part, then up to `digits` fraction digits without trailing zeros.
std::string decimal(uint64_t whole, uint64_t frac, int digits, std::string_view unit) {
  std::string out = std::to_string(whole);
  if (frac != 0) {
    // The padding keeps the place value. 1050 ms arrives as whole 1 and frac 50000000 with 9
    // digits, becomes "050000000", is trimmed to "05" and prints as "1.05s"; unpadded it would
    // read "1.5s".
    std::string f = fmt::format("{:0{}}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  out += unit;
  return out;
}

}  // namespace

std::string duration_debug(std::chrono::nanoseconds d) {
  // A negative duration is clamped and prints as "0ns".
  uint64_t ns = static_cast<uint64_t>(std::max<int64_t>(0, d.count()));
  if (ns >= 1'000'000'000) return decimal(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return decimal(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return decimal(ns / 1'000, ns % 1'000, 3, "µs");
  return std::to_string(ns) + "ns";
}

std::string stale_helper_pattern(std::string_view executable_path) {
  // pkill -f matches this against the full command line, and the anchors at both ends limit it to
  // the path, one space and the subcommand. "/opt/a.b/x" becomes "^/opt/a\.b/x
  // macos-desktop-helper$".
  std::string out = "^";
  for (char c : executable_path) {
    // strchr also finds the zero that ends its list, so a zero character has to be excluded
    // separately.
    if (std::strchr(".[]{}()\\*+?^$|", c) != nullptr && c != '\0') out += '\\';
    out += c;
  }
  out += ' ';
  out += kDesktopHelperSubcommand;
  out += '$';
  return out;
}

Result<HelperConnection> connect_macos_helper(uid_t uid, const DesktopHelperSettings& settings) {
  auto fd = connect_unix(settings.socket_path);
  if (!fd) return fail(std::move(fd.error()).context(std::string(kConnectContext)));
  auto peer = platform::peer_uid(fd->get());
  if (!peer) return fail(std::move(peer.error()).context(std::string(kConnectContext)));
  // Anyone who can create the socket path could otherwise answer for the console user.
  if (*peer != uid) {
    return fail(Error::format("the socket is served by uid {}, not by the console user's uid {}", *peer, uid)
                    .context(std::string(kConnectContext)));
  }
  return HelperConnection(std::move(*fd), settings.max_line_bytes);
}

// One deadline covers both the write and the read, so a slow write leaves less time for the
// answer. Timeouts are passed on without added context, since the caller words them itself; other
// failures say which step they came from.
IoResult<HelperResponse> helper_round_trip(HelperConnection& connection, const HelperRequest& request,
                                           Deadline deadline) {
  std::string line;
  line.reserve(128);
  encode_helper_request(line, request);
  line += '\n';
  if (auto w = send_all(connection.fd(), line, deadline); !w) {
    if (w.error().timed_out) return unexpected(std::move(w.error()));
    return unexpected(IoError{false, std::move(w.error().error).context("writing helper request")});
  }
  auto read = connection.reader().read_line(deadline);
  if (!read) {
    if (read.error().timed_out) return unexpected(std::move(read.error()));
    return unexpected(IoError{false, std::move(read.error().error).context("reading helper response")});
  }
  switch (read->kind) {
    // End means the stream closed with nothing buffered. A partial line cut off by the close
    // arrives as Line and is left to the decoder.
    case HelperLineReader::Kind::End:
      return unexpected(IoError{false, Error("helper closed the connection without responding")});
    case HelperLineReader::Kind::TooLong:
      return unexpected(IoError{
          false,
          Error::format("line longer than {} bytes", connection.reader().max_line()).context("reading helper response")});
    case HelperLineReader::Kind::Line:
      break;
  }
  if (!wire::is_valid_utf8(read->line)) {
    return unexpected(
        IoError{false, Error("stream did not contain valid UTF-8").context("reading helper response")});
  }
  auto response = decode_helper_response(read->line);
  if (!response) {
    return unexpected(IoError{false, Error(response.error().text()).context("decoding helper response")});
  }
  return std::move(*response);
}

std::optional<ConsoleUser> DesktopHelperClient::helper_owner() const {
  std::lock_guard lock(owner_mu_);
  // The copy lets callers compare and use the owner without holding the lock.
  return owner_;
}

void DesktopHelperClient::set_helper_owner(std::optional<ConsoleUser> owner) {
  std::lock_guard lock(owner_mu_);
  owner_ = std::move(owner);
}

// Both the launch and the kill pattern take the path from here, so the pattern fits the helpers
// this client starts.
Result<std::string> DesktopHelperClient::helper_executable() const {
  if (settings_.helper_executable) return *settings_.helper_executable;
  return platform::current_executable_path();
}

void DesktopHelperClient::kill_stale_desktop_helpers(const ConsoleUser& user) {
  if (auto exe = helper_executable()) {
    // The uid goes through the same mapping as the peer check in connect_macos_helper. The outcome
    // of pkill is ignored, because finding nothing to kill is normal. The socket path is removed
    // in every case, so new connections fail until a helper creates it again.
    const std::vector<std::string> args{"-u", std::to_string(platform::console_launch_uid(user.uid)), "-f",
                                        stale_helper_pattern(*exe)};
    (void)run_output("pkill", args);
  } else {
    // Without our own path the only pattern left would match any process that mentions the
    // subcommand; leave the helpers alone instead.
    log::warn(kMacosHelperTarget, "not killing stale desktop helpers: the agent's path is unknown",
              {log::kv("uid", static_cast<uint64_t>(user.uid)), log::kv("error", exe.error().full())});
  }
  (void)::unlink(settings_.socket_path.c_str());
}

Result<pid_t> DesktopHelperClient::spawn_desktop_helper(const ConsoleUser& user) {
  auto exe = helper_executable();
  if (!exe) return fail(std::move(exe.error()).context("resolving jorv-agent binary path"));
  if (!wire::is_valid_utf8(*exe)) return fail("agent binary path is not valid UTF-8");
  const std::string context = fmt::format("spawning macOS desktop helper for uid {}", user.uid);
  auto cmd = platform::console_user_launch(user.uid, user.name, *exe, {std::string(kDesktopHelperSubcommand)});
  if (!cmd) return fail(std::move(cmd.error()).context(context));
  auto child = process::spawn(cmd->program, cmd->args);
  if (!child) return fail(std::move(child.error()).context(context));
  // Read before the child is moved into the thread below.
  pid_t pid = child->pid();
  // The thread collects the child's exit status so that an ended helper does not remain as a
  // zombie, while the caller goes on to connect without waiting.
  std::thread([c = std::move(*child)]() mutable { (void)c.wait(); }).detach();
  return pid;
}

Result<HelperConnection> DesktopHelperClient::start_and_connect(const ConsoleUser& user, const std::stop_token& stop) {
  if (stop.stop_requested()) return fail(Error(std::string(kStopped)));
  // Whatever helper of this user still runs is one nobody can use any more: one a previous daemon
  // left behind when it restarted, or one that lost its socket. Left alive it would answer in the
  // new helper's place until that one takes over the socket path, and then run on for good.
  kill_stale_desktop_helpers(user);
  if (auto spawned = spawn_desktop_helper(user); !spawned) return fail(std::move(spawned.error()));
  // The clock starts after the kill and the launch, so the time those take does not shorten the
  // new helper's allowance.
  const auto deadline = std::chrono::steady_clock::now() + settings_.timings.start_deadline;
  for (;;) {
    // The first attempts may simply come before the helper has opened its socket. Every connection
    // error is retried, a wrong peer uid included.
    auto conn = connect_macos_helper(platform::console_launch_uid(user.uid), settings_);
    if (conn) {
      // Recorded only after a connection, so a start that failed is never remembered as this
      // user's running helper.
      set_helper_owner(user);
      return conn;
    }
    // Tested after an attempt, so at least one is made even with a zero deadline, and the last
    // connection error becomes the cause in the message. With 10000 ms and pauses of 200 ms that
    // is about 50 attempts.
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail(std::move(conn.error()).context("timed out waiting for macOS desktop helper to start"));
    }
    if (stopped_during(stop, settings_.timings.connect_retry)) {
      // Nobody will ask the helper just started: it goes rather than linger beside the next one.
      kill_stale_desktop_helpers(user);
      return fail(Error(std::string(kStopped)));
    }
  }
}

Result<PermissionState> DesktopHelperClient::query_helper_permissions(std::stop_token stop) {
  // Asked again for each query, so a change of console user since the last one is noticed.
  std::optional<ConsoleUser> user = console_user_uid();
  if (!user) return fail("no interactive console user signed in");

  std::optional<HelperConnection> conn;
  std::optional<ConsoleUser> owner = helper_owner();
  if (owner && owner->uid == user->uid) {
    // A failed connection is not reported: conn stays empty and the block below starts a new
    // helper.
    if (auto c = connect_macos_helper(platform::console_launch_uid(user->uid), settings_)) conn.emplace(std::move(*c));
  } else if (owner) {
    // start_and_connect kills only helpers of the new user, so the previous user's helper has to
    // go here.
    kill_stale_desktop_helpers(*owner);
  }
  if (!conn) {
    auto c = start_and_connect(*user, stop);
    if (!c) return fail(std::move(c.error()));
    conn.emplace(std::move(*c));
  }

  // The callback is declared after conn and so destroyed before it, and its destructor waits for a
  // callback running on another thread; the descriptor cannot be closed while shutdown uses it. If
  // stop was already requested, the callback runs at once in the constructor.
  const auto timeout = settings_.timings.round_trip_timeout;
  // A stop shuts the socket down, which ends the exchange's wait at once.
  std::stop_callback cut(stop, [fd = conn->fd()] { ::shutdown(fd, SHUT_RDWR); });
  auto response = helper_round_trip(*conn, helper_req::QueryPermissions{}, std::chrono::steady_clock::now() + timeout);
  // Tested before the response, because the shutdown makes the exchange look like a closed
  // connection or a failed write. An answer that arrived just before the stop is dropped too.
  if (stop.stop_requested()) return fail(Error(std::string(kStopped)));
  if (!response) {
    if (response.error().timed_out) {
      return fail("macOS desktop helper did not respond to QueryPermissions within {}", duration_debug(timeout));
    }
    return fail(std::move(response.error().error));
  }
  // A refusal by the helper is passed on with its own message; any other kind of response is
  // reported as unexpected.
  if (auto* p = std::get_if<helper_resp::Permissions>(&*response)) return p->state;
  if (auto* e = std::get_if<helper_resp::Error>(&*response)) return fail(Error(e->message));
  return fail("unexpected macOS helper capability response: {}", helper_response_debug_string(*response));
}

DesktopHelperClient& desktop_helper_client() {
  // The settings, and with them the environment's socket path, are read once at the first call; a
  // later change of the variable has no effect on this client.
  static DesktopHelperClient client(DesktopHelperSettings::defaults());
  return client;
}

}  // namespace jorv
