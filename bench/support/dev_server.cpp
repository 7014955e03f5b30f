// Starting the development server for a benchmark, reading its output and ending it.

#include "bench/support/dev_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace jorv::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The link names the running benchmark, and two `parent_path` steps drop its file name and its
// folder: /build/bench/some_bench gives /build/tools/dev-server. An empty path tells `start` that
// the link could not be read.
fs::path dev_server_binary() {
  char self[4096];
  const auto n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  // `readlink` writes no terminator, so the call above leaves one byte of the buffer free for it.
  self[n] = 0;
  return fs::path(self).parent_path().parent_path() / "tools" / "dev-server";
}

constexpr std::string_view kListening = "listening on ";

}  // namespace

bool DevServer::start(DevServerOptions options) {
  const fs::path binary = dev_server_binary();
  if (binary.empty() || ::access(binary.c_str(), X_OK) != 0) return false;
  std::string folder = (fs::temp_directory_path() / "jorv-bench-XXXXXX").string();
  // `mkdtemp` replaces the X's in place, so `folder` holds the real name only after this call.
  if (::mkdtemp(folder.data()) == nullptr) return false;
  folder_ = folder;
  const std::string cert = folder_ + "/cert.pem";

  std::vector<std::string> args{binary.string(), "--tls", "--cert-out", cert};
  if (options.welcome_every_agent) args.emplace_back("--trust-any-agent");
  if (options.commands_from_stdin) args.emplace_back("--commands-from-stdin");
  // These pointers lead into the strings of `args`, which must not change from here until the
  // `execv`.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in[2], out[2];
  // Close-on-exec keeps the pipe ends out of the server, except the two that `dup2` copies to 0
  // and 1, since a copy does not inherit the flag.
  if (::pipe2(in, O_CLOEXEC) != 0) return false;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return false;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  input_ = in[1];
  if (pid_ < 0) {
    ::close(out[0]);
    return false;
  }
  // Both flags are set before the reader thread exists, because it reads `keep_lines_` and nothing
  // changes them later.
  keep_lines_ = options.keep_lines;
  read_by_waiter_ = options.keep_lines && options.read_by_waiter;
  output_ = out[0];
  if (read_by_waiter_) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (port_ == 0 && !output_ended_ && std::chrono::steady_clock::now() < deadline) read_output_ready(100ms);
    return port_ != 0;
  }
  reader_ = std::thread([this] {
    while (read_output_once()) {
    }
  });
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, 60s, [this] { return port_ != 0 || output_ended_; });
  return port_ != 0;
}

// The blocking read happens before the lock is taken, so a silent server never holds up `count` or
// `line`.
bool DevServer::read_output_once() {
  char buf[65536];
  const ssize_t n = ::read(output_, buf, sizeof buf);
  std::lock_guard lock(mutex_);
  if (n <= 0) {
    output_ended_ = true;
    changed_.notify_all();
    return false;
  }
  partial_.append(buf, static_cast<std::size_t>(n));
  std::size_t begin = 0;
  // One read may hold several lines or end inside one: after "ab\ncd", "ab" is handled and "cd"
  // stays in `partial_` for the next read to complete.
  for (std::size_t end; (end = partial_.find('\n', begin)) != std::string::npos; begin = end + 1) {
    const std::string_view text(partial_.data() + begin, end - begin);
    // The first line: "dev-server listening on https://127.0.0.1:<port>".
    if (port_ == 0 && text.find(kListening) != std::string_view::npos) {
      // The last colon is the one before the port, as "https:" has one too.
      port_ = std::stoi(std::string(text.substr(text.rfind(':') + 1)));
    }
    if (keep_lines_) lines_.emplace_back(text);
  }
  partial_.erase(0, begin);
  changed_.notify_all();
  return true;
}

void DevServer::read_output_ready(std::chrono::milliseconds limit) {
  // Only the first poll may wait; later rounds use 0 ms and take what is already there.
  for (int wait_ms = static_cast<int>(limit.count()); !output_ended_; wait_ms = 0) {
    pollfd ready{output_, POLLIN, 0};
    if (::poll(&ready, 1, wait_ms) <= 0 || !read_output_once()) return;
  }
}

std::string DevServer::https_url() const { return "https://localhost:" + std::to_string(port_); }

std::string DevServer::ws_url() const { return "wss://localhost:" + std::to_string(port_) + "/api/agents/connect"; }

std::string DevServer::pem() const {
  std::ifstream in(folder_ + "/cert.pem");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void DevServer::type(std::string_view line) {
  std::string text(line);
  text += '\n';
  // A pipe may accept only part of the text, so the rest is offered again.
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(input_, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::size_t DevServer::count() {
  if (read_by_waiter_) read_output_ready(0ms);
  std::lock_guard lock(mutex_);
  return lines_.size();
}

long DevServer::wait_for(std::string_view needle, std::size_t from) {
  long found = -1;
  // Each line is looked at once: a download prints a line a chunk, and scanning them all again at
  // every line would take a core from what is measured.
  std::size_t next = from;
  // `next` outlives each call, so a wake-up resumes after the last line checked. With `from` 5 and
  // 8 lines, the next call starts at 8.
  const auto seen = [&] {
    for (; next < lines_.size(); ++next) {
      if (lines_[next].find(needle) != std::string::npos) {
        found = static_cast<long>(next);
        return true;
      }
    }
    // Tested after the scan, so a match in the last lines is still found when the output has
    // ended.
    return output_ended_;
  };
  // No lock is needed here, as no reader thread exists in this mode.
  if (read_by_waiter_) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!seen() && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{output_, POLLIN, 0};
      if (::poll(&ready, 1, 100) > 0) (void)read_output_once();
    }
    return found;
  }
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, 60s, seen);
  return found;
}

std::string DevServer::line(long index) {
  std::lock_guard lock(mutex_);
  // An index of -1 from a failed `wait_for` becomes a huge value, and `at` throws.
  return lines_.at(static_cast<std::size_t>(index));
}

DevServer::~DevServer() {
  // The child goes first: its exit closes the write end of the output, which ends the reader's
  // blocking read and lets the join return. `output_` is closed only after that, so the reader
  // never uses a closed descriptor.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (input_ >= 0) ::close(input_);
  if (reader_.joinable()) reader_.join();
  if (output_ >= 0) ::close(output_);
  if (!folder_.empty()) {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
}

}  // namespace jorv::bench
