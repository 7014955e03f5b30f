#pragma once

// Terminal sessions: an operator's shell on a pseudo-terminal (third_party/pty), fed by the
// handler's commands, its output streamed as `terminal_output`, ended by `terminal_close`, by the
// handler dropping the session, or by the connection's end (which empties the terminal map).
//
// Threading: `spawn_terminal_session` is awaited on the I/O thread; it runs the blocking steps
// (the pseudo-terminal, the `sudo` check, the fork) on the pool and then starts one reader thread
// and one session task on the I/O thread. The session task owns the terminal, the writer and the
// shell; the reader thread owns its own duplicate of the master and sends output with
// `blocking_send`. Ending a session stops its shell and every process of the shell's session
// (hang-up, SIGKILL after a grace) and its reader thread in bounded time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent/async/bounded_queue.h"
#include "agent/async/blocking_pool.h"
#include "agent/async/outbound_sender.h"
#include "agent/async/spawn.h"
#include "agent/shell/terminal_registry.h"
#include "shared/error.h"
#include "third_party/pty/pty.h"

namespace jorv {

namespace terminal_cmd {
struct Input {
  std::string bytes;
};
struct Resize {
  uint16_t cols = 0;
  uint16_t rows = 0;
};
struct Close {};
struct ChangeUser {
  std::optional<std::string> user;
};
}  // namespace terminal_cmd

using TerminalCommand =
    std::variant<terminal_cmd::Input, terminal_cmd::Resize, terminal_cmd::Close, terminal_cmd::ChangeUser>;

inline constexpr std::size_t kTerminalCommandSlots = 64;
inline constexpr std::size_t kTerminalReadBlock = 8192;

// What the handler keeps per session id: the sending side of the session's command queue. The queue
// is closed for sending exactly when the session task has ended; destroying every TerminalSession
// ends the session as a close by the operator does.
struct TerminalSession {
  async::Sender<TerminalCommand> commands;
  // The session task, for the connection's end to wait until the shell is stopped.
  async::TaskHandle task;
  bool ended() const { return commands.closed(); }
};

// The durations tests shrink.
struct TerminalTimings {
  // How long a write of input waits for room in a terminal nobody reads, before the input is dropped.
  std::chrono::steady_clock::duration input_wait = std::chrono::seconds(2);
  // Between the hang-up of a shell's process groups and their SIGKILL.
  std::chrono::steady_clock::duration hangup_grace = std::chrono::seconds(2);
  std::chrono::steady_clock::duration poll_interval = std::chrono::milliseconds(50);
  // How long the handler waits for room in a session's command queue before dropping a command.
  std::chrono::steady_clock::duration command_wait = std::chrono::seconds(2);

  // How long a session's ending may take: the release of the writer, then the grace.
  std::chrono::steady_clock::duration ending_limit() const {
    return input_wait + hangup_grace + std::chrono::seconds(1);
  }
};

// Where terminal types are looked for after TERMINFO, ~/.terminfo and TERMINFO_DIRS.
inline const std::vector<std::string> kFixedTerminfoDirs = {
    "/etc/terminfo", "/lib/terminfo", "/usr/lib/terminfo", "/usr/share/terminfo", "/run/current-system/sw/share/terminfo"};

struct TerminalSettings {
  TerminalTimings timings;
  std::vector<std::string> fixed_terminfo_dirs = kFixedTerminfoDirs;
};

struct TerminalStart {
  std::string device_id;
  std::string session_id;
  OutboundSender outbound;
  std::shared_ptr<std::atomic<bool>> ad_hoc;
  std::optional<std::string> user;
};

// Opens the terminal, starts the shell, its reader thread and its session task on `io`; blocking
// steps run on `pool`. The error's chain is what the handler reports in `terminal_closed`.
boost::asio::awaitable<Result<std::shared_ptr<TerminalSession>>> spawn_terminal_session(
    boost::asio::any_io_executor io, async::BlockingPool::executor_type pool, TerminalStart start,
    std::shared_ptr<const TerminalSettings> settings);

// Sends `command` into the session, waiting at most the settings' command wait for room; false
// when the session has ended or the command was dropped (with a WARN) for want of room.
boost::asio::awaitable<bool> send_terminal_command(TerminalSession& session, TerminalCommand command,
                                                   std::chrono::steady_clock::duration wait);

// None for the agent's own account: none, blank, "default" or "current" in any case.
std::optional<std::string> normalize_terminal_user(const std::optional<std::string>& user);

// The first of the known terminal types with a terminfo entry in `dirs`, else "dumb".
std::string find_terminal_type(const std::vector<std::string>& dirs);

// TERMINFO, ~/.terminfo, TERMINFO_DIRS, then `fixed`, as the environment says now.
std::vector<std::string> terminfo_search_dirs(const std::vector<std::string>& fixed);

// The shell (run through `sudo` for a named user, after checking the user with `sudo ... true`)
// with the agent's environment, TERM and the working directory. Blocking: runs `sudo`.
Result<pty::CommandBuilder> build_shell_command(const std::optional<std::string>& user,
                                                const std::vector<std::string>& fixed_terminfo_dirs);

// A one-line cyan status line for the operator's terminal.
AgentMessage terminal_banner_output(const std::string& device_id, const std::string& session_id,
                                    const std::string& text);

}  // namespace jorv
