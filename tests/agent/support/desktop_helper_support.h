#pragma once

// Test fixtures of the desktop-helper tests: the console user they put at the stand-in's console,
// the fake macOS tools of fake_bin_helper/ first on PATH with their state in a scratch folder, a
// capture of log lines, small in-test servers that play a misbehaving helper on a Unix socket,
// and the bookkeeping that ends every helper process a test started.

#include <dirent.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/desktop/console_user.h"
#include "agent/desktop/macos_helper.h"
#include "agent/logging/log.h"
#include "platform/standin/settings.h"

namespace jorv::testing::deskhelper {

using namespace std::chrono_literals;

// Polls until `done` holds or `bound` has passed; whether it held. The bound only stops a broken
// test from hanging: on a working one the condition comes true long before.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds bound = 30s) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(20ms);
  }
}

inline std::string fake_tools_dir() { return std::string(JORV_SOURCE_DIR) + "/tests/agent/fake_bin_helper"; }

// The account the tests put at the console: `nobody` when they run as root, so every helper they
// start really runs as another user, as on a Mac; otherwise their own account, the only one a
// daemon that is not root serves.
inline ConsoleUser test_console_user() {
  const passwd* pw = ::geteuid() == 0 ? ::getpwnam("nobody") : ::getpwuid(::geteuid());
  if (pw == nullptr) return {};
  return ConsoleUser{pw->pw_name, static_cast<uint32_t>(pw->pw_uid)};
}

inline gid_t primary_gid(uid_t uid) {
  const passwd* pw = ::getpwuid(uid);
  return pw ? pw->pw_gid : static_cast<gid_t>(-1);
}

