#pragma once

// Another process holding one of our children under PTRACE_SEIZE, as a person who attaches a
// debugger to their own dialog does. While it holds the child, the child's end is reported to it
// alone: the parent's pidfd says the child has ended, but waitpid finds nothing to reap until the
// holder lets go (it never waits for the child's exit, and lets go by ending).
//
// The holder is a forked copy of the test process that makes only system calls. It lets go when
// `release` is called or the object goes, and on its own after `hold_at_most`, so a test whose
// subject blocks on the child fails instead of hanging. Needs the right to trace the child (root,
// or the same user without a ptrace restriction). Used from the test's thread.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "tests/agent/support/proc_state.h"

namespace jorv::testing {

class TraceHolder {
 public:
  TraceHolder(pid_t target, std::chrono::milliseconds hold_at_most) {
    int ready[2], hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(hold, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      const char seized = ::ptrace(PTRACE_SEIZE, target, nullptr, nullptr) == 0 ? 1 : 0;
      (void)!::write(ready[1], &seized, 1);
      pollfd until_released{hold[0], POLLIN, 0};
      ::poll(&until_released, 1, static_cast<int>(hold_at_most.count()));
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    char seized = 0;
    while (pid_ > 0 && ::read(ready[0], &seized, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    seized_ = seized == 1;
  }
  ~TraceHolder() { release(); }
  TraceHolder(const TraceHolder&) = delete;
  TraceHolder& operator=(const TraceHolder&) = delete;

  // Whether the holder traces the target now.
  bool seized() const { return seized_; }

  // Ends the holder and reaps it; the target's end then reaches its parent.
  void release() {
    if (hold_ >= 0) ::close(hold_);
    hold_ = -1;
    if (pid_ > 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  bool seized_ = false;
};


// Steps for a test on the event loop: kill a child of ours while another process holds it, and
// see whether the loop kept running meanwhile.
namespace traced {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Long enough for a loaded machine to get through a case; a subject that blocks its thread on the
// held child waits this long, so such a fault shows as a failure, not a hang.
constexpr auto kHoldAtMost = 20s;

inline std::string command_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string comm;
  std::getline(in, comm);
  return comm;
}

inline asio::awaitable<void> pause_for(std::chrono::milliseconds span) {
  asio::steady_timer timer(co_await asio::this_coro::executor, span);
  co_await timer.async_wait(asio::use_awaitable);
}

// Waits on the event loop until `pid` (a `sleep` of ours, or about to become one) runs `sleep`.
inline asio::awaitable<bool> until_sleeping(pid_t pid) {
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
inline asio::awaitable<bool> kill_while_held_and_keep_running(pid_t pid) {
  if (!co_await until_sleeping(pid)) co_return false;
  TraceHolder holder(pid, kHoldAtMost);
  EXPECT_TRUE(holder.seized());
  if (!holder.seized()) co_return false;
  ::kill(pid, SIGKILL);  // our own child
  for (int i = 0; i < 1000; ++i) {
    auto state = proc_state(pid);
    if (!state || state->state == 'Z') break;
    co_await pause_for(10ms);
  }
  co_await pause_for(300ms);
  const bool ran_while_held = proc_state(pid).has_value();
  holder.release();
  co_return ran_while_held;
}

}  // namespace traced

}  // namespace jorv::testing
