// posix_spawn with the agent's child rules, reaping by pid, and the descriptor helpers children
// need.

#include "agent/process/child.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace jorv::process {
namespace {

constexpr int kStdStreams = 3;

// Makes a pipe whose both ends are close-on-exec; the child's end is duplicated onto its standard
// stream by the file actions, which clears the flag on the copy only.
Result<std::pair<Fd, Fd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("creating a pipe: {}", os_error_text(errno));
  return std::pair<Fd, Fd>{Fd(fds[0]), Fd(fds[1])};
}

class SpawnAttributes {
 public:
  SpawnAttributes() { posix_spawnattr_init(&attr_); posix_spawn_file_actions_init(&actions_); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); posix_spawn_file_actions_destroy(&actions_); }
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

std::vector<std::string> build_environment(const SpawnOptions& options) {
  std::vector<std::string> env;
  auto removed = [&](std::string_view entry) {
    const std::string_view key = entry.substr(0, entry.find('='));
    for (const auto& r : options.env_remove) {
      if (r == key) return true;
    }
    for (const auto& [k, v] : options.env_set) {
      if (k == key) return true;
    }
    return false;
  };
  if (!options.clear_env) {
    for (char** e = environ; e && *e; ++e) {
      if (!removed(*e)) env.emplace_back(*e);
    }
  }
  for (const auto& [k, v] : options.env_set) env.push_back(k + "=" + v);
  return env;
}

std::atomic<SpawnCheck> g_spawn_check{nullptr};

// True once `pid` is reaped, or is no child of ours to reap.
bool reap_if_ended(pid_t pid) {
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  return r != 0;
}

// Children killed because their owner let them go, reaped here once they are gone. The owner may
// be the I/O thread, and a killed child still takes its time to end: one traced by another process
// stays unreapable until its tracer lets go, however long that is. So no owner waits for it: one
// thread of its own, started on first use, tries each again on a timer and sleeps while there are
// none.
class AbandonedChildren {
 public:
  // Never destroyed: its thread may still run while the process exits.
  static AbandonedChildren& instance() {
    static auto* children = new AbandonedChildren;
    return *children;
  }

  void add(pid_t pid) {
    std::unique_lock lock(mutex_);
    pids_.push_back(pid);
    if (!started_) {
      try {
        std::thread([this] { run(); }).detach();
        started_ = true;
      } catch (const std::system_error&) {
        // No thread to be had: reap it here, as the owner would have had to.
        pids_.pop_back();
        lock.unlock();
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return;
      }
    }
    added_.notify_one();
  }

 private:
  static constexpr std::chrono::milliseconds kFirstPause{20};
  static constexpr std::chrono::milliseconds kLongestPause{1000};

  void run() {
    std::unique_lock lock(mutex_);
    auto pause = kFirstPause;
    for (;;) {
      added_.wait(lock, [this] { return !pids_.empty(); });
      std::erase_if(pids_, reap_if_ended);
      if (pids_.empty()) {
        pause = kFirstPause;
        continue;
      }
      added_.wait_for(lock, pause);
      pause = std::min(pause * 2, kLongestPause);
    }
  }

  std::mutex mutex_;
  std::condition_variable added_;
  std::vector<pid_t> pids_;  // killed, not reaped yet
  bool started_ = false;
};

}  // namespace

void set_spawn_check(SpawnCheck check) { g_spawn_check.store(check); }

// The signal is blocked for the write and a pending one it raised consumed.
ssize_t write_without_sigpipe(int fd, std::string_view bytes) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  const ssize_t w = ::write(fd, bytes.data(), bytes.size());
  const int saved = errno;
  if (w < 0 && saved == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return w;
}

ExitStatus exit_status_from_wait(int wait_status) {
  ExitStatus s;
  if (WIFEXITED(wait_status)) {
    s.exited = true;
    s.code = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    s.exited = false;
    s.signal = WTERMSIG(wait_status);
  }
  return s;
}

