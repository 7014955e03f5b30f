/*
 * Compares the coroutine runner with the blocking one on the same commands, then checks that a
 * time limit or a cancellation ends the command's whole process group. The stop tests start 30 s
 * sleepers in the background and learn their pids from the output or from a file, so that
 * survivors can be looked for afterwards. An elapsed time under 15 s tells a real stop from simply
 * waiting for the sleeper.
 */
#include "agent/process/async_runner.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tests/agent/support/proc_state.h"
#include "tests/agent/support/run_io.h"
#include "tests/agent/support/temp_dir.h"

namespace jorv::process {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// Each call has an io_context of its own, so no timer or read left from one run can affect the
// next.
Result<CommandOutput> run_async(const std::string& program, const Args& args, const AsyncRunOptions& options = {}) {
  asio::io_context io;
  return testing::run_io(io, run_output_async(program, args, options));
}

TEST(RunOutputAsync, GivesWhatTheBlockingRunnerGives) {
  testing::TempDir dir;
  RunOptions fed;
  fed.env_set = {{"JORV_TEST_VALUE", "v1"}};
  fed.cwd = dir.path();
  // More than a pipe usually holds, so the input has to be written in several steps while the
  // child reads.
  fed.stdin_text = std::string(200000, 'x');
  RunOptions unread;
  unread.stdin_text = std::string(1 << 20, 'y');  // never read: must not block or kill the caller
  struct Case {
    std::string program;
    Args args;
    RunOptions options;
  };
  const std::vector<Case> cases = {
      {"sh", {"-c", "printf 'out %s' \"$1\"; printf err >&2; exit 3", "sh", "a b; $(x)"}, {}},
      {"sh", {"-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"}, {}},
      {"sh", {"-c", "wc -c; echo \"$JORV_TEST_VALUE\"; pwd"}, fed},
      {"true", {}, unread},
      {"sh", {"-c", "echo partial; kill -KILL $$"}, {}},
      {"jorv-no-such-program", {}, {}},
  };
  for (const auto& c : cases) {
    // The blocking result serves as the expected value, so the table needs no outputs of its own
    // and any difference between the two runners shows up.
    auto blocking = run_output(c.program, c.args, c.options);
    AsyncRunOptions options;
    options.run = c.options;
    auto awaited = run_async(c.program, c.args, options);
    ASSERT_EQ(blocking.has_value(), awaited.has_value()) << c.program;
    // A program that cannot be started has no output to compare, only the error text, which must
    // match word for word.
    if (!blocking) {
      EXPECT_EQ(awaited.error().full(), blocking.error().full());
      continue;
    }
    EXPECT_EQ(awaited->status, blocking->status) << c.args.back();
    EXPECT_EQ(awaited->stdout_text, blocking->stdout_text) << c.args.back();
    EXPECT_EQ(awaited->stderr_text, blocking->stderr_text) << c.args.back();
    EXPECT_FALSE(awaited->timed_out);
  }
}

TEST(RunOutputAsync, TimeLimitStopsTheWholeGroupAndReapsIt) {
  struct Case {
    std::string name;
    std::string script;  // each prints the pid of a group member that would outlive the limit
    std::chrono::milliseconds term_grace;
    ExitStatus expected;
  };
  // The ignored SIGTERM in the second case is inherited by the sleeper, so neither process ends
  // before the SIGKILL. In the last case the shell exits with 3 at once, but the sleeper keeps the
  // output pipe open. The run therefore lasts until the 1 s limit and still reports {true, 3, 0},
  // not a signal.
  const std::vector<Case> cases = {
      {"ended by SIGTERM", "sleep 30 & echo $!; wait", 5000ms, {false, 0, SIGTERM}},
      {"deaf to SIGTERM, ended by SIGKILL", "trap '' TERM; sleep 30 & echo $!; wait", 200ms, {false, 0, SIGKILL}},
      {"SIGKILL at once without a grace", "sleep 30 & echo $!; wait", 0ms, {false, 0, SIGKILL}},
      {"exited in time, its group holding the pipes", "sleep 30 & echo $!; exit 3", 5000ms, {true, 3, 0}},
  };
  for (const auto& c : cases) {
    AsyncRunOptions options;
    options.time_limit = 1s;  // long enough for a loaded machine to start the script
    options.stop.term_grace = c.term_grace;
    options.stop.drain_grace = 200ms;
    const auto start = std::chrono::steady_clock::now();
    auto r = run_async("sh", Args{"-c", c.script}, options);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r) << c.name << ": " << r.error().full();
    // This holds for the last case too: the limit covers the whole run, including open pipes, and
    // not just the life of the shell.
    EXPECT_TRUE(r->timed_out) << c.name;
    EXPECT_EQ(r->status, c.expected) << c.name << ": " << r->status.describe();
    EXPECT_LT(elapsed, 15s) << c.name << ": the 30 s sleeper was waited for";
    ASSERT_FALSE(r->stdout_text.empty()) << c.name << ": output before the limit is kept";
    const pid_t member = std::stoi(r->stdout_text);
    // The sleeper is a grandchild, so the test cannot wait for it and can only watch it disappear.
    EXPECT_TRUE(testing::ends_soon(member)) << c.name << ": a group member survived";
  }
}

