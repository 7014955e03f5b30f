/*
 * Waits for real child processes from coroutines and checks afterwards who still owns each exit
 * status. The children are spawned first, then the wait runs on an io_context driven by the test's
 * own thread, so a wait that blocked would also stop the timers and writes beside it. The last two
 * tests give the Child away by move to a background reaper. They therefore note the pid beforehand
 * and use a marker file to see that the script reached its end.
 */
#include "agent/process/async_child.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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
using asio::posix::stream_descriptor;

// Writes `line` to the child's input after a pause, so it runs while another task waits.
asio::awaitable<void> write_later(stream_descriptor& in, std::string line) {
  // `in` is a reference and the test starts this coroutine detached, so the caller's descriptor
  // has to stay alive until the write is done.
  asio::steady_timer pause(co_await asio::this_coro::executor, 100ms);
  co_await pause.async_wait(asio::use_awaitable);
  (void)co_await write_and_close(in, line);
}

// The result goes through `out` instead of being returned, so an optional that is still empty
// proves that the wait never completed.
asio::awaitable<void> wait_exit_into(Child& child, std::optional<Result<ExitStatus>>& out) {
  out.emplace(co_await async_wait_exit(child));
}

// True when the wait was cancelled by the timer before the child ended.
asio::awaitable<bool> wait_cancelled_after(Child& child, std::optional<Result<ExitStatus>>& out,
                                           std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto waiting = wait_exit_into(child, out);
  auto expiry = timer.async_wait(asio::use_awaitable);
  // The operator cancels the slower side and resumes only once both have finished, so `child` and
  // `out` are no longer in use afterwards. Index 0 is the exit and 1 the timer: `sleep 30` against
  // a 100 ms limit gives 1.
  auto first = co_await (std::move(waiting) || std::move(expiry));
  co_return first.index() == 1;
}

// Blocks the calling thread between checks, so it suits only conditions that need no io_context to
// run.
bool wait_until(const std::function<bool()>& condition) {
  for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last check counts a condition that came true during the final sleep.
  return condition();
}

TEST(AsyncWaitExit, WaitsWithoutHoldingTheThreadAndReapsOnlyItsOwnChild) {
  SpawnOptions gated_options;
  gated_options.stdin_mode = Stdio::Pipe;
  // It ends only once this same thread has written to it: a wait that held the thread would hang.
  auto gated = spawn("sh", Args{"-c", "read line; exit 7"}, gated_options);
  ASSERT_TRUE(gated) << gated.error().full();
  // This child may end before or during the wait on the other one. A wait for just any child could
  // then take its status, and its owner would find nothing left.
  auto bystander = spawn("true", {});
  ASSERT_TRUE(bystander);

  asio::io_context io;
  auto in = take_pipe(io.get_executor(), gated->stdin_pipe());
  // Only queued here: it makes progress once run_io drives the context, and only if the exit wait
  // gives the thread back.
  asio::co_spawn(io, write_later(in, "go\n"), asio::detached);
  auto status = testing::run_io(io, async_wait_exit(*gated));
  ASSERT_TRUE(status) << status.error().full();
  EXPECT_EQ(*status, (ExitStatus{true, 7, 0}));

  int ignored = 0;
  // -1 means the pid is no longer a child of this process. A child still running would give 0, and
  // an unreaped one its own pid.
  EXPECT_EQ(::waitpid(gated->pid(), &ignored, WNOHANG), -1) << "the child is reaped";
  // The bystander's status is still there for its own owner.
  auto bystander_status = bystander->wait();
  ASSERT_TRUE(bystander_status) << bystander_status.error().full();
  EXPECT_TRUE(bystander_status->success());
}

