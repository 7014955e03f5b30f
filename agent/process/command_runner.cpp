// Running a program to completion and capturing its output, on the child layer.

#include "agent/process/command_runner.h"

#include <string.h>

#include <fmt/format.h>

#include "agent/process/child.h"

namespace jorv {

std::string ExitStatus::describe() const {
  if (exited) return fmt::format("exit status: {}", code);
  const char* abbrev = ::sigabbrev_np(signal);
  if (abbrev) return fmt::format("signal: {} (SIG{})", signal, abbrev);
  return fmt::format("signal: {}", signal);
}

Result<Unit> run_checked(std::string_view program, std::span<const std::string> args) {
  auto child = process::spawn(program, args);
  if (!child) return fail("spawning {}: {}", program, child.error().full());
  auto status = child->wait();
  if (!status) return fail("waiting for {}: {}", program, status.error().full());
  if (!status->success()) return fail("{} exited with {}", program, status->describe());
  return Unit{};
}

Result<CommandOutput> run_output(std::string_view program, std::span<const std::string> args,
                                 const RunOptions& options) {
  process::SpawnOptions spawn_options;
  spawn_options.stdin_mode = options.stdin_text ? process::Stdio::Pipe : process::Stdio::Null;
  spawn_options.stdout_mode = process::Stdio::Pipe;
  spawn_options.stderr_mode = process::Stdio::Pipe;
  spawn_options.env_set = options.env_set;
  spawn_options.cwd = options.cwd;
  auto child = process::spawn(program, args, spawn_options);
  if (!child) return fail("spawning {}: {}", program, child.error().full());
  auto streams = process::communicate(*child, options.stdin_text ? std::string_view(*options.stdin_text) : "");
  auto status = child->wait();
  if (!streams) return fail(std::move(streams.error()).context(fmt::format("running {}", program)));
  if (!status) return fail("waiting for {}: {}", program, status.error().full());
  return CommandOutput{*status, std::move(streams->stdout_text), std::move(streams->stderr_text)};
}

}  // namespace jorv
