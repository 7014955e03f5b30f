/*
 * Runs real commands through the blocking runners and the Child layer below them, and checks the
 * error texts, the captured output and the state a child starts with. The output cap is tried
 * through three capture paths with one shared table, so they have to agree. Most scripts go
 * through sh, with background sleepers where a whole process group matters. One test changes the
 * signal state of the test process itself and puts it back before its assertions on the results,
 * which could otherwise return early.
 */
#include "agent/process/command_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "agent/process/async_runner.h"
#include "agent/process/child.h"
#include "tests/agent/support/proc_state.h"
#include "tests/agent/support/run_io.h"
#include "tests/agent/support/temp_dir.h"

namespace jorv {
namespace {

using Args = std::vector<std::string>;

TEST(RunChecked, SucceedsOrNamesTheFailure) {
  struct Case {
    std::string program;
    Args args;
    std::string error;  // empty: success
  };
  // Output on standard error alone is no failure; only the way the program ended counts. A program
  // that could not be started gets a "spawning" message instead of an exit status.
  const std::vector<Case> cases = {
      {"true", {}, ""},
      {"sh", {"-c", "echo to-stderr >&2; exit 0"}, ""},
      {"/bin/sh", {"-c", "exit 1"}, "/bin/sh exited with exit status: 1"},
      {"sh", {"-c", "kill -KILL $$"}, "sh exited with signal: 9 (SIGKILL)"},
      {"jorv-no-such-program", {}, "spawning jorv-no-such-program: No such file or directory (os error 2)"},
      {"/nonexistent/prog", {"a"}, "spawning /nonexistent/prog: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    // What the command prints to standard error is captured around this call and dropped, as only
    // the result is checked.
    auto r = run_checked(c.program, c.args);
    ::testing::internal::GetCapturedStderr();
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.program << ": " << r.error().full();
    } else {
      ASSERT_FALSE(r) << c.program;
      EXPECT_EQ(r.error().full(), c.error);
    }
  }
}

TEST(RunOutput, CapturesBothStreamsAndTheStatus) {
  // The word after the script becomes $0 and the last one $1. Getting `a b; $(x)` back unchanged
  // shows that no shell split or expanded the argument on the way.
  auto r = run_output("sh", Args{"-c", "printf 'out %s' \"$1\"; printf err >&2; exit 3", "sh", "a b; $(x)"});
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->stdout_text, "out a b; $(x)");
  EXPECT_EQ(r->stderr_text, "err");
  EXPECT_EQ(r->status, (ExitStatus{true, 3, 0}));
  EXPECT_EQ(r->status.describe(), "exit status: 3");

