#pragma once

// The development server as a child process on a loopback port (chosen by the system unless the
// args say `--port N`; a server killed earlier may be started again on its port). Everything it
// prints is gathered by a thread of the object's own, so a chatty server never blocks on a full
// pipe; its standard input stays open for `write_line`. Killed (by its own pid) and reaped by
// `kill` or when the object goes.
//
// Used from the test's thread; `output` and `wait_for_output` may also be called from others.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace jorv::testing {

class DevServer {
 public:
  // `args` are the server's options after the binary; for TLS pass --tls and --cert-out.
  explicit DevServer(std::vector<std::string> args) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // A socket rather than a pipe, so a write after the server died fails instead of raising SIGPIPE.
    int in[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
      ::close(out[0]);
      ::close(out[1]);
      throw std::runtime_error("socketpair failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, in[1], STDIN_FILENO);
    args.insert(args.begin(), JORV_DEV_SERVER_BINARY);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(in[1]);
    out_ = out[0];
    in_ = in[0];
    if (rc != 0) {
      pid_ = -1;
      ::close(out_);
      ::close(in_);
      throw std::runtime_error("spawning dev-server failed");
    }
    reader_ = std::thread([this] { gather_output(); });
    const std::string first = read_line();
    const std::string prefix = "dev-server listening on ";
    if (first.rfind(prefix, 0) != 0) {
      kill();
      throw std::runtime_error("dev-server said: " + first);
    }
    url_ = first.substr(prefix.size());
  }
  ~DevServer() { kill(); }
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  const std::string& url() const { return url_; }  // "https://127.0.0.1:PORT", no trailing slash
  std::string port() const { return url_.substr(url_.rfind(':') + 1); }
  pid_t pid() const { return pid_; }

  // The next line it printed that this function has not returned yet, waiting at most `limit`;
  // empty when none came.
  std::string read_line(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock l(m_);
    if (!changed_.wait_for(l, limit, [&] { return next_ < lines_.size() || ended_; })) return {};
    if (next_ >= lines_.size()) return {};
    return lines_[next_++];
  }

  // Every line printed so far.
  std::vector<std::string> output() const {
    std::lock_guard l(m_);
    return lines_;
  }

  // Waits until `done` holds for every line printed so far, at most `limit`; false if it never did.
  bool wait_for_output(const std::function<bool(const std::vector<std::string>&)>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    std::unique_lock l(m_);
    return changed_.wait_for(l, limit, [&] { return done(lines_); });
  }

  // One line on the server's standard input (read with --commands-from-stdin); false once it is gone.
  bool write_line(std::string_view text) {
    std::string line(text);
    line += '\n';
    std::size_t sent = 0;
    while (sent < line.size()) {
      const ssize_t n = ::send(in_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // SIGKILL to its own pid, then reaped; its listening port is free again when this returns.
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    stop_reader_ = true;
    if (reader_.joinable()) reader_.join();
    if (out_ >= 0) ::close(out_);
    if (in_ >= 0) ::close(in_);
    out_ = in_ = -1;
  }

 private:
  void gather_output() {
    std::string partial;
    for (;;) {
      pollfd p{out_, POLLIN, 0};
      const int ready = ::poll(&p, 1, 100);
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) {
        if (stop_reader_) break;  // the pipe may outlive the server in a grandchild; do not wait for it
        continue;
      }
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      partial.append(chunk, static_cast<std::size_t>(n));
      std::lock_guard l(m_);
      for (auto nl = partial.find('\n'); nl != std::string::npos; nl = partial.find('\n')) {
        lines_.push_back(partial.substr(0, nl));
        partial.erase(0, nl + 1);
      }
      changed_.notify_all();
    }
    std::lock_guard l(m_);
    if (!partial.empty()) lines_.push_back(partial);
    ended_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::string url_;
  std::thread reader_;
  std::atomic<bool> stop_reader_{false};
  mutable std::mutex m_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;  // guarded by m_
  std::size_t next_ = 0;            // guarded by m_
  bool ended_ = false;              // guarded by m_
};

}  // namespace jorv::testing
