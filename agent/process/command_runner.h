#pragma once

// Runs external programs: arguments as separate items (never a shell), the child with SIGPIPE at
// its default and an empty signal mask, no agent descriptor leaking into it, and reaped only by
// its own pid. Blocking calls: run them from the blocking pool, not the I/O thread.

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
  bool timed_out = false;  // only run_output_async with a time limit sets it
};

struct RunOptions {
  std::vector<std::pair<std::string, std::string>> env_set;  // added to (or replacing in) the agent's environment
  std::optional<std::string> cwd;
  std::optional<std::string> stdin_text;  // none: the child reads /dev/null
};

// Inherits the agent's standard streams. Fails with "spawning {program}: {cause}" when the program
// cannot be started and "{program} exited with {status}" when it ends unsuccessfully.
Result<Unit> run_checked(std::string_view program, std::span<const std::string> args);

// For commands whose output the agent reads: captures both streams fully and blocks until exit.
// Fails only when the program cannot be started ("spawning {program}: {cause}"); a non-zero exit is
// returned in `status`.
Result<CommandOutput> run_output(std::string_view program, std::span<const std::string> args,
                                 const RunOptions& options = {});

}  // namespace jorv