TEST(RunOutputAsync, ProcessOutsideTheGroupHoldingThePipesDelaysTheResultOnlyByTheGraces) {
  AsyncRunOptions options;
  options.time_limit = 1s;  // long enough for a loaded machine to start the script
  options.stop.term_grace = 200ms;  // the pipes stay open, so the stop waits out its whole grace
  options.stop.drain_grace = 200ms;
  const auto start = std::chrono::steady_clock::now();
  // setsid puts the sleeper in a session of its own, out of reach of the group's stop.
  auto r = run_async("sh", Args{"-c", "setsid sleep 30 & echo $!; exit 0"}, options);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().full();
  // The background job does not lead a group, so setsid runs sleep in the same process and $! is
  // the sleeper's own pid.
  const pid_t escaped = std::stoi(r->stdout_text);
  ::kill(escaped, SIGKILL);  // started by this test
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->status, (ExitStatus{true, 0, 0}));
  // The 1 s limit and the two graces of 200 ms add up to about 1.4 s, which leaves ample room on a
  // slow machine.
  EXPECT_LT(elapsed, 15s);
}

// The path is taken by value, so the coroutine keeps its own copy for as long as it is suspended.
asio::awaitable<void> run_group_recording_pids(std::string pid_file) {
  std::string program = "sh";
  // The shell writes its own pid first and then appends the sleeper's, which is the order the
  // readers rely on. The final `wait` keeps the shell alive until it is killed.
  Args args{"-c", "echo $$ > \"$1\"; sleep 30 & echo $! >> \"$1\"; wait", "sh", pid_file};
  AsyncRunOptions options;
  auto r = co_await run_output_async(std::move(program), std::move(args), std::move(options));
  (void)r;
}

asio::awaitable<void> until_two_pids_in(std::string pid_file) {
  asio::steady_timer poll(co_await asio::this_coro::executor);
  for (;;) {
    std::ifstream in(pid_file);
    std::string leader, member;
    // Fails while the file is absent or holds only one pid, and the next round opens it afresh.
    if (in >> leader >> member) co_return;
    poll.expires_after(10ms);
    // A timer rather than a sleep, because the command's coroutine needs the same thread to make
    // progress.
    co_await poll.async_wait(asio::use_awaitable);
  }
}

// Runs the command until both its processes have started, then cancels it; true when the
// cancellation, not the command's end, came first.
asio::awaitable<bool> cancel_once_started(std::string pid_file) {
  using namespace asio::experimental::awaitable_operators;
  auto running = run_group_recording_pids(pid_file);
  auto started = until_two_pids_in(pid_file);
  // Once both pids are there the second side wins with index 1, and the operator cancels the
  // running command and waits for that coroutine to finish.
  auto first = co_await (std::move(running) || std::move(started));
  co_return first.index() == 1;
}

TEST(RunOutputAsync, CancellationKillsTheGroupAndReapsTheChild) {
  testing::TempDir dir;
  const std::string pid_file = dir.file("pids");
  asio::io_context io;
  EXPECT_TRUE(testing::run_io(io, cancel_once_started(pid_file)));
  std::ifstream in(pid_file);
  pid_t leader = 0, member = 0;
  ASSERT_TRUE(in >> leader >> member);
  EXPECT_TRUE(testing::ends_soon(leader)) << "the child was not killed";
  // Checked apart from the kill, since a process can have ended and still remain as a zombie until
  // its parent collects it.
  EXPECT_TRUE(testing::reaped_soon(leader)) << "the child is never reaped";
  EXPECT_TRUE(testing::ends_soon(member)) << "a group member survived";
}

}  // namespace
}  // namespace jorv::process
