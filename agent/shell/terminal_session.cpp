// Terminal sessions: the shell on its pseudo-terminal, its reader thread and its session task.

#include "agent/shell/terminal_session.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "agent/async/blocking.h"
#include "agent/async/spawn.h"
#include "agent/logging/log.h"
#include "agent/base/text.h"
#include "agent/logging/log_targets.h"
#include "agent/process/command_runner.h"
#include "shared/wire/base64.h"
#include "shared/wire/utf8.h"

namespace jorv {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::posix::stream_descriptor;

constexpr const char* kDefaultShell = "/bin/zsh";
constexpr const char* kLastWorkingDir = "/tmp";
constexpr const char* kAgentAccountLabel = "agent default";
constexpr const char* kTerminalTypes[] = {"xterm-256color", "screen-256color", "xterm", "vt100"};
constexpr const char* kNoTerminalType = "dumb";
constexpr pty::WindowSize kInitialWindow{24, 80, 0, 0};

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A name `sudo -u` takes as a name and nothing else: no option, no uid form, no path.
bool acceptable_user_name(std::string_view name) {
  if (name.empty() || name.front() == '-') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string shell_program() {
  const char* shell = std::getenv("SHELL");
  if (!shell || !*shell || !wire::is_valid_utf8(shell)) return kDefaultShell;
  const std::string_view s(shell);
  const auto slash = s.rfind('/');
  if ((slash == std::string_view::npos ? s : s.substr(slash + 1)) == "sh") return kDefaultShell;
  return std::string(s);
}

std::string working_directory() {
  if (auto dir = env_text("JORV_TERMINAL_CWD"); is_directory(dir)) return dir;
  if (auto home = env_text("HOME"); is_directory(home)) return home;
  return kLastWorkingDir;
}

// Whether `pid` (our unreaped child) has ended, without reaping it.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno != EINTR;
  return info.si_pid == pid;
}

// Signals every process of the session the shell leads, the shell's own group first (should the
// system not list processes).
void signal_session(pid_t shell, int sig) {
  ::kill(-shell, sig);
  for (const pid_t pid : pty::session_processes(shell)) ::kill(pid, sig);
}

// Stops a shell and every process of its terminal's session, background jobs too: hang-up (and a
// continue, for stopped jobs) to each, SIGKILL to whatever is left once the grace has passed, then
// the shell is reaped. The session is named by the shell's pid, which cannot be reused before the
// shell is reaped here. Blocking.
void terminate_shell(pty::Child& child, const TerminalTimings& timings) {
  const pid_t shell = child.child_pid();
  signal_session(shell, SIGHUP);
  signal_session(shell, SIGCONT);
  const auto deadline = std::chrono::steady_clock::now() + timings.hangup_grace;
  // A job forking while it is killed may leave a child the listing missed: a few more rounds.
  constexpr int kKillRounds = 5;
  for (int kill_rounds = 0; kill_rounds < kKillRounds;) {
    if (has_ended(shell) && pty::session_processes(shell).empty()) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      if (kill_rounds++ == 0) log::warn(kTerminalTarget, "terminal shell ignored kill signal; forcing termination");
      signal_session(shell, SIGKILL);
      ::kill(shell, SIGKILL);
    }
    std::this_thread::sleep_for(timings.poll_interval);
  }
  (void)child.wait();
}

// How long output that keeps coming is gathered into one message, and how long the terminal must
// have been quiet for the next output to leave at once (a keystroke's echo).
constexpr auto kOutputGatherWindow = std::chrono::milliseconds(2);

enum class Readable { yes, no, stop };

// When input was last written to the terminal, in steady-clock ticks: set by the session task,
// read by the reader thread.
using LastInput = std::atomic<std::chrono::steady_clock::rep>;

// Waits up to `limit` (forever when none) for output or the session's stop.
Readable wait_readable(int fd, int stop, std::optional<std::chrono::steady_clock::duration> limit) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    const int timeout_ms =
        limit ? static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(std::max(*limit, limit->zero())).count())
              : -1;
    const int ready = ::poll(fds, 2, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || fds[1].revents != 0) return Readable::stop;
    return fds[0].revents != 0 ? Readable::yes : Readable::no;
  }
}