TEST(AsyncWaitExit, ReportsHowTheChildEndedWhenEverItIsAsked) {
  enum class Asked { WhileRunning, AfterItEnded, AfterItWasReaped };
  struct Case {
    std::string script;
    Asked asked;
    // The fields are whether it exited normally, its exit code and its signal: `exit 3` gives
    // {true, 3, 0}, a SIGTERM death {false, 0, SIGTERM}.
    ExitStatus expected;
  };
  const std::vector<Case> cases = {
      {"sleep 0.2; exit 3", Asked::WhileRunning, {true, 3, 0}},
      {"kill -TERM $$", Asked::WhileRunning, {false, 0, SIGTERM}},
      {"exit 5", Asked::AfterItEnded, {true, 5, 0}},
      {"kill -KILL $$", Asked::AfterItWasReaped, {false, 0, SIGKILL}},
  };
  for (const auto& c : cases) {
    auto child = spawn("sh", Args{"-c", c.script});
    ASSERT_TRUE(child) << child.error().full();
    if (c.asked == Asked::AfterItEnded) {
      // Nothing has collected the status yet, so the wait meets a process that ended before it was
      // asked about.
      ASSERT_TRUE(wait_until([&] { return !testing::still_running(child->pid()); }));
    } else if (c.asked == Asked::AfterItWasReaped) {
      // This wait takes the status from the kernel, so the later one can succeed only from what
      // the Child remembers.
      ASSERT_TRUE(child->wait());
    }
    asio::io_context io;
    auto status = testing::run_io(io, async_wait_exit(*child));
    ASSERT_TRUE(status) << c.script << ": " << status.error().full();
    EXPECT_EQ(*status, c.expected) << c.script;
  }
}

TEST(AsyncWaitExit, CancelledWaitLeavesTheChildRunningAndUnreaped) {
  auto child = spawn("sleep", Args{"30"});
  ASSERT_TRUE(child);
  asio::io_context io;
  std::optional<Result<ExitStatus>> out;
  EXPECT_TRUE(testing::run_io(io, wait_cancelled_after(*child, out, 100ms)));
  EXPECT_FALSE(out.has_value());
  // A successful result holding an empty optional means that the child still runs. Had the
  // cancelled wait killed or reaped it, this would differ.
  auto still = child->try_wait();
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->has_value()) << "still running";

  // The owner can wait again.
  ASSERT_TRUE(child->kill(SIGKILL));
  auto status = testing::run_io(io, async_wait_exit(*child));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->describe(), "signal: 9 (SIGKILL)");
}

TEST(ExitWatcher, ReapsADetachedChildWhenItEndsWithoutKillingIt) {
  testing::TempDir dir;
  const std::string marker = dir.file("finished");
  SpawnOptions detached;
  detached.new_session = true;
  detached.stdin_mode = detached.stdout_mode = detached.stderr_mode = Stdio::Null;
  // The second "sh" becomes $0 and the marker path $1, so the path needs no quoting inside the
  // script.
  auto child = spawn("sh", Args{"-c", "sleep 0.3; touch \"$1\"", "sh", marker}, detached);
  ASSERT_TRUE(child) << child.error().full();
  // Read before the Child is moved into the watch, because the checks after the run still need it.
  const pid_t pid = child->pid();
  const auto state = testing::proc_state(pid);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->session, pid) << "it leads a session of its own";

  asio::io_context io;
  ASSERT_TRUE(reap_when_ended(io.get_executor(), std::move(*child)));
  // The watch is the only work left: run() returns once the child has ended and been reaped.
  io.run_for(20s);
  EXPECT_TRUE(std::filesystem::exists(marker)) << "the child ran to its end";
  // A child that ended but was not reaped would still have a process entry, so an absent one shows
  // that the watch collected it.
  EXPECT_FALSE(testing::proc_state(pid).has_value()) << "no zombie is left";
}

TEST(ExitWatcher, ChildOutlivesAStoppedRuntime) {
  testing::TempDir dir;
  const std::string marker = dir.file("finished");
  SpawnOptions detached;
  detached.new_session = true;
  detached.stdin_mode = detached.stdout_mode = detached.stderr_mode = Stdio::Null;
  auto child = spawn("sh", Args{"-c", "sleep 0.3; touch \"$1\"", "sh", marker}, detached);
  ASSERT_TRUE(child);
  const pid_t pid = child->pid();
  {
    asio::io_context io;
    // The context is never run and is destroyed at the end of this block, normally well before the
    // script's 0.3 s sleep is over. The watch goes away while the child is still alive.
    ASSERT_TRUE(reap_when_ended(io.get_executor(), std::move(*child)));
  }
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(marker); })) << "the child was not killed";
  int status = 0;
  // Getting the pid back also shows that nothing else reaped the child when the watch was dropped.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);  // this test started it, so it reaps it
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace jorv::process