class ScratchDir {
 public:
  ScratchDir() {
    // Short, so socket paths inside stay well within the system's limit.
    char pattern[] = "/tmp/jorv-dh-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  // Hands the folder to `user`, so a helper running as that user can create its socket and log
  // here (and read the files the test puts here).
  void give_to(const ConsoleUser& user) const {
    (void)::chown(path_.c_str(), user.uid, primary_gid(user.uid));
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ScopedEnvVar {
 public:
  ScopedEnvVar(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ~ScopedEnvVar() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnvVar(const ScopedEnvVar&) = delete;
  ScopedEnvVar& operator=(const ScopedEnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Puts `name` (none: nobody) at the stand-in's console for the lifetime of the object.
class ScopedConsoleUser {
 public:
  explicit ScopedConsoleUser(const std::optional<std::string>& name)
      : env_(std::string(platform::standin::kConsoleUserEnv), name) {}

 private:
  ScopedEnvVar env_;
};

// The fake tools first on a PATH that otherwise has only the basic system folders, so the host's
// own `stat`, `id` and `pkill` are never reached.
class FakeMacTools {
 public:
  enum class Pkill { Fake, Real };
  explicit FakeMacTools(Pkill pkill = Pkill::Fake)
      : path_("PATH", tools_path(pkill)), state_env_("JORV_FAKE_STATE", state_.path()) {}

  const std::string& state_dir() const { return state_.path(); }
  void set(const std::string& name, const std::string& content) { write_file(state_.file(name), content); }
  // What the macOS tools say about the console device: `stat` prints the name and `id -u NAME` the
  // uid, both with the line feed the real tools add.
  void console_device_owner(const std::string& name, std::optional<std::string> uid_text) {
    set("console_user", name + "\n");
    if (uid_text) set("uid." + name, *uid_text);
  }

  // Every call so far, "tool arg arg", optionally only those of one tool.
  std::vector<std::string> calls(const std::string& tool = {}) const {
    std::vector<std::string> lines;
    std::ifstream in(state_.file("calls"));
    for (std::string line; std::getline(in, line);) {
      if (tool.empty() || line.rfind(tool + " ", 0) == 0 || line == tool) lines.push_back(line);
    }
    return lines;
  }

 private:
  // With the real pkill, the fakes are linked into a folder of their own without theirs.
  std::string tools_path(Pkill pkill) {
    if (pkill == Pkill::Fake) return fake_tools_dir() + ":/usr/bin:/bin";
    std::string bin = state_.file("bin");
    std::filesystem::create_directory(bin);
    for (const char* tool : {"stat", "id", "dscl", "pbcopy", "pbpaste"}) {
      std::filesystem::create_symlink(fake_tools_dir() + "/" + tool, bin + "/" + tool);
    }
    return bin + ":/usr/bin:/bin";
  }

  ScratchDir state_;
  ScopedEnvVar path_;
  ScopedEnvVar state_env_;
};

class LogCapture {
 public:
  LogCapture() {
    log::set_test_sink([this](log::Level, std::string_view, std::string_view line) {
      std::unique_lock lock(mu_);
      lines_.emplace_back(line);
      if (!hold_at_.empty() && line.find(hold_at_) != std::string_view::npos) {
        hold_at_.clear();
        held_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, 30s, [this] { return released_; });
      }
    });
  }
  ~LogCapture() {
    release();
    log::set_test_sink({});
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::size_t count(std::string_view needle) const {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l.find(needle) != std::string::npos;
    return n;
  }

  // The thread that logs the first line containing `needle` stops right after logging it, until
  // release(): the test can set things up at that point of the code under test without racing it.
  // Other threads that log meanwhile wait as well.
  void hold_at(std::string needle) {
    std::lock_guard lock(mu_);
    hold_at_ = std::move(needle);
  }
  bool wait_held(std::chrono::milliseconds bound = 30s) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, bound, [this] { return held_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::string hold_at_;
  bool held_ = false;
  bool released_ = false;
};

// Ends the helper processes a test started, whatever the test's outcome.
//
// Every process the test starts inherits `JORV_MACOS_HELPER_SOCKET=<the test's scratch socket>`
// from the test process (a real helper also takes its socket path from it). The scratch path is
// unique, so that entry marks this test's descendants and nothing else, including helpers that
// dropped to another user and the shell of a wrapper script that has not become the helper yet.
// end_all() finds the marked processes still running and ends them: SIGTERM, then SIGKILL for
// one that lingers. A pidfd is taken before the mark is read, so a recycled pid is never
// signalled. (The system calls are made directly: this C library's pidfd header lacks C++ linkage.)
class HelperProcesses {
 public:
  explicit HelperProcesses(const std::string& socket_path)
      : mark_(std::string(kDesktopHelperSocketEnv) + "=" + socket_path),
        log_path_(socket_path + ".log"),
        socket_env_(std::string(kDesktopHelperSocketEnv), socket_path) {}
  ~HelperProcesses() { end_all(); }
  HelperProcesses(const HelperProcesses&) = delete;
  HelperProcesses& operator=(const HelperProcesses&) = delete;

  // Writes an executable bash script at `path` that sends its own standard streams (and so the
  // helper's) to log_path(), then runs `body`. A helper left on the test's stdout would hold the
  // test runner's pipe open for as long as it lives.
  std::string script(const std::string& path, const std::string& body) const {
    write_file(path, "#!/bin/bash\nexec </dev/null >>'" + log_path_ + "' 2>&1\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }
  const std::string& log_path() const { return log_path_; }

  // How many marked processes are running now.
  std::size_t running() const {
    auto procs = find();
    for (auto [pid, pidfd] : procs) ::close(pidfd);
    return procs.size();
  }

  // Ends every marked process; how many there were.
  std::size_t end_all() const {
    std::size_t ended = 0;
    // A shell may be between starting and becoming something else: look again until none is left.
    for (int round = 0; round < 5; ++round) {
      auto procs = find();
      if (procs.empty()) break;
      ended += procs.size();
      for (auto [pid, pidfd] : procs) {
        if (!signal_and_wait(pidfd, SIGTERM)) signal_and_wait(pidfd, SIGKILL);
        ::close(pidfd);
      }
    }
    return ended;
  }

 private:
  // The marked processes running now, each with a pidfd the caller closes.
  std::vector<std::pair<pid_t, int>> find() const {
    std::vector<std::pair<pid_t, int>> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    while (dirent* entry = ::readdir(proc)) {
      char* end = nullptr;
      const long pid = std::strtol(entry->d_name, &end, 10);
      if (*end != '\0' || pid <= 0 || pid == ::getpid()) continue;
      const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
      if (pidfd < 0) continue;
      if (marked(static_cast<pid_t>(pid))) {
        found.emplace_back(static_cast<pid_t>(pid), pidfd);
      } else {
        ::close(pidfd);
      }
    }
    ::closedir(proc);
    return found;
  }
  bool marked(pid_t pid) const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    for (std::string entry; std::getline(in, entry, '\0');) {
      if (entry == mark_) return true;
    }
    return false;
  }
  // Whether the process ended within a generous bound.
  static bool signal_and_wait(int pidfd, int sig) {
    (void)::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0);
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, 10000) == 1;
  }

  std::string mark_;
  std::string log_path_;
  ScopedEnvVar socket_env_;
};

// Listens on `path` and hands every accepted connection to `serve` on one background thread,
// until destroyed. It listens as the test's own user, or as `as_uid` when given: its thread alone
// takes that user's ids (the kernel keeps credentials per thread; the system call is made directly
// because the C library's wrapper would change every thread), so the socket file and the peer
// credentials a client checks are that user's, as a real helper's would be.
class FakeHelperSocket {
 public:
  using Serve = std::function<void(int fd)>;
  FakeHelperSocket(const std::string& path, Serve serve, std::optional<uid_t> as_uid = std::nullopt)
      : serve_(std::move(serve)) {
    std::promise<int> bound;
    std::future<int> listener = bound.get_future();
    thread_ = std::thread([this, path, as_uid, &bound] {
      if (as_uid && (::syscall(SYS_setresgid, -1, primary_gid(*as_uid), -1) != 0 ||
                     ::syscall(SYS_setresuid, -1, *as_uid, -1) != 0)) {
        bound.set_value(-1);
        return;
      }
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
      ::unlink(path.c_str());
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        fd = -1;
      }
      bound.set_value(fd);
      if (fd < 0) return;
      for (;;) {
        int conn = ::accept(fd, nullptr, nullptr);
        if (conn < 0) return;
        serve_(conn);
        ::close(conn);
      }
    });
    listener_ = listener.get();
  }
  ~FakeHelperSocket() {
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  bool listening() const { return listener_ >= 0; }

 private:
  Serve serve_;
  int listener_ = -1;
  std::thread thread_;
};

// Reads up to and including the first line feed (or to the end of the stream).
inline std::string read_request_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1) {
    line += c;
    if (c == '\n') break;
  }
  return line;
}

inline void send_text(int fd, const std::string& text) { (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

}  // namespace jorv::testing::deskhelper