// Sends what the shell prints until the terminal hangs up or the session closes `stop`. Output
// that keeps coming is gathered, up to one read block, into one message: a program streaming
// line by line hands over a line or two a read, and a message per read costs more than the bytes.
// Output after a quiet spell (a keystroke's echo, a prompt) leaves with whatever is ready then.
void terminal_reader_thread(std::unique_ptr<pty::PtyReader> reader, pty::PtyFd stop, std::string device_id,
                            std::string session_id, OutboundSender outbound, std::shared_ptr<const LastInput> last_input) {
  using clock = std::chrono::steady_clock;
  std::vector<char> block(kTerminalReadBlock);
  auto last_sent = clock::time_point{};
  for (bool open = true; open;) {
    std::size_t filled = 0;
    std::optional<clock::time_point> gather_until;
    for (;;) {
      std::optional<clock::duration> limit;
      if (filled > 0) limit = gather_until ? *gather_until - clock::now() : clock::duration::zero();
      const Readable readable = wait_readable(reader->raw_fd(), stop.get(), limit);
      if (readable == Readable::stop) {
        open = false;
        break;
      }
      if (readable == Readable::no) break;
      // Output right after typed input is its echo: it leaves at once, however busy the terminal was.
      const auto now = clock::now();
      const auto typed = clock::time_point(clock::duration(last_input->load(std::memory_order_relaxed)));
      if (filled == 0 && now - last_sent < kOutputGatherWindow && now - typed > kOutputGatherWindow)
        gather_until = now + kOutputGatherWindow;
      auto n = reader->read(block.data() + filled, block.size() - filled);
      if (!n && (n.error().os_error == EAGAIN || n.error().os_error == EWOULDBLOCK)) continue;
      if (!n || *n == 0) {
        open = false;
        break;
      }
      filled += *n;
      if (filled == block.size()) break;
    }
    if (filled > 0) {
      AgentMessage output = agent_msg::TerminalOutput{
          device_id, session_id, wire::base64_encode(std::string_view(block.data(), filled)), Envelope::now()};
      (void)outbound.blocking_send(std::move(output));  // a closed queue drops the block; reading goes on
    }
    last_sent = clock::now();
  }
}

// Everything one session owns; its destructor stops a shell still running (a session task
// abandoned with its event loop ends here).
struct TerminalShell {
  std::string device_id;
  std::string session_id;
  std::optional<std::string> current_user;
  std::unique_ptr<pty::MasterPty> master;
  std::unique_ptr<pty::SlavePty> slave;
  async::Receiver<TerminalCommand> commands;
  OutboundSender outbound;
  std::shared_ptr<std::atomic<bool>> ad_hoc;
  std::unique_ptr<pty::Child> child;
  std::unique_ptr<pty::UnixMasterWriter> writer;
  pty::PtyFd reader_stop;  // closing it ends the reader thread
  std::optional<async::BlockingPool::executor_type> pool;
  std::shared_ptr<const TerminalSettings> settings;
  // Set while input is being dropped: what the terminal held unread when it was. Input is dropped
  // at once until a program reads some of it.
  std::optional<std::size_t> stalled_unread;
  std::shared_ptr<LastInput> last_input = std::make_shared<LastInput>(0);

  ~TerminalShell() {
    writer.reset();
    if (child) terminate_shell(*child, settings->timings);
  }
};

// Waits up to `limit` for room to write to the terminal's input. The descriptor is watched by the
// event loop only while this waits: it is the master the reader thread reads, and watched for good
// it would wake the I/O thread at every output of the shell, a keystroke's echo included, for
// nothing.
asio::awaitable<bool> wait_writable(int fd, std::chrono::steady_clock::duration limit) {
  const auto executor = co_await asio::this_coro::executor;
  stream_descriptor watched(executor, fd);
  // Hands the descriptor back, unclosed, however the wait ends.
  struct Unwatch {
    stream_descriptor& watched;
    ~Unwatch() { (void)watched.release(); }
  } unwatch{watched};
  asio::steady_timer timer(executor, limit);
  auto ready = watched.async_wait(stream_descriptor::wait_write, asio::as_tuple(asio::use_awaitable));
  auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto first = co_await (std::move(ready) || std::move(expiry));
  co_return first.index() == 0 && !std::get<0>(std::get<0>(first));
}

// Whether input dropped before may be written again: a program has read from the terminal since.
// When the terminal cannot say, trying costs one input wait at most.
bool reads_again(const TerminalShell& shell) {
  const auto unread = shell.slave->unread_input();
  return !unread || *unread < *shell.stalled_unread;
}