  // Large output on both streams at once must not dead-lock on a full pipe.
  auto big = run_output("sh", Args{"-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"});
  // The script finishes standard output before it touches standard error, so a reader that drained
  // standard error first would wait forever.
  ASSERT_TRUE(big);
  EXPECT_EQ(big->stdout_text.size(), 300000u);
  EXPECT_EQ(big->stderr_text.size(), 300000u);
}

// A tool that prints without end must not grow the agent without end: each stream keeps its first
// 16 MiB and says where it was cut, whichever way the output is captured.
TEST(RunOutput, KeepsTheFirst16MiBOfEachStreamAndSaysWhereItWasCut) {
  using Captured = std::function<CommandOutput(const Args&)>;
  const std::vector<std::pair<const char*, Captured>> runners = {
      {"run_output", [](const Args& args) { return run_output("sh", args).value(); }},
      {"run_output_async",
       [](const Args& args) {
         boost::asio::io_context io;
         return testing::run_io(io, process::run_output_async("sh", args)).value();
       }},
      {"communicate",
       [](const Args& args) {
         process::SpawnOptions options;
         options.stdin_mode = process::Stdio::Null;
         options.stdout_mode = options.stderr_mode = process::Stdio::Pipe;
         auto child = process::spawn("sh", args, options).value();
         // Both pipes are drained before the wait. The other way round, a child blocked on a full
         // pipe would never end.
         auto streams = process::communicate(child).value();
         return CommandOutput{child.wait().value(), std::move(streams.stdout_text), std::move(streams.stderr_text)};
       }},
  };
  const std::size_t limit = kOutputKeepLimit;
  // The sizes below count bytes, and the ellipsis takes three in UTF-8. The note is 34 bytes long,
  // so a cut stream measures 16777216 + 34 = 16777250.
  const std::string note = "\u2026 (output cut at 16777216 bytes)";
  struct Case {
    std::size_t out_bytes, err_bytes;
    bool out_cut, err_cut;
  };
  // A stream of exactly the limit stays whole and one byte more is cut. With three times the limit
  // the reader has to go on draining after the cut: if it merely stopped, tr would block on the
  // full pipe and the shell would never reach `exit 4`.
  const std::vector<Case> cases = {
      {limit, 10, false, false},
      {limit + 1, 3 * limit, true, true},
  };
  for (const auto& [name, run] : runners) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}: {} and {} bytes", name, c.out_bytes, c.err_bytes));
      // tr turns the zero bytes into a different letter for each stream, so mixed-up streams or a
      // misplaced note would show.
      const std::string script = fmt::format(
          "head -c {} /dev/zero | tr '\\0' o; head -c {} /dev/zero | tr '\\0' e >&2; exit 4", c.out_bytes, c.err_bytes);
      const CommandOutput r = run(Args{"-c", script});
      EXPECT_EQ(r.status, (ExitStatus{true, 4, 0}));
      const std::pair<const std::string&, char> streams[] = {{r.stdout_text, 'o'}, {r.stderr_text, 'e'}};
      const bool cut[] = {c.out_cut, c.err_cut};
      const std::size_t sizes[] = {c.out_bytes, c.err_bytes};
      for (int i = 0; i < 2; ++i) {
        const auto& [text, fill] = streams[i];
        const std::size_t kept = cut[i] ? limit : sizes[i];
        ASSERT_EQ(text.size(), kept + (cut[i] ? note.size() : 0));
        // In a cut stream the first byte that is not the fill letter must be the start of the
        // note, right at the limit. An uncut stream has no such byte.
        EXPECT_EQ(text.find_first_not_of(fill), cut[i] ? kept : std::string::npos);
        EXPECT_EQ(text.ends_with(note), cut[i]);
      }
    }
  }
}

// A tool that never ends is stopped at the run's limit, with its whole group.
TEST(RunOutput, TimeLimitStopsAToolThatNeverEnds) {
  const auto start = std::chrono::steady_clock::now();
  // The shell only waits for the sleeper, so without the limit this call would take 30 s.
  auto r = run_output("sh", Args{"-c", "sleep 30 & echo $!; wait"}, {}, std::chrono::seconds(1));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_TRUE(r->timed_out);
  // The shell sets no trap, so the first signal is enough and SIGKILL is not needed.
  EXPECT_EQ(r->status, (ExitStatus{false, 0, SIGTERM})) << r->status.describe();
  EXPECT_LT(elapsed, std::chrono::seconds(15)) << "the 30 s sleeper was waited for";
  ASSERT_FALSE(r->stdout_text.empty()) << "output before the limit is kept";
  // The output is the sleeper's pid, not the shell's, so this checks that the stop reached the
  // rest of the group.
  EXPECT_TRUE(testing::ends_soon(std::stoi(r->stdout_text))) << "a group member survived";
}

TEST(RunOutput, FeedsInputAndAppliesEnvironmentAndDirectory) {
  testing::TempDir dir;
  RunOptions options;
  options.env_set = {{"JORV_TEST_VALUE", "v1"}};
  options.cwd = dir.path();
  options.stdin_text = std::string(200000, 'x');
  auto r = run_output("sh", Args{"-c", "wc -c; echo \"$JORV_TEST_VALUE\"; pwd"}, options);
  ASSERT_TRUE(r) << r.error().full();
  // wc prints its count only at the end of its input, so this also shows that the runner closes
  // the pipe after the last byte.
  EXPECT_EQ(r->stdout_text, "200000\nv1\n" + dir.path() + "\n");

  // A child that never reads its input must not block or kill the caller.
  options.stdin_text = std::string(1 << 20, 'y');
  // `true` exits without reading, so most of the 1 MiB has nowhere to go. The broken pipe has to
  // count as normal, and the exit status is still reported.
  auto ignored = run_output("true", {}, options);
  ASSERT_TRUE(ignored) << ignored.error().full();
  EXPECT_TRUE(ignored->status.success());

  auto missing = run_output("jorv-no-such-program", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(), "spawning jorv-no-such-program: No such file or directory (os error 2)");
}

