// Running a program to its end on the event loop, with captured output and an optional time limit.

#include "agent/process/async_runner.h"

#include <signal.h>

#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/process/async_child.h"
#include "agent/process/child.h"

namespace jorv::process {
namespace {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> nothing() { co_return; }

// The child's streams as the event loop sees them, and what has arrived on them so far.
struct Streams {
  stream_descriptor out;
  stream_descriptor err;
  std::optional<stream_descriptor> in;
  CommandOutput& result;
  std::size_t keep_limit;
  bool input_taken = false;

  // Reading continues where an earlier, cancelled read left off.
  asio::awaitable<void> read_both() {
    auto reading_out = read_to_end(out, result.stdout_text, keep_limit);
    auto reading_err = read_to_end(err, result.stderr_text, keep_limit);
    co_await (std::move(reading_out) && std::move(reading_err));
  }

  // Feeds the child's input and notes whether it took all of it; one that did not is stopped at
  // once when `stop_when_refused`.
  asio::awaitable<void> feed(std::string_view text, Child& child, bool stop_when_refused) {
    auto written = co_await write_and_close(*in, text);
    if (written) {
      input_taken = true;
      co_return;
    }
    result.input_error = written.error().full();
    if (stop_when_refused) (void)child.kill_group(SIGKILL);
  }
};

// Waits for `work` at most `limit`; true when it finished in time. `work` is taken by reference
// (the co_await rule of async/runtime.h).
asio::awaitable<bool> within(asio::awaitable<void>& work, asio::steady_timer::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto expiry = timer.async_wait(asio::use_awaitable);
  auto first = co_await (std::move(work) || std::move(expiry));
  co_return first.index() == 0;
}

// The time limit has passed: stops the child's group and collects what its pipes still give.
asio::awaitable<void> stop_group(Child& child, ExitWatch& exit, Streams& streams, const StopTimings& timings) {
  if (timings.term_grace > StopTimings::duration::zero()) {
    (void)child.kill_group(SIGTERM);
    auto reading = streams.read_both();
    auto ending = exit.ended();
    auto settling = std::move(reading) && std::move(ending);
    co_await within(settling, timings.term_grace);
  }
  // Also when all looked settled: a member that ignored SIGTERM and closed its pipes lives on.
  (void)child.kill_group(SIGKILL);
  co_await exit.ended();
  auto draining = streams.read_both();
  co_await within(draining, timings.drain_grace);
}

}  // namespace

asio::awaitable<Result<CommandOutput>> run_output_async(std::string program, std::vector<std::string> args,
                                                        AsyncRunOptions options) {
  SpawnOptions spawn_options;
  spawn_options.stdin_mode = options.run.stdin_text ? Stdio::Pipe : Stdio::Null;
  spawn_options.stdout_mode = Stdio::Pipe;
  spawn_options.stderr_mode = Stdio::Pipe;
  spawn_options.env_set = options.run.env_set;
  spawn_options.cwd = options.run.cwd;
  spawn_options.new_process_group = true;
  auto child = spawn(program, args, spawn_options);
  if (!child) co_return fail("spawning {}: {}", program, child.error().full());

  const auto ex = co_await asio::this_coro::executor;
  auto exit = ExitWatch::open(ex, *child);
  if (!exit) co_return fail("waiting for {}: {}", program, exit.error().full());
  CommandOutput result;
  Streams streams{take_pipe(ex, child->stdout_pipe()), take_pipe(ex, child->stderr_pipe()), std::nullopt, result,
                  options.keep_limit};
  if (options.run.stdin_text) streams.in.emplace(take_pipe(ex, child->stdin_pipe()));

  // The child leads its group and stays unreaped until the end, so its group id stays its own.
  auto writing =
      streams.in ? streams.feed(*options.run.stdin_text, *child, options.stop_when_input_refused) : nothing();
  auto reading = streams.read_both();
  auto ending = exit->ended();
  auto running = std::move(writing) && std::move(reading) && std::move(ending);
  if (!options.time_limit) {
    co_await std::move(running);
  } else if (!co_await within(running, *options.time_limit)) {
    result.timed_out = true;
    if (streams.in && !streams.input_taken && !result.input_error) result.input_error = "timed out";
    co_await stop_group(*child, *exit, streams, options.stop);
  }
  auto status = co_await async_reap(*child);
  if (!status) co_return fail("waiting for {}: {}", program, status.error().full());
  result.status = *status;
  co_return result;
}

Result<CommandOutput> run_output_blocking(std::string program, std::vector<std::string> args, AsyncRunOptions options) {
  asio::io_context io;
  std::optional<Result<CommandOutput>> result;
  std::exception_ptr escaped;
  auto run = [&]() -> asio::awaitable<void> {
    Result<CommandOutput> r = co_await run_output_async(std::move(program), std::move(args), std::move(options));
    result.emplace(std::move(r));
  };
  asio::co_spawn(io, run(), [&](std::exception_ptr e) { escaped = e; });
  io.run();
  if (escaped) std::rethrow_exception(escaped);
  return std::move(*result);
}

}  // namespace jorv::process