// Whether the terminal's shell has ended: then nothing is waiting to read what is typed.
bool shell_ended(const TerminalShell& shell) { return !shell.child || has_ended(shell.child->child_pid()); }

// Writes what the operator typed without ever blocking the task: a terminal that takes nothing
// for the input wait (its shell does not read), or at once when its shell has ended, gets its
// input dropped, and later input at once, until a program reads from it again. False when
// writing fails outright.
asio::awaitable<bool> write_input(TerminalShell& shell, int input, std::string_view bytes) {
  if (shell.stalled_unread) {
    if (!reads_again(shell)) co_return true;
    shell.stalled_unread.reset();
  }
  while (!bytes.empty()) {
    // Noted before the write: the shell may echo, and the reader send, before the write returns
    // here, and an echo must never find the input older than it is.
    shell.last_input->store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    const ssize_t n = ::write(input, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!shell_ended(shell) && co_await wait_writable(input, shell.settings->timings.input_wait)) continue;
      log::warn(kTerminalTarget, "terminal input dropped: the shell is not reading its input",
                {log::kv("session_id", shell.session_id)});
      shell.stalled_unread = shell.slave->unread_input().value_or(0);
      co_return true;
    }
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> send_banner(TerminalShell& shell, const std::string& text) {
  AgentMessage banner = terminal_banner_output(shell.device_id, shell.session_id, text);
  (void)co_await shell.outbound.send(std::move(banner));
}

asio::awaitable<void> stop_current_shell(TerminalShell& shell) {
  if (!shell.child) co_return;
  // The work owns what it touches: it may outlive this frame when the event loop is torn down.
  std::shared_ptr<pty::Child> child = std::move(shell.child);
  // Named, not a temporary of the co_await expression (async/runtime.h).
  auto stop = [child, timings = shell.settings->timings] { terminate_shell(*child, timings); };
  co_await async::run_blocking(*shell.pool, std::move(stop));
}

asio::awaitable<void> change_user(TerminalShell& shell, const std::optional<std::string>& requested) {
  const auto next = normalize_terminal_user(requested);
  const std::string label = next.value_or(kAgentAccountLabel);
  if (next == shell.current_user) {
    const std::string text = "already running as " + label;
    co_await send_banner(shell, text);
    co_return;
  }
  const auto& dirs = shell.settings->fixed_terminfo_dirs;
  auto builder = co_await async::run_blocking(*shell.pool, [&] { return build_shell_command(next, dirs); });
  if (!builder) {
    const std::string text = "user change failed: " + builder.error().full();
    co_await send_banner(shell, text);
    co_return;
  }
  co_await stop_current_shell(shell);
  auto spawned = co_await async::run_blocking(*shell.pool, [&] { return shell.slave->spawn_command(*builder); });
  if (!spawned) {
    const std::string text = "user change failed: " + spawned.error().text;
    co_await send_banner(shell, text);
    co_return;
  }
  shell.child = std::move(*spawned);
  shell.current_user = next;
  const std::string switched = "switched to user: " + label;
  co_await send_banner(shell, switched);
}

// Leaves the shell nothing to read (newline and end-of-file), then stops it and the reader.
asio::awaitable<void> end_session(TerminalShell& shell, pty::PtyFd input, std::string reason) {
  shell.commands = async::Receiver<TerminalCommand>();
  AgentMessage closed = agent_msg::TerminalClosed{shell.device_id, shell.session_id, std::move(reason), Envelope::now()};
  (void)co_await shell.outbound.send(std::move(closed));
  if (shell.ad_hoc && shell.ad_hoc->load(std::memory_order_relaxed)) {
    log::info(kTerminalTarget,
              "ad-hoc terminal session ended; agent stays installed until the end user ends the support session from "
              "the banner");
  }
  // The release writes two bytes; a terminal with no room gets the input wait, not more.
  (void)co_await wait_writable(input.get(), shell.settings->timings.input_wait);
  input = pty::PtyFd();
  shell.writer.reset();
  co_await stop_current_shell(shell);
  shell.master.reset();
  shell.outbound.reset();
  shell.slave.reset();
  shell.reader_stop = pty::PtyFd();
}

asio::awaitable<void> terminal_session_task(std::unique_ptr<TerminalShell> shell) {
  auto writer = shell->master->take_writer();
  if (!writer) {
    log::error(kTerminalTarget, "PTY master writer already taken", {log::kv("session_id", shell->session_id)});
    co_return;
  }
  shell->writer = std::move(*writer);
  auto input_fd = pty::dup_cloexec(shell->writer->raw_fd());
  if (!input_fd) {
    log::error(kTerminalTarget, "duplicating the PTY master writer failed", {log::kv("error", input_fd.error().text)});
    co_return;
  }
  // The flag is shared by every descriptor of the master: the reader thread copes with EAGAIN.
  ::fcntl(input_fd->get(), F_SETFL, ::fcntl(input_fd->get(), F_GETFL) | O_NONBLOCK);
  pty::PtyFd input = std::move(*input_fd);

  std::string reason = "closed by operator";
  for (;;) {
    auto command = co_await shell->commands.receive();
    if (!command || std::holds_alternative<terminal_cmd::Close>(*command)) break;
    if (auto* typed = std::get_if<terminal_cmd::Input>(&*command)) {
      if (!co_await write_input(*shell, input.get(), typed->bytes)) {
        reason = "stdin closed unexpectedly";
        break;
      }
    } else if (auto* size = std::get_if<terminal_cmd::Resize>(&*command)) {
      (void)shell->master->resize(pty::WindowSize{size->rows, size->cols, 0, 0});
    } else if (auto* change = std::get_if<terminal_cmd::ChangeUser>(&*command)) {
      co_await change_user(*shell, change->user);
    }
  }
  co_await end_session(*shell, std::move(input), std::move(reason));
}

void warn_from_pty(std::string_view text) { log::warn(kTerminalTarget, text); }

struct StartedShell {
  pty::OpenedPty pty;
  std::unique_ptr<pty::Child> child;
};

Result<StartedShell> start_shell(const std::optional<std::string>& user, const std::vector<std::string>& dirs) {
  pty::UnixPtySystem system;
  auto opened = system.openpty(kInitialWindow);
  if (!opened) return fail(Error(opened.error().text));
  auto builder = build_shell_command(user, dirs);
  if (!builder) return fail(std::move(builder).error());
  auto child = opened->slave->spawn_command(*builder);
  if (!child) return fail(Error(child.error().text));
  return StartedShell{std::move(*opened), std::move(*child)};
}

asio::awaitable<bool> send_or_closed(async::Sender<TerminalCommand>& commands, TerminalCommand command) {
  auto sent = co_await commands.send(std::move(command));
  co_return sent.has_value();
}

}  // namespace