TEST(ChildProcess, StartsCleanWithoutAgentDescriptorsOrSignalState) {
  // The agent's own state that must not reach a child: an inheritable descriptor, ignored signals
  // (the agent ignores SIGPIPE; ignored dispositions survive exec) and blocked ones.
  const int leaked = ::open("/dev/null", O_RDONLY);
  // A number below 3 would be one of the standard streams, which the child has open anyway, and
  // the probe would prove nothing.
  ASSERT_GE(leaked, 3);
  // (Not SIGCHLD: ignoring it would have the kernel reap the children before their owner can.)
  const int ignored_signals[] = {SIGPIPE, SIGHUP, SIGINT, SIGTERM, SIGUSR2};
  struct sigaction old_actions[std::size(ignored_signals)] {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  // Signal dispositions belong to the whole process, so the old ones are kept for restoring after
  // the two runs.
  for (std::size_t i = 0; i < std::size(ignored_signals); ++i) ::sigaction(ignored_signals[i], &ignore, &old_actions[i]);
  sigset_t block, old_mask;
  sigemptyset(&block);
  // SIGTERM is both ignored and blocked, so a child that had only one of the two reset would still
  // be deaf to it.
  for (int sig : {SIGUSR1, SIGTERM, SIGCHLD, SIGALRM}) sigaddset(&block, sig);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  const std::string fd_probe = "test -e /proc/self/fd/" + std::to_string(leaked) + " && echo leaked || echo clean";
  auto fds = run_output("sh", Args{"-c", fd_probe});
  // cat is started directly, so no shell in between can change the signal state it reports about
  // itself.
  auto status = run_output("cat", Args{"/proc/self/status"});

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  // Restored before the results are looked at, because a failed ASSERT leaves the function at once
  // and later tests would inherit the ignored signals.
  for (std::size_t i = 0; i < std::size(ignored_signals); ++i) ::sigaction(ignored_signals[i], &old_actions[i], nullptr);
  ::close(leaked);

  ASSERT_TRUE(fds);
  EXPECT_EQ(fds->stdout_text, "clean\n");
  ASSERT_TRUE(status);
  EXPECT_NE(status->stdout_text.find("SigBlk:\t0000000000000000\n"), std::string::npos) << status->stdout_text;
  // Each mask is in hexadecimal with signal n at bit n - 1. A SIGPIPE (13) still ignored would
  // read 0000000000001000.
  EXPECT_NE(status->stdout_text.find("SigIgn:\t0000000000000000\n"), std::string::npos) << status->stdout_text;
}

TEST(ChildProcess, WaitsOnlyForItsOwnPidAndKillsItsGroup) {
  process::SpawnOptions group;
  // With a group of its own, the child and its sleeper can be killed together without hitting the
  // test process.
  group.new_process_group = true;
  group.stdout_mode = process::Stdio::Pipe;
  // The grandchild shares the group and holds the pipe open until the whole group is killed.
  auto tree = process::spawn("sh", Args{"-c", "sleep 60 & echo started; wait"}, group);
  ASSERT_TRUE(tree) << tree.error().full();
  auto quick = process::spawn("true", {});
  ASSERT_TRUE(quick);

  auto quick_status = quick->wait();
  ASSERT_TRUE(quick_status);
  EXPECT_TRUE(quick_status->success());
  auto still = tree->try_wait();
  ASSERT_TRUE(still);
  // This tests the optional, not an exit code: empty means that the wait for the other child did
  // not take this one's status.
  EXPECT_FALSE(*still);

  char buf[16];
  // The shell prints only after launching the sleeper, so once this read returns there are two
  // processes for the group kill to reach.
  ASSERT_GT(::read(tree->stdout_pipe().get(), buf, sizeof buf), 0);
  ASSERT_TRUE(tree->kill_group(SIGKILL));
  auto killed = tree->wait();
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->describe(), "signal: 9 (SIGKILL)");
  // Every member of the group is gone, so the pipe reaches its end.
  auto rest = process::communicate(*tree);
  // Had the sleeper survived, it would still hold the pipe's write end and the read before this
  // line would last until its 60 s were over.
  ASSERT_TRUE(rest);
}

}  // namespace
}  // namespace jorv
