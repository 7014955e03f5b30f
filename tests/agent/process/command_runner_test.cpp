#include "agent/process/command_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "agent/process/child.h"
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
  auto r = run_output("sh", Args{"-c", "printf 'out %s' \"$1\"; printf err >&2; exit 3", "sh", "a b; $(x)"});
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->stdout_text, "out a b; $(x)");
  EXPECT_EQ(r->stderr_text, "err");
  EXPECT_EQ(r->status, (ExitStatus{true, 3, 0}));
  EXPECT_EQ(r->status.describe(), "exit status: 3");

  // Large output on both streams at once must not dead-lock on a full pipe.
  auto big = run_output("sh", Args{"-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"});
  ASSERT_TRUE(big);
  EXPECT_EQ(big->stdout_text.size(), 300000u);
  EXPECT_EQ(big->stderr_text.size(), 300000u);
}

TEST(RunOutput, FeedsInputAndAppliesEnvironmentAndDirectory) {
  testing::TempDir dir;
  RunOptions options;
  options.env_set = {{"JORV_TEST_VALUE", "v1"}};
  options.cwd = dir.path();
  options.stdin_text = std::string(200000, 'x');
  auto r = run_output("sh", Args{"-c", "wc -c; echo \"$JORV_TEST_VALUE\"; pwd"}, options);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->stdout_text, "200000\nv1\n" + dir.path() + "\n");

  // A child that never reads its input must not block or kill the caller.
  options.stdin_text = std::string(1 << 20, 'y');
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
  ASSERT_GE(leaked, 3);
  // (Not SIGCHLD: ignoring it would have the kernel reap the children before their owner can.)
  const int ignored_signals[] = {SIGPIPE, SIGHUP, SIGINT, SIGTERM, SIGUSR2};
  struct sigaction old_actions[std::size(ignored_signals)] {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (std::size_t i = 0; i < std::size(ignored_signals); ++i) ::sigaction(ignored_signals[i], &ignore, &old_actions[i]);
  sigset_t block, old_mask;
  sigemptyset(&block);
  for (int sig : {SIGUSR1, SIGTERM, SIGCHLD, SIGALRM}) sigaddset(&block, sig);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  const std::string fd_probe = "test -e /proc/self/fd/" + std::to_string(leaked) + " && echo leaked || echo clean";
  auto fds = run_output("sh", Args{"-c", fd_probe});
  auto status = run_output("cat", Args{"/proc/self/status"});

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  for (std::size_t i = 0; i < std::size(ignored_signals); ++i) ::sigaction(ignored_signals[i], &old_actions[i], nullptr);
  ::close(leaked);

  ASSERT_TRUE(fds);
  EXPECT_EQ(fds->stdout_text, "clean\n");
  ASSERT_TRUE(status);
  EXPECT_NE(status->stdout_text.find("SigBlk:\t0000000000000000\n"), std::string::npos) << status->stdout_text;
  EXPECT_NE(status->stdout_text.find("SigIgn:\t0000000000000000\n"), std::string::npos) << status->stdout_text;
}

TEST(ChildProcess, WaitsOnlyForItsOwnPidAndKillsItsGroup) {
  process::SpawnOptions group;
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
  EXPECT_FALSE(*still);

  char buf[16];
  ASSERT_GT(::read(tree->stdout_pipe().get(), buf, sizeof buf), 0);
  ASSERT_TRUE(tree->kill_group(SIGKILL));
  auto killed = tree->wait();
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->describe(), "signal: 9 (SIGKILL)");
  // Every member of the group is gone, so the pipe reaches its end.
  auto rest = process::communicate(*tree);
  ASSERT_TRUE(rest);
}

}  // namespace
}  // namespace jorv
