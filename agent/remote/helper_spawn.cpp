// The daemon's hand-shake with a new remote helper: listener, token, spawn, connection back, token
// line and the session's request.

#include "agent/remote/helper_spawn.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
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
#include "agent/base/temp_directory.h"
#include "agent/desktop/console_user.h"
#include "agent/desktop/macos_helper_client.h"
#include "agent/logging/log.h"
#include "agent/remote/helper_token.h"
#include "platform/console_launcher.h"
#include "platform/executable_path.h"

namespace jorv {

namespace asio = boost::asio;
using asio::ip::tcp;
using log::kv;

// Starts a helper process in the console user's session and returns it with an authenticated
// connection on which the session's request has already been sent. `start_console_helper` opens
// the listener first, because its port goes on the helper's command line, then spawns on the
// blocking pool, accepts one connection, checks the token line and writes the request. The waits
// for the connection and for the token each have their own time limit. The process handle is held
// from the spawn on, so a failure in any later step also ends the helper.
std::string io_error_text(const boost::system::error_code& ec) {
  // System codes are errno values and get the process layer's text; others, such as resolver
  // errors, are not, so their own category words them.
  if (ec.category() == boost::system::system_category()) return process::os_error_text(ec.value());
  return ec.message();
}

// Opens the log that takes the helper's stderr. The file must exist already, as there is no
// O_CREAT; on any doubt nothing is returned and stderr stays on the null device.
std::optional<process::Fd> helper_stderr(const std::string& path, uid_t uid) {
  // O_NOFOLLOW refuses a symbolic link in the last part of the path, O_NONBLOCK keeps the open
  // from hanging on a FIFO, and O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  process::Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  // Checked on the open descriptor and not on the path, so the file examined is the file written
  // to. A second hard link is refused because the same file would then also be reachable under
  // another name.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != uid) return std::nullopt;
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // Non-blocking mode was needed for the open only; the helper should get a stderr with ordinary
  // blocking writes.
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

Result<std::unique_ptr<HelperProcessHandle>> spawn_remote_helper(const RemoteHelperLaunch& launch,
                                                                 std::string_view device_id,
                                                                 const SecretString& token, uint16_t port) {
  std::string exe;
  // A path in the launch settings wins; otherwise the daemon's own executable is run again with
  // the helper subcommand.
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
  std::optional<process::Fd> log_fd = helper_stderr(launch.log_path, platform::console_launch_uid(user->uid));
  // Only the descriptor's number is stored, so `log_fd` has to stay open until the spawn below has
  // returned.
  if (log_fd) options.stderr_fd = log_fd->get();
  // Needed by `kill_helper_child`, which signals the whole group: the helper's children are then
  // reached and the daemon's own group is not.
  options.new_process_group = true;
  // The daemon's temporary directory is root's own: the helper finds its user's (the system's
  // per-user one) and keeps GStreamer's registry there.
  options.env_remove.emplace_back(std::string(kTempDirEnv));
  // The token travels in the environment and not among the arguments, which a process listing
  // shows to other users.
  options.env_set.emplace_back(std::string(kHelperTokenEnv), std::string(token.expose()));
  auto child = process::spawn(command->program, command->args, options);
  // A reference, so the wipe hits the string in `options` itself. It comes before the check of
  // `child`, so a failed spawn wipes it too.
  std::string& copy = options.env_set.back().second;
  secure_wipe(copy.data(), copy.size());
  if (!child) return fail(std::move(child.error()).context(context));

  // From here the handle owns the child, and dropping it kills the group and reaps the pid.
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
    // The lambda may refer to the parameters because this coroutine waits for it to finish. An
    // exception from it becomes an ordinary error below, so the caller has only a `Result` to
    // check.
    co_return co_await async::run_blocking(ctx.pool, [&] { return spawn_remote_helper(ctx.launch, device_id, token, port); });
  } catch (const std::exception& e) {
    co_return fail(Error(e.what()).context("helper process spawn task panicked"));
  }
}

asio::awaitable<Result<tcp::socket>> accept_helper(tcp::acceptor& acceptor, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(acceptor.get_executor(), limit);
  // Whichever finishes first cancels the other. With `as_tuple` a failed accept counts as
  // finished; if it threw instead, `||` would go on waiting for the timer and report a timeout in
  // place of the real error.
  auto first = co_await (acceptor.async_accept(asio::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() == 1) co_return fail("helper did not connect back within {}", duration_debug(limit));
  auto [ec, socket] = std::move(std::get<0>(first));
  if (ec) co_return fail(Error(io_error_text(ec)).context("accepting helper connection"));
  co_return std::move(socket);
}

asio::awaitable<Result<Unit>> authenticate(LineReader& reader, const SecretString& token,
                                           std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  // One limit for the whole line and not for each read, so a peer that sends single bytes slowly
  // is cut off as well.
  asio::steady_timer timer(reader.socket()->get_executor(), limit);
  // Lowered for this one line, so a peer that has not authenticated cannot make the daemon buffer
  // more than a token's length.
  reader.set_max_line(kHelperTokenLength);
  auto first = co_await (reader.read_line() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Restored before the outcome is examined, because on success the same reader goes on to read
  // the helper's reports.
  reader.set_max_line(kMaxHelperLineBytes);
  if (first.index() == 1) co_return fail("helper did not authenticate in time");
  const LineReader::Read read = std::get<0>(first);
  switch (read.status) {
    case LineReader::Status::Error:
      co_return fail(Error(io_error_text(read.error)).context("reading helper auth line"));
    case LineReader::Status::End:
      co_return fail("helper closed before authenticating");
    // Gives the same text as a wrong token, since a line longer than the token cannot match it.
    case LineReader::Status::TooLong:
      co_return fail("helper sent an invalid auth token");
    case LineReader::Status::Line:
      break;
  }
  if (!helper_token_matches(token, read.line)) co_return fail("helper sent an invalid auth token");
  co_return Unit{};
}

}  // namespace

asio::awaitable<Result<StartedHelper>> start_console_helper(const RemoteHelperContext& ctx, std::string device_id,
                                                            ServerMessage request) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.open(tcp::v4(), ec);
  // Port 0 lets the system pick a free port, which is read back below. Bound to loopback, the
  // listener cannot be reached from other machines. Each step runs only if the one before
  // succeeded, so `ec` keeps the first failure.
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) acceptor.listen(1, ec);
  if (ec) co_return fail(Error(io_error_text(ec)).context("binding helper loopback listener"));
  const tcp::endpoint local = acceptor.local_endpoint(ec);
  if (ec) co_return fail(Error(io_error_text(ec)));

