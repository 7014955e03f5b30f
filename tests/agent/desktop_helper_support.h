#pragma once

// Test fixtures of the desktop-helper tests: the fake macOS tools of fake_bin_helper/ first on
// PATH with their state in a scratch folder, a capture of log lines, and small in-test servers
// that play a misbehaving helper on a Unix socket.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/log.h"

namespace jorv::testing::deskhelper {

inline std::string fake_tools_dir() { return std::string(JORV_SOURCE_DIR) + "/tests/agent/fake_bin_helper"; }

class ScratchDir {
 public:
  ScratchDir() {
    // Short, so socket paths inside stay well within the system's limit.
    char pattern[] = "/tmp/jorv-dh-XXXXXX";
    path_ = ::mkdtemp(pattern);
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

// The fake tools first on a PATH that otherwise has only the basic system folders, so the host's
// own `stat`, `id` and `pkill` are never reached.
class FakeMacTools {
 public:
  enum class Pkill { Fake, Real };
  explicit FakeMacTools(Pkill pkill = Pkill::Fake)
      : path_("PATH", tools_path(pkill)), state_env_("JORV_FAKE_STATE", state_.path()) {}

  const std::string& state_dir() const { return state_.path(); }
  void set(const std::string& name, const std::string& content) { write_file(state_.file(name), content); }
  // `stat` prints the name and `id -u NAME` the uid, both with the line feed the real tools add.
  void console_user(const std::string& name, std::optional<std::string> uid_text) {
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
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { log::set_test_sink({}); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::size_t count(std::string_view needle) const {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l.find(needle) != std::string::npos;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Listens on `path` (as the test's own user) and hands every accepted connection to `serve` on
// one background thread, until destroyed.
class FakeHelperSocket {
 public:
  using Serve = std::function<void(int fd)>;
  FakeHelperSocket(const std::string& path, Serve serve) : serve_(std::move(serve)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ::unlink(path.c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0) {
      ::close(listener_);
      listener_ = -1;
      return;
    }
    thread_ = std::thread([this] {
      for (;;) {
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        serve_(fd);
        ::close(fd);
      }
    });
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