std::optional<std::string> normalize_terminal_user(const std::optional<std::string>& user) {
  if (!user) return std::nullopt;
  std::string_view name = *user;
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front()))) name.remove_prefix(1);
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.remove_suffix(1);
  auto lower = std::string(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.empty() || lower == "default" || lower == "current") return std::nullopt;
  return std::string(name);
}

std::vector<std::string> terminfo_search_dirs(const std::vector<std::string>& fixed) {
  std::vector<std::string> dirs;
  if (auto v = env_text("TERMINFO"); !v.empty()) dirs.push_back(v);
  if (auto home = env_text("HOME"); !home.empty()) dirs.push_back(home + "/.terminfo");
  const std::string list = env_text("TERMINFO_DIRS");
  std::size_t start = 0;
  while (start <= list.size() && !list.empty()) {
    const auto end = list.find(':', start);
    const std::string entry = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!entry.empty()) dirs.push_back(entry);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  dirs.insert(dirs.end(), fixed.begin(), fixed.end());
  return dirs;
}

std::string find_terminal_type(const std::vector<std::string>& dirs) {
  for (const char* type : kTerminalTypes) {
    const char first = type[0];
    for (const auto& dir : dirs) {
      if (is_regular_file(fmt::format("{}/{}/{}", dir, first, type)) ||
          is_regular_file(fmt::format("{}/{:02x}/{}", dir, static_cast<unsigned>(first), type)))
        return type;
    }
  }
  return kNoTerminalType;
}