  SecretString token = make_helper_token();
  auto spawned = co_await spawn_helper_process(ctx, device_id, token, local.port());
  if (!spawned) co_return fail(std::move(spawned.error()).context(std::string(kSpawnContext)));
  // From here on every way out without the helper kills and reaps it.
  std::unique_ptr<HelperProcessHandle> process = std::move(*spawned);

  // Any local process could connect to this port, so the peer counts as the helper only once its
  // token has matched.
  auto accepted = co_await accept_helper(acceptor, ctx.timings.connect_back);
  acceptor.close(ec);  // one connection only: a later one is refused
  if (!accepted) co_return fail(std::move(accepted.error()));
  // Shared because both the reader and the returned `StartedHelper` hold it.
  auto socket = std::make_shared<tcp::socket>(std::move(*accepted));
  socket->set_option(tcp::no_delay(true), ec);

  LineReader reader(socket, kMaxHelperLineBytes);
  auto authenticated = co_await authenticate(reader, token, ctx.timings.authenticate);
  // Not needed after the one comparison, and wiped before the result is checked so that both
  // outcomes pass here.
  token.wipe();
  if (!authenticated) co_return fail(std::move(authenticated.error()));

  std::string line;
  line.reserve(128);
  serialize_server_message(line, request);
  // The helper reads line by line and would wait for more without this ending.
  line += '\n';
  auto [write_ec, written] = co_await asio::async_write(*socket, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (write_ec) co_return fail(Error(io_error_text(write_ec)).context("sending request to helper"));
  // The reader is handed over with the socket because it may already have buffered bytes that
  // followed the token line; a new reader would lose them.
  co_return StartedHelper{std::move(process), std::move(socket), std::move(reader)};
}

}  // namespace jorv
