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

}  // namespace jorv::testing
