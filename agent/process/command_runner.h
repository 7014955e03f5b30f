#pragma once

// Runs external programs: arguments as separate items (never a shell), the child with SIGPIPE at
// its default and an empty signal mask, no agent descriptor leaking into it, and reaped only by
// its own pid. Blocking calls: run them from the blocking pool, not the I/O thread.

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/error.h"

namespace jorv {

struct ExitStatus {
  bool exited = true;  // false: ended by a signal
  int code = 0;
  int signal = 0;

  bool success() const { return exited && code == 0; }
  // "exit status: 1", or "signal: 9 (SIGKILL)".
  std::string describe() const;
  bool operator==(const ExitStatus&) const = default;
};

struct CommandOutput {
  ExitStatus status;
  std::string stdout_text;
  std::string stderr_text;
  bool timed_out = false;  // the run's time limit passed and its process group was stopped
  std::optional<std::string> input_error;  // why the child did not take all of stdin_text (async_runner.h)
};

struct RunOptions {
  std::vector<std::pair<std::string, std::string>> env_set;  // added to (or replacing in) the agent's environment
  std::optional<std::string> cwd;
  std::optional<std::string> stdin_text;  // none: the child reads /dev/null
};

// Inherits the agent's standard streams. Fails with "spawning {program}: {cause}" when the program
// cannot be started and "{program} exited with {status}" when it ends unsuccessfully.
Result<Unit> run_checked(std::string_view program, std::span<const std::string> args);

// What is kept of each output stream of a captured run: a tool that prints without end must not
// grow the agent without end. The rest is read and dropped.
inline constexpr std::size_t kOutputKeepLimit = std::size_t{16} << 20;

// Appends `bytes` to `kept` up to `limit` bytes in all. The first bytes that do not fit are
// dropped and "… (output cut at {limit} bytes)" ends the text instead; everything appended after
// that is dropped too.
void keep_output(std::string& kept, std::string_view bytes, std::size_t limit = kOutputKeepLimit);

// `text` itself when it holds at most `limit` bytes, else cut as keep_output cuts it.
std::string cut_output(std::string_view text, std::size_t limit);

// How long run_output lets a program run: past it, the program's process group is stopped
// (SIGTERM, SIGKILL 10 s later) and what it printed so far is returned with `timed_out` set.
inline constexpr std::chrono::seconds kRunOutputTimeLimit{300};

// For commands whose output the agent reads: captures both streams (up to kOutputKeepLimit each)
// and blocks until the program has ended and closed them, or `time_limit` has passed. The program
// leads a process group of its own. Fails only when the program cannot be started ("spawning
// {program}: {cause}") or its exit cannot be watched ("waiting for {program}: {cause}"); a non-zero
// exit is returned in `status`.
Result<CommandOutput> run_output(std::string_view program, std::span<const std::string> args,
                                 const RunOptions& options = {},
                                 std::chrono::steady_clock::duration time_limit = kRunOutputTimeLimit);

}  // namespace jorv