Result<Child> spawn(std::string_view program, std::span<const std::string> args, const SpawnOptions& options) {
  if (const SpawnCheck check = g_spawn_check.load()) {
    if (auto allowed = check(program, args); !allowed) return fail(std::move(allowed.error()));
  }
  SpawnAttributes sa;
  sigset_t all, none;
  // Every bit, not sigfillset: that leaves out the two signals the C library reserves for itself,
  // which its posix_spawn then sets to ignored in the child, and ignored survives exec.
  std::memset(&all, 0xff, sizeof all);
  sigemptyset(&none);
  // Every signal back to its default (the agent ignores SIGPIPE) and nothing blocked.
  posix_spawnattr_setsigdefault(&sa.attr_, &all);
  posix_spawnattr_setsigmask(&sa.attr_, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.new_session) {
    flags |= POSIX_SPAWN_SETSID;  // a session leader leads its group too; setpgid would fail on it
  } else if (options.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&sa.attr_, 0);
  }
  posix_spawnattr_setflags(&sa.attr_, flags);

  Child child;
  Fd child_ends[kStdStreams];
  const Stdio modes[kStdStreams] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  Fd* parent_ends[kStdStreams] = {&child.stdin_, &child.stdout_, &child.stderr_};
  for (int i = 0; i < kStdStreams; ++i) {
    if (i == 2 && options.stderr_to_stdout && options.stdout_mode == Stdio::Pipe) {
      posix_spawn_file_actions_adddup2(&sa.actions_, 1, 2);
      continue;
    }
    if (i == 2 && options.stderr_fd) {
      posix_spawn_file_actions_adddup2(&sa.actions_, *options.stderr_fd, 2);
      continue;
    }
    switch (modes[i]) {
      case Stdio::Inherit: break;
      case Stdio::Null:
        posix_spawn_file_actions_addopen(&sa.actions_, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::Pipe: {
        auto p = make_pipe();
        if (!p) return fail(p.error());
        if (i == 0) {
          child_ends[i] = std::move(p->first);
          *parent_ends[i] = std::move(p->second);
        } else {
          child_ends[i] = std::move(p->second);
          *parent_ends[i] = std::move(p->first);
        }
        posix_spawn_file_actions_adddup2(&sa.actions_, child_ends[i].get(), i);
        break;
      }
    }
  }
  // Descriptors opened without close-on-exec (by us or a library) must not reach the child.
  posix_spawn_file_actions_addclosefrom_np(&sa.actions_, kStdStreams);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&sa.actions_, options.cwd->c_str());

  const std::string program_text(program);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program_text.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env = build_environment(options);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = program_text.find('/') == std::string::npos
                     ? ::posix_spawnp(&pid, program_text.c_str(), &sa.actions_, &sa.attr_, argv.data(), envp.data())
                     : ::posix_spawn(&pid, program_text.c_str(), &sa.actions_, &sa.attr_, argv.data(), envp.data());
  if (rc != 0) return fail(Error(os_error_text(rc)));
  child.pid_ = pid;
  child.group_leader_ = options.new_process_group || options.new_session;
  return child;
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      group_leader_(o.group_leader_),
      status_(std::exchange(o.status_, std::nullopt)),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    this->~Child();
    new (this) Child(std::move(o));
  }
  return *this;
}

Child::~Child() { reap_abandoned(); }

void Child::reap_abandoned() {
  if (pid_ > 0 && !status_) {
    ::kill(group_leader_ ? -pid_ : pid_, SIGKILL);
    if (!reap_if_ended(pid_)) AbandonedChildren::instance().add(pid_);
  }
  pid_ = -1;
}

Result<ExitStatus> Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return fail("waiting for a child that was never started");
  int st = 0;
  while (true) {
    const pid_t r = ::waitpid(pid_, &st, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return fail("waiting for process {}: {}", pid_, os_error_text(errno));
  }
  status_ = exit_status_from_wait(st);
  return *status_;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (status_) return std::optional<ExitStatus>(*status_);
  if (pid_ <= 0) return fail("waiting for a child that was never started");
  int st = 0;
  const pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == 0) return std::optional<ExitStatus>();
  if (r < 0) return fail("waiting for process {}: {}", pid_, os_error_text(errno));
  status_ = exit_status_from_wait(st);
  return std::optional<ExitStatus>(*status_);
}

Result<Unit> Child::kill(int signal) {
  if (status_ || pid_ <= 0) return Unit{};  // reaped: the pid may belong to someone else now
  if (::kill(pid_, signal) != 0 && errno != ESRCH) return fail("signalling process {}: {}", pid_, os_error_text(errno));
  return Unit{};
}

Result<Unit> Child::kill_group(int signal) {
  if (!group_leader_) return kill(signal);
  if (status_ || pid_ <= 0) return Unit{};
  if (::kill(-pid_, signal) != 0 && errno != ESRCH) {
    return fail("signalling process group {}: {}", pid_, os_error_text(errno));
  }
  return Unit{};
}

Result<Communicated> communicate(Child& child, std::string_view input) {
  Communicated out;
  Fd in = std::move(child.stdin_pipe());
  Fd outs[2] = {std::move(child.stdout_pipe()), std::move(child.stderr_pipe())};
  std::string* sinks[2] = {&out.stdout_text, &out.stderr_text};
  if (in.valid()) {
    if (input.empty()) in.reset();
    else ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK);
  }
  char buf[16384];
  while (in.valid() || outs[0].valid() || outs[1].valid()) {
    pollfd fds[3];
    int n = 0;
    int which[3];
    if (in.valid()) { fds[n] = {in.get(), POLLOUT, 0}; which[n++] = -1; }
    for (int i = 0; i < 2; ++i) {
      if (outs[i].valid()) { fds[n] = {outs[i].get(), POLLIN, 0}; which[n++] = i; }
    }
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      return fail("waiting for child output: {}", os_error_text(errno));
    }
    for (int k = 0; k < n; ++k) {
      if (fds[k].revents == 0) continue;
      if (which[k] < 0) {
        const ssize_t w = write_without_sigpipe(in.get(), input);
        if (w > 0) input.remove_prefix(static_cast<std::size_t>(w));
        else if (w < 0 && errno != EAGAIN && errno != EINTR) input = {};  // the child stopped reading (EPIPE)
        if (input.empty()) in.reset();
        continue;
      }
      const ssize_t r = ::read(fds[k].fd, buf, sizeof buf);
      if (r > 0) keep_output(*sinks[which[k]], std::string_view(buf, static_cast<std::size_t>(r)));
      else if (r == 0 || (errno != EINTR && errno != EAGAIN)) outs[which[k]].reset();
    }
  }
  return out;
}

}  // namespace jorv::process
