#pragma once

// The awaitable twin of run_output: runs a program to its end with both output streams captured,
// holding no thread while it waits, optionally under a time limit. For the tools that may run long
// (patch installs, dialogs waiting for a person) and must not park a pool thread.
//
// Threading: run it from a task on the agent's runtime; it runs on that task's executor. Cancelling
// the task stops the child's process group with SIGKILL before the cancellation
// (boost::system::system_error, operation_aborted) propagates; the child is reaped once it is gone,
// off the task's thread (child.h).

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/process/command_runner.h"
#include "shared/error.h"

namespace jorv::process {

// How a child is stopped once its time limit has passed; tests shrink these.
struct StopTimings {
  using duration = std::chrono::steady_clock::duration;
  // SIGTERM to the child's process group, then SIGKILL this much later; zero: SIGKILL at once.
  duration term_grace = std::chrono::seconds(10);
  // Once the group is gone, how long output is still read from the pipes before they are closed
  // (a process that left the group may hold them open).
  duration drain_grace = std::chrono::seconds(2);
};

struct AsyncRunOptions {
  RunOptions run;
  // Bounds the whole run: the child's exit and the end of both its streams. None: no limit.
  std::optional<std::chrono::steady_clock::duration> time_limit;
  StopTimings stop;
  // With stdin_text: a child that does not take all of it (its write fails) has its group killed
  // at once (SIGKILL) instead of being waited for.
  bool stop_when_input_refused = false;
  // What is kept of each output stream (keep_output, command_runner.h).
  std::size_t keep_limit = kOutputKeepLimit;
};

// Starts `program` (looked up on PATH when it holds no '/') with `args` as the leader of a new
// process group and captures both streams, up to kOutputKeepLimit bytes each (the rest is read and
// dropped, command_runner.h). When the time limit passes first, the group is stopped
// (SIGTERM, SIGKILL after the grace) and the child reaped before the result returns with
// `timed_out` set; `status` then tells how the child ended (the stop's signal, or its own exit
// when only the rest of its group held the pipes open). Fails when the program cannot be started
// ("spawning {program}: {cause}") or its exit cannot be watched ("waiting for {program}: {cause}");
// a non-zero exit is returned in `status`. With a limit the result comes at most the limit plus
// both graces after the start, whatever the child's processes do, unless another process traces
// the child: its end then reaches us when that tracer lets go, and the task waits for it (async_reap).
// With stdin_text, `input_error` tells why the child did not take all of it: the failed write's
// error ("Broken pipe (os error 32)" when it stopped reading), or "timed out" when the time limit
// passed first.
boost::asio::awaitable<Result<CommandOutput>> run_output_async(std::string program, std::vector<std::string> args,
                                                               AsyncRunOptions options = {});

// The same run on an event loop of this call's own, driven by the calling thread: for callers on a
// blocking thread (the pool, a thread of their own), never the I/O thread.
Result<CommandOutput> run_output_blocking(std::string program, std::vector<std::string> args,
                                          AsyncRunOptions options = {});

}  // namespace jorv::process
