#pragma once

// agent/process/ starts and reaps child processes: this child layer, the command runner built on
// it, and their asynchronous forms (exit waits and pipes on Asio, the time-limited runner, the
// watcher of detached children). The lowest building block above base/, whose descriptors and I/O
// it uses: nothing else of the agent.
//
// The child-process layer every subsystem that starts programs builds on (command runner, scripts,
// terminals, helpers). posix_spawn only: the child starts with every signal at its default (the
// agent ignores SIGPIPE, and ignored survives exec), an empty signal mask and no descriptor of the
// agent beyond its three standard streams. Children are reaped
// only by their own pid, so subsystems never steal each other's exit statuses.
//
// A Child is owned by one caller at a time; its methods are not synchronised. A child that must
// outlive its owner goes to the exit watcher (`reap_when_ended`, async_child.h), which reaps it
// without killing it.

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/base/io.h"
#include "agent/process/command_runner.h"
#include "shared/error.h"

namespace jorv::process {

enum class Stdio { Inherit, Null, Pipe };

struct SpawnOptions {
  Stdio stdin_mode = Stdio::Inherit;
  Stdio stdout_mode = Stdio::Inherit;
  Stdio stderr_mode = Stdio::Inherit;
  bool stderr_to_stdout = false;  // with stdout_mode == Pipe: both streams into one pipe
  // In place of stderr_mode: the child's standard error is a copy of this descriptor, which stays
  // the caller's to close.
  std::optional<int> stderr_fd;
  bool new_process_group = false;  // the child leads its own group, so kill_group reaches its tree
  bool new_session = false;  // the child leads a new session (and group) without a controlling terminal
  std::vector<std::pair<std::string, std::string>> env_set;
  std::vector<std::string> env_remove;
  bool clear_env = false;  // start from an empty environment, then apply env_set
  std::optional<std::string> cwd;
};

class Child {
 public:
  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  // A child never waited for is killed (its group, when it leads one) and reaped once it is gone,
  // by a thread of this layer: the owner never waits for its end, and no zombie outlives it long.
  ~Child();

  pid_t pid() const { return pid_; }
  // Whether its exit status has been collected (by wait or try_wait).
  bool reaped() const { return status_.has_value(); }
  // The parent's ends of piped streams (invalid when not piped); move them out to own them.
  Fd& stdin_pipe() { return stdin_; }
  Fd& stdout_pipe() { return stdout_; }
  Fd& stderr_pipe() { return stderr_; }

  // Blocks until the child ends and is reapable, which a process tracing it may put off for as long
  // as it likes: never on the I/O thread (async_child.h waits there).
  Result<ExitStatus> wait();
  // None while it still runs.
  Result<std::optional<ExitStatus>> try_wait();
  // Signals the child alone, or its whole group when spawned with new_process_group.
  Result<Unit> kill(int signal);
  Result<Unit> kill_group(int signal);

 private:
  void reap_abandoned();
  friend struct ExitWatcherAccess;
  friend Result<Child> spawn(std::string_view, std::span<const std::string>, const SpawnOptions&);
  pid_t pid_ = -1;
  bool group_leader_ = false;
  std::optional<ExitStatus> status_;
  Fd stdin_, stdout_, stderr_;
};

// Starts `program` (looked up on PATH when it holds no '/') with `args` after argv[0].
// The error is the cause alone (e.g. "No such file or directory (os error 2)"); callers add the
// "spawning {program}" context.
Result<Child> spawn(std::string_view program, std::span<const std::string> args, const SpawnOptions& options = {});

// A check every spawn passes before anything starts; its refusal is the spawn's error. Install it
// before the first child is started (the test runner's refuses the machine's own power programs);
// none by default. Any thread may spawn while it is installed.
using SpawnCheck = Result<Unit> (*)(std::string_view program, std::span<const std::string> args);
void set_spawn_check(SpawnCheck check);

// Decodes a waitpid status.
ExitStatus exit_status_from_wait(int wait_status);

struct Communicated {
  std::string stdout_text;
  std::string stderr_text;
};
// Feeds `input` to the child's piped stdin (then closes it) while draining its piped stdout and
// stderr, all at once so no pipe fills while another is waited on; of each it keeps what
// keep_output keeps (command_runner.h). Streams not piped are skipped.
// Does not wait for the child.
Result<Communicated> communicate(Child& child, std::string_view input = {});

// One write to a pipe that returns -1 with EPIPE, instead of the process dying of SIGPIPE, when
// the reader has gone (the agent ignores SIGPIPE; a test binary does not).
ssize_t write_without_sigpipe(int fd, std::string_view bytes);

}  // namespace jorv::process
