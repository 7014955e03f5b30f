#pragma once

// A second local account racing the agent: a forked child that drops to the account "nobody" and
// repeats one step until the owner ends it (by its own pid) and reaps it. The tests run as root;
// without root, or without that account, `account()` is empty and the race tests skip.
//
// The step runs in the child of a process with threads: it may only make system calls (no
// allocation, no locks), on paths and descriptors the test prepared before the start.

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

namespace jorv::testing {

struct Account {
  uid_t uid;
  gid_t gid;
};

class OtherUserLoop {
 public:
  static std::optional<Account> account() {
    if (::geteuid() != 0) return std::nullopt;
    const passwd* pw = ::getpwnam("nobody");
    if (pw == nullptr) return std::nullopt;
    return Account{pw->pw_uid, pw->pw_gid};
  }

  // `step` returns true when it got hold of something it should never have: counted in `hits()`.
  explicit OtherUserLoop(std::function<bool()> step) : step_(std::move(step)) {
    void* shared = ::mmap(nullptr, sizeof(Counters), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    counters_ = shared == MAP_FAILED ? nullptr : new (shared) Counters{};
    const auto who = account();
    if (counters_ == nullptr || !who) return;
    pid_ = ::fork();
    if (pid_ != 0) return;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::setgroups(0, nullptr) != 0 || ::setgid(who->gid) != 0 || ::setuid(who->uid) != 0) ::_exit(1);
    for (;;) {
      if (step_()) counters_->hits.fetch_add(1);
      counters_->rounds.fetch_add(1);
    }
  }
  ~OtherUserLoop() {
    stop();
    if (counters_ != nullptr) ::munmap(counters_, sizeof(Counters));
  }
  OtherUserLoop(const OtherUserLoop&) = delete;
  OtherUserLoop& operator=(const OtherUserLoop&) = delete;

  bool started() const { return pid_ > 0; }
  // Ends the child; the counters keep their last values.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Waits until the child has made at least one round (so the race is on), for at most ~60 s.
  bool wait_running() const {
    for (int i = 0; i < 6000 && rounds() == 0; ++i) ::usleep(10'000);
    return rounds() > 0;
  }
  uint64_t rounds() const { return counters_ ? counters_->rounds.load() : 0; }
  uint64_t hits() const { return counters_ ? counters_->hits.load() : 0; }

 private:
  struct Counters {
    std::atomic<uint64_t> rounds{0};
    std::atomic<uint64_t> hits{0};
  };
  std::function<bool()> step_;
  Counters* counters_ = nullptr;
  pid_t pid_ = -1;
};

}  // namespace jorv::testing
