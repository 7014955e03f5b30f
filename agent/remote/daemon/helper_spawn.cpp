// The daemon's hand-shake with a new remote helper: listener, token, spawn, connection back, token
// line and the session's request.

#include "agent/remote/daemon/helper_spawn.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <exception>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "agent/async/blocking.h"
#include "agent/async/bounded_queue.h"
#include "agent/async/spawn.h"
#include "agent/base/temp_directory.h"
#include "agent/desktop/console_user.h"
#include "agent/desktop/macos_helper_client.h"
#include "agent/logging/log.h"
#include "agent/logging/log_targets.h"
#include "agent/remote/link/helper_token.h"
#include "platform/console_launcher.h"
#include "platform/executable_path.h"

namespace jorv {

namespace asio = boost::asio;
using asio::ip::tcp;
using log::kv;

// Gives the helper's log file as an open descriptor, or nothing, in which case standard error
// stays on the null device. Without `O_CREAT` a missing file is not made here. `O_NOFOLLOW`
// refuses a symbolic link as the last path component, and `O_NONBLOCK` keeps the open from hanging
// on a FIFO that has no reader.
std::optional<Fd> helper_stderr(const std::string& path, uid_t uid) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  // Checks the opened descriptor, not the path, so the file examined is the one handed on even if
  // the path is replaced meanwhile. A link count other than 1 means the file also has another
  // name, or none any more.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != uid) return std::nullopt;
  // Status flags belong to the open file description, which the child shares, so the non-blocking
  // mode needed for the open is taken off before the helper inherits it.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Blocking work, run on the pool by `spawn_helper_process`. It picks the executable, finds the
// console user, builds the launch command for that user and spawns it with the token in its
// environment.
Result<std::unique_ptr<HelperProcessHandle>> spawn_remote_helper(const RemoteHelperLaunch& launch,
                                                                 std::string_view device_id,
                                                                 const SecretString& token, uint16_t port) {
  std::string exe;
  if (launch.executable) {
    exe = *launch.executable;
  } else {
    auto own = platform::current_executable_path();
    if (!own) return fail(std::move(own.error()).context("locating current executable"));
    exe = std::move(*own);
  }
  auto user = console_user_uid();
  if (!user) return fail(Error(std::string(kNoConsoleUser)));

  const std::string context = fmt::format("spawning macOS remote helper for {} ({})", user->name, user->uid);
  std::vector<std::string> args{std::string(kRemoteHelperSubcommand), "--connect", fmt::format("127.0.0.1:{}", port),
                                "--device-id", std::string(device_id)};
  auto command = platform::console_user_launch(user->uid, user->name, std::move(exe), std::move(args),
                                               {std::string(kHelperTokenEnv)});
  if (!command) return fail(std::move(command.error()).context(context));

  process::SpawnOptions options;
  options.stdin_mode = process::Stdio::Null;
  options.stdout_mode = process::Stdio::Null;
  options.stderr_mode = process::Stdio::Null;
  std::optional<Fd> log_fd = helper_stderr(launch.log_path, platform::console_launch_uid(user->uid));
  // The options hold the bare descriptor number, so `log_fd` has to stay alive until the spawn has
  // returned.
  if (log_fd) options.stderr_fd = log_fd->get();
  options.new_process_group = true;
  // The daemon's temporary directory is root's own: the helper finds its user's (the system's
  // per-user one) and keeps GStreamer's registry there.
  options.env_remove.emplace_back(std::string(kTempDirEnv));
  // This must remain the last entry added to `env_set`: the wipe after the spawn finds the token's
  // copy through `back()`.
  options.env_set.emplace_back(std::string(kHelperTokenEnv), std::string(token.expose()));
  auto child = process::spawn(command->program, command->args, options);
  std::string& copy = options.env_set.back().second;
  // Done before the spawn result is examined, so a failed spawn clears this copy of the token too.
  secure_wipe(copy.data(), copy.size());
  if (!child) return fail(std::move(child.error()).context(context));

  auto handle = std::make_unique<HelperProcessHandle>(std::move(*child));
  log::info(kRemoteHelperTarget, "spawned macOS remote helper in console-user session",
            {kv("pid", static_cast<int64_t>(handle->pid)), kv("uid", static_cast<uint64_t>(user->uid)),
             kv("username", user->name), kv("log", launch.log_path)});
  return handle;
}

namespace {

constexpr std::string_view kSpawnContext = "spawning remote-desktop helper process";

asio::awaitable<Result<std::unique_ptr<HelperProcessHandle>>> spawn_helper_process(const RemoteHelperContext& ctx,
                                                                                  const std::string& device_id,
                                                                                  const SecretString& token,
                                                                                  uint16_t port) {
  try {
    // The lambda captures by reference, which relies on this coroutine staying suspended, with its
    // arguments alive, until the pool has run it. An exception from there becomes an ordinary
    // error, so the caller has one failure path.
    co_return co_await async::run_blocking(ctx.pool, [&] { return spawn_remote_helper(ctx.launch, device_id, token, port); });
  } catch (const std::exception& e) {
    co_return fail(Error(e.what()).context("helper process spawn task panicked"));
  }
}

// Races the first line against a timer. The reader stays with the caller, which can go on reading
// from it after success.
asio::awaitable<Result<Unit>> authenticate(LineReader& reader, const SecretString& token,
                                           std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(reader.socket()->get_executor(), limit);
  // Until the token has been checked, a line may be no longer than a token, so a peer cannot make
  // the daemon buffer a large one. The normal limit returns right after the read, because later
  // helper messages are longer.
  reader.set_max_line(kHelperTokenLength);
  // Index 0 is the finished read and index 1 the expired timer; the operator cancels the loser.
  // `as_tuple` makes a cancelled wait yield an error code instead of throwing.
  auto first = co_await (reader.read_line() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  reader.set_max_line(kMaxHelperLineBytes);
  if (first.index() == 1) co_return fail("helper did not authenticate in time");
  const LineReader::Read read = std::get<0>(first);
  switch (read.status) {
    case LineReader::Status::Error:
      co_return fail(Error(io_error_text(read.error)).context("reading helper auth line"));
    case LineReader::Status::End:
      co_return fail("helper closed before authenticating");
    case LineReader::Status::TooLong:
      co_return fail("helper sent an invalid auth token");
    case LineReader::Status::Line:
      break;
  }
  if (!helper_token_matches(token, read.line)) co_return fail("helper sent an invalid auth token");
  co_return Unit{};
}

// Connections back that are still to send their token line, at most this many at once: a
// connection beyond them closes the oldest, so no local process can pin the daemon's descriptors
// or crowd out the helper by holding connections open in silence.
constexpr std::size_t kMaxUncheckedConnections = 8;

// The connections back accepted so far whose token line is still awaited.
struct Unchecked {
  // Oldest first, so the front is the one to close when the limit is reached.
  std::deque<std::shared_ptr<tcp::socket>> sockets;
  // Can exceed the number of sockets: with 8 waiting, a ninth connection closes the oldest,
  // leaving 8 sockets but 9 checks, as the closed one still owes its verdict.
  std::size_t checks = 0;  // checks whose verdict is not taken yet
};

// What the first line of one connection back showed: its reader when it was the token, else why not.
struct Verdict {
  // Null when accepting itself failed and there is no connection to close.
  std::shared_ptr<tcp::socket> socket;
  Result<LineReader> outcome;
};

// Runs detached with its own shares of socket and token, so it may outlast the wait that started
// it. A send that finds the receiver gone is ignored.
asio::awaitable<void> check_connection(std::shared_ptr<tcp::socket> socket, std::shared_ptr<const SecretString> token,
                                       std::chrono::steady_clock::duration limit, async::Sender<Verdict> verdicts) {
  LineReader reader(socket, kMaxHelperLineBytes);
  auto checked = co_await authenticate(reader, *token, limit);
  Verdict verdict{socket, checked ? Result<LineReader>(std::move(reader)) : fail(std::move(checked.error()))};
  (void)co_await verdicts.send(std::move(verdict));
}

// Accepts every connection back until the acceptor is closed and starts its check.
asio::awaitable<void> accept_connections(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<Unchecked> unchecked,
                                         std::shared_ptr<const SecretString> token,
                                         std::chrono::steady_clock::duration limit,
                                         async::Sender<Verdict> verdicts) {
  for (;;) {
    auto [ec, accepted] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    // The acceptor was closed on purpose, by the end of the window or by `CloseAll`, so the loop
    // ends without a verdict.
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    if (ec) {
      Verdict failed{nullptr, fail(Error(io_error_text(ec)).context("accepting helper connection"))};
      // Counted like a check because the receiver subtracts one for each verdict. The count goes
      // up before the send, which may let the receiver run first; the unsigned counter would
      // otherwise wrap below zero.
      ++unchecked->checks;
      (void)co_await verdicts.send(std::move(failed));
      co_return;
    }
    auto socket = std::make_shared<tcp::socket>(std::move(accepted));
    if (unchecked->sockets.size() >= kMaxUncheckedConnections) {
      boost::system::error_code ignored;
      // Closing ends the pending read of that connection, so its check reports a failure through
      // the normal path and the count still works out.
      unchecked->sockets.front()->close(ignored);
      unchecked->sockets.pop_front();
    }
    unchecked->sockets.push_back(socket);
    ++unchecked->checks;
    async::spawn_logged(acceptor->get_executor(), "helper connection check",
                        check_connection(socket, token, limit, verdicts));
  }
}

// The connection back that sends the token first. Connections are taken for `connect_back`; one
// that sends anything else, closes or stays silent for `authenticate` is logged and closed, and the
// wait goes on. Fails once no connection is left to check after the window: with why the last one
// failed, or "helper did not connect back within …" when none came.
asio::awaitable<Result<LineReader>> accept_authenticated(std::shared_ptr<tcp::acceptor> acceptor,
                                                         std::shared_ptr<const SecretString> token,
                                                         const RemoteHelperTimings& timings) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = acceptor->get_executor();
  auto unchecked = std::make_shared<Unchecked>();
  // This end's sender keeps the queue open while no check runs.
  auto [verdict_tx, verdicts] = async::make_bounded_queue<Verdict>(kMaxUncheckedConnections + 1);
  async::spawn_logged(ex, "helper connection accept",
                      accept_connections(acceptor, unchecked, token, timings.authenticate, verdict_tx));
  // Runs on each way out of the function, exceptions included. Closing the acceptor ends the
  // accept loop, and closing the remaining sockets ends their checks early instead of leaving them
  // to their timers.
  struct CloseAll {
    std::shared_ptr<tcp::acceptor> acceptor;
    std::shared_ptr<Unchecked> unchecked;
    ~CloseAll() {
      boost::system::error_code ignored;
      acceptor->close(ignored);
      for (auto& s : unchecked->sockets) s->close(ignored);
    }
  } close_all{acceptor, unchecked};

  // One timer serves the whole loop, so a connection that fails its check does not extend the
  // window. Waiting on it again after a verdict keeps the same deadline.
  asio::steady_timer window(ex, timings.connect_back);
  bool accepting = true;
  std::optional<Error> last_failure;
  for (;;) {
    std::optional<Verdict> verdict;
    if (accepting) {
      auto next = co_await (verdicts.receive() || window.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (next.index() == 0) {
        verdict = std::move(std::get<0>(next));
      } else {
        accepting = false;
        boost::system::error_code ignored;
        acceptor->close(ignored);  // a later connection is refused
      }
    } else if (unchecked->checks > 0) {
      // No new connections now, just verdicts still owed. Each check has its own `authenticate`
      // limit, so with the defaults a connection accepted 14 seconds into the window can still win
      // until about second 29.
      verdict = co_await verdicts.receive();
    }
    if (verdict) {
      --unchecked->checks;
      // Has to come before the return below: a winner still in the list would be closed by
      // `CloseAll`. An evicted socket or a null one matches nothing here.
      std::erase(unchecked->sockets, verdict->socket);
      if (verdict->outcome) co_return std::move(*verdict->outcome);
      if (verdict->socket) {
        boost::system::error_code ignored;
        verdict->socket->close(ignored);
      }
      log::warn(kRemoteHelperTarget, "closed a connection on the helper port that did not send the token",
                {kv("error", verdict->outcome.error().full())});
      // Moved last, since the log line above still reads the error.
      last_failure = std::move(verdict->outcome.error());
    }
    if (!accepting && unchecked->checks == 0) {
      if (last_failure) co_return fail(std::move(*last_failure));
      co_return fail("helper did not connect back within {}", duration_debug(timings.connect_back));
    }
  }
}

}  // namespace

// Listens first, then spawns, so the port is known and a quick helper finds the listener ready
// even before the accept loop runs. The checked connection then carries the request, and socket,
// reader and process go to the caller together.
asio::awaitable<Result<StartedHelper>> start_console_helper(const RemoteHelperContext& ctx, std::string device_id,
                                                            ServerMessage request) {
  auto ex = co_await asio::this_coro::executor;
  auto acceptor = std::make_shared<tcp::acceptor>(ex);
  boost::system::error_code ec;
  acceptor->open(tcp::v4(), ec);
  // Port 0 lets the system choose a free port, read back below through `local_endpoint`. The
  // loopback address keeps the listener unreachable from other machines.
  if (!ec) acceptor->bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) acceptor->listen(static_cast<int>(kMaxUncheckedConnections), ec);
  if (ec) co_return fail(Error(io_error_text(ec)).context("binding helper loopback listener"));
  const tcp::endpoint local = acceptor->local_endpoint(ec);
  if (ec) co_return fail(Error(io_error_text(ec)));