Result<pty::CommandBuilder> build_shell_command(const std::optional<std::string>& user,
                                                const std::vector<std::string>& fixed_terminfo_dirs) {
  const std::string term = find_terminal_type(terminfo_search_dirs(fixed_terminfo_dirs));
  const std::string shell = shell_program();
  std::vector<std::string> args{shell};
  if (const auto name = normalize_terminal_user(user)) {
    if (!acceptable_user_name(*name)) return fail("user '{}' not available: invalid user name", *name);
    const std::vector<std::string> check{"-u", *name, "-H", "--", "true"};
    auto ran = run_output("sudo", check);
    if (!ran) return fail("user '{}' not available: {}", *name, ran.error().full());
    if (!ran->status.success())
      return fail("user '{}' not available: {}", *name, std::string(text::trim_white_space(wire::utf8_lossy(ran->stderr_text))));
    args = {"sudo", "-u", *name, "-H", "--", shell};
  }
  pty::CommandBuilder builder(std::move(args));
  builder.set_base_env(pty::get_base_env());
  builder.env("TERM", term);
  builder.set_controlling_tty(true);
  builder.cwd(working_directory());
  return builder;
}

AgentMessage terminal_banner_output(const std::string& device_id, const std::string& session_id,
                                    const std::string& text) {
  const std::string line = "\r\n\x1b[36m[" + text + "]\x1b[0m\r\n";
  return agent_msg::TerminalOutput{device_id, session_id, wire::base64_encode(line), Envelope::now()};
}

asio::awaitable<Result<std::shared_ptr<TerminalSession>>> spawn_terminal_session(
    asio::any_io_executor io, async::BlockingPool::executor_type pool, TerminalStart start,
    std::shared_ptr<const TerminalSettings> settings) {
  static const bool pty_warnings_logged = (pty::set_warning_hook(&warn_from_pty), true);
  (void)pty_warnings_logged;
  const auto user = start.user;
  const auto& dirs = settings->fixed_terminfo_dirs;
  auto started = co_await async::run_blocking(pool, [&] { return start_shell(user, dirs); });
  if (!started) co_return fail(std::move(started).error());

  auto shell = std::make_unique<TerminalShell>();
  shell->device_id = start.device_id;
  shell->session_id = start.session_id;
  shell->current_user = normalize_terminal_user(user);
  shell->master = std::move(started->pty.master);
  shell->slave = std::move(started->pty.slave);
  shell->child = std::move(started->child);
  shell->outbound = start.outbound;
  shell->ad_hoc = start.ad_hoc;
  shell->pool = pool;
  shell->settings = settings;
  auto [sender, receiver] = async::make_bounded_queue<TerminalCommand>(kTerminalCommandSlots);
  shell->commands = std::move(receiver);

  // From here a failure releases `shell`, whose destructor stops the shell it started.
  auto reader = shell->master->try_clone_reader();
  if (!reader) {
    auto doomed = std::move(shell);
    co_await async::run_blocking(pool, [&] { doomed.reset(); });
    co_return fail(Error(reader.error().text));
  }
  int stop[2];
  if (::pipe2(stop, O_CLOEXEC) != 0) {
    const int err = errno;
    auto doomed = std::move(shell);
    co_await async::run_blocking(pool, [&] { doomed.reset(); });
    co_return fail("creating the terminal reader's stop pipe: {}", pty::os_error_debug(err));
  }
  pty::PtyFd stop_read(stop[0]);
  shell->reader_stop = pty::PtyFd(stop[1]);
  std::optional<std::string> thread_error;
  try {
    std::thread(terminal_reader_thread, std::move(*reader), std::move(stop_read), start.device_id, start.session_id,
                start.outbound, std::shared_ptr<const LastInput>(shell->last_input))
        .detach();
  } catch (const std::system_error& e) {
    thread_error = e.what();
  }
  if (thread_error) {
    auto doomed = std::move(shell);
    co_await async::run_blocking(pool, [&] { doomed.reset(); });
    co_return fail("starting the terminal reader: {}", *thread_error);
  }
  auto task = async::spawn_abortable(io, "terminal session", [shell = std::move(shell)](async::TaskHandle) mutable {
    return terminal_session_task(std::move(shell));
  });
  co_return std::make_shared<TerminalSession>(TerminalSession{std::move(sender), std::move(task)});
}

asio::awaitable<bool> send_terminal_command(TerminalSession& session, TerminalCommand command,
                                            std::chrono::steady_clock::duration wait) {
  auto now = session.commands.try_send(std::move(command));
  if (now) co_return true;
  if (session.commands.closed()) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  auto sending = send_or_closed(session.commands, std::move(now.error().value));
  auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto first = co_await (std::move(sending) || std::move(expiry));
  if (first.index() == 0) co_return std::get<0>(first);
  log::warn(kTerminalTarget, "terminal command dropped: the session is not taking commands");
  co_return false;
}

}  // namespace jorv
