// Running a program to completion and capturing its output, on the child layer.

#include "agent/process/command_runner.h"

#include <string.h>

#include <fmt/format.h>

#include "agent/process/async_runner.h"
#include "agent/process/child.h"

namespace jorv {

// Runs programs and words how they ended. run_checked spawns and waits in turn, putting
// describe()'s text into the error of an unsuccessful end; run_output packs its options for the
// async runner and blocks on it. cut_output is keep_output on an empty string, so both cut alike.
std::string ExitStatus::describe() const {
  if (exited) return fmt::format("exit status: {}", code);
  // Null for a signal number without an abbreviation, such as a real-time signal; the bare number
  // is printed then.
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

void keep_output(std::string& kept, std::string_view bytes, std::size_t limit) {
  if (kept.size() > limit) return;  // cut already: the note made it longer than the limit
  // Cannot wrap: the check above leaves kept.size() at most `limit`.
  const std::size_t room = limit - kept.size();
  if (bytes.size() <= room) {
    kept.append(bytes);
    return;
  }
  // With limit 4, "abc" then "de" gives "abcd… (output cut at 4 bytes)". With 4 bytes kept
  // already, room is 0 and only the note is added.
  kept.append(bytes.substr(0, room));
  kept += fmt::format("… (output cut at {} bytes)", limit);
}

std::string cut_output(std::string_view text, std::size_t limit) {
  std::string cut;
  keep_output(cut, text, limit);
  return cut;
}

Result<CommandOutput> run_output(std::string_view program, std::span<const std::string> args,
                                 const RunOptions& options, std::chrono::steady_clock::duration time_limit) {
  process::AsyncRunOptions async_options;
  async_options.run = options;
  async_options.time_limit = time_limit;
  return process::run_output_blocking(std::string(program), std::vector<std::string>(args.begin(), args.end()),
                                      std::move(async_options));
}

}  // namespace jorv