  // Shared because the detached checks hold it too and may still be running when the wait for the
  // helper has ended.
  auto token = std::make_shared<SecretString>(make_helper_token());
  auto spawned = co_await spawn_helper_process(ctx, device_id, *token, local.port());
  if (!spawned) co_return fail(std::move(spawned.error()).context(std::string(kSpawnContext)));
  // From here on every way out without the helper kills it; the event loop reaps it once it ended.
  std::unique_ptr<HelperProcessHandle> process = std::move(*spawned);
  process->reaper = ex;

  auto accepted = co_await accept_authenticated(acceptor, token, ctx.timings);
  // Wiped before the result is examined, so this happens on failure as well.
  token->wipe();
  if (!accepted) co_return fail(std::move(accepted.error()));
  LineReader reader = std::move(*accepted);
  auto socket = reader.socket();
  // Turns off Nagle's algorithm so that short command lines are not held back to be merged. A
  // failure is ignored, as it costs latency and not correctness.
  socket->set_option(tcp::no_delay(true), ec);

  std::string line;
  line.reserve(128);
  serialize_server_message(line, request);
  line += '\n';
  // Written here, before any writer task exists for this socket, so the request is the first line
  // the helper receives. `line` stays in the frame for as long as the write needs its buffer.
  auto [write_ec, written] = co_await asio::async_write(*socket, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (write_ec) co_return fail(Error(io_error_text(write_ec)).context("sending request to helper"));
  co_return StartedHelper{std::move(process), std::move(socket), std::move(reader)};
}

}  // namespace jorv
