// Children whose end another process holds: a child traced by someone else (a person debugging
// their own dialog, say) can be reaped only once that tracer lets go. Every way the agent reaps a
// child must leave its thread free meanwhile, and reap the child once it is let go.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/process/async_child.h"
#include "agent/process/async_runner.h"
#include "agent/process/child.h"
#include "tests/agent/support/proc_state.h"
#include "tests/agent/support/run_io.h"
#include "tests/agent/support/temp_dir.h"
#include "tests/agent/support/trace_holder.h"

namespace jorv::process {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Long enough for a loaded machine to get through a case; a subject that blocks its thread on the
// held child waits this long, so such a fault shows as a failure, not a hang.
constexpr auto kHoldAtMost = 20s;

namespace traced {

std::string command_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string comm;
  std::getline(in, comm);
  return comm;
}

asio::awaitable<void> pause_for(std::chrono::milliseconds span) {
  asio::steady_timer timer(co_await asio::this_coro::executor, span);
  co_await timer.async_wait(asio::use_awaitable);
}

// Waits on the event loop until `pid` (a `sleep` of ours, or about to become one) runs `sleep`.
asio::awaitable<bool> until_sleeping(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    if (command_of(pid) == "sleep") co_return true;
    co_await pause_for(10ms);
  }
  co_return false;
}

// Has a holder seize `pid`, kills it, and checks on the event loop that the loop still runs while
// the dead child is held: true when a pause taken after its death ended while it was still held
// (a loop blocked on the child gets there only after the holder let go, and finds it reaped).
// Then lets it go.
asio::awaitable<bool> kill_while_held_and_keep_running(pid_t pid) {
  if (!co_await until_sleeping(pid)) co_return false;
  testing::TraceHolder holder(pid, kHoldAtMost);
  EXPECT_TRUE(holder.seized());
  if (!holder.seized()) co_return false;
  ::kill(pid, SIGKILL);  // our own child
  for (int i = 0; i < 1000; ++i) {
    auto state = testing::proc_state(pid);
    if (!state || state->state == 'Z') break;
    co_await pause_for(10ms);
  }
  co_await pause_for(300ms);
  const bool ran_while_held = testing::proc_state(pid).has_value();
  holder.release();
  co_return ran_while_held;
}

Child start_sleeper() {
  SpawnOptions options;
  options.stdin_mode = options.stdout_mode = Stdio::Null;
  auto child = spawn("sleep", std::vector<std::string>{"60"}, options);
  EXPECT_TRUE(child) << child.error().full();
  return std::move(*child);
}

}  // namespace traced

TEST(TracedChild, AwaitedEndLeavesTheLoopRunningUntilTheTracerLetsGo) {
  if (::geteuid() != 0) GTEST_SKIP() << "tracing a child of this process from another needs root here";
  struct Case {
    const char* name;
    // Starts a `sleep`, gives its pid and awaits its end the way the subject does.
    std::function<asio::awaitable<std::optional<ExitStatus>>(pid_t&, std::string scratch)> await_end;
  };
  const std::vector<Case> cases = {
      {"async_wait_exit",
       [](pid_t& pid, std::string) -> asio::awaitable<std::optional<ExitStatus>> {
         Child child = traced::start_sleeper();
         pid = child.pid();
         auto status = co_await async_wait_exit(child);
         co_return status ? std::optional(*status) : std::nullopt;
       }},
      {"run_output_async",
       [](pid_t& pid, std::string scratch) -> asio::awaitable<std::optional<ExitStatus>> {
         std::optional<ExitStatus> status;
         const std::string pid_file = scratch + "/pid";
         auto running = [](std::string file, std::optional<ExitStatus>& out) -> asio::awaitable<void> {
           std::string program = "sh";
           std::vector<std::string> args{"-c", "echo $$ > \"$1\"; exec sleep 60", "sh", file};
           AsyncRunOptions options;
           auto r = co_await run_output_async(std::move(program), std::move(args), std::move(options));
           if (r) out = r->status;
         }(pid_file, status);
         auto finding = [](std::string file, pid_t& found) -> asio::awaitable<void> {
           for (int i = 0; i < 1000 && found <= 0; ++i) {
             std::ifstream in(file);
             if (!(in >> found)) co_await traced::pause_for(10ms);
           }
         }(pid_file, pid);
         co_await (std::move(running) && std::move(finding));
         co_return status;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir scratch;
    asio::io_context io;
    pid_t pid = 0;
    auto both = [&]() -> asio::awaitable<std::pair<std::optional<ExitStatus>, bool>> {
      auto ending = c.await_end(pid, scratch.path());
      auto holding = [](pid_t& p) -> asio::awaitable<bool> {
        while (p <= 0) co_await traced::pause_for(10ms);
        co_return co_await traced::kill_while_held_and_keep_running(p);
      }(pid);
      auto [status, ran] = co_await (std::move(ending) && std::move(holding));
      co_return std::pair(status, ran);
    };
    const auto [status, ran_while_held] = testing::run_io(io, both());
    EXPECT_TRUE(ran_while_held) << "the event loop stood still while the ended child was held";
    EXPECT_EQ(status, (ExitStatus{false, 0, SIGKILL}));
    EXPECT_TRUE(testing::reaped_soon(pid));
  }
}

TEST(TracedChild, WatcherOfADetachedChildReapsItOnceLetGo) {
  if (::geteuid() != 0) GTEST_SKIP() << "tracing a child of this process from another needs root here";
  asio::io_context io;
  Child child = traced::start_sleeper();
  const pid_t pid = child.pid();
  ASSERT_TRUE(reap_when_ended(io.get_executor(), std::move(child)));
  auto watched = [&]() -> asio::awaitable<bool> {
    const bool ran = co_await traced::kill_while_held_and_keep_running(pid);
    for (int i = 0; i < 1000 && testing::proc_state(pid); ++i) co_await traced::pause_for(10ms);
    co_return ran;
  };
  EXPECT_TRUE(testing::run_io(io, watched())) << "the event loop stood still while the ended child was held";
  EXPECT_FALSE(testing::proc_state(pid)) << "the watcher did not reap the child once it was let go";
}

// An owner that drops an unreaped child (a cancelled task, an error path) kills it and goes on at
// once; the child is reaped once its tracer lets go.
TEST(TracedChild, DroppedChildIsKilledWithoutWaitingAndReapedOnceLetGo) {
  if (::geteuid() != 0) GTEST_SKIP() << "tracing a child of this process from another needs root here";
  std::optional<Child> child = traced::start_sleeper();
  const pid_t pid = child->pid();
  testing::TraceHolder holder(pid, kHoldAtMost);
  ASSERT_TRUE(holder.seized());
  auto dropping = std::async(std::launch::async, [&] { child.reset(); });
  const bool dropped_while_held = dropping.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(dropped_while_held) << "the owner waited for the held child";
  EXPECT_TRUE(testing::ends_soon(pid)) << "the dropped child was not killed";
  holder.release();
  dropping.wait();
  EXPECT_TRUE(testing::reaped_soon(pid)) << "the dropped child was never reaped";
}

}  // namespace
}  // namespace jorv::process
