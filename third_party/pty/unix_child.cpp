// The spawned child: its exit status, and stopping and waiting for it.

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "third_party/pty/pty.h"

namespace jorv::pty {
namespace detail {
// Tracks one child by pid and turns its raw wait status into an ExitStatus. kill, try_wait and
// wait share status_: whichever reaps the child stores the result, and later calls answer from it,
// since a pid can be reaped just once. ProcessSignaller holds no status and merely sends SIGHUP.
bool is_valid_utf8(std::string_view s);
}

namespace {
constexpr int kKillPolls = 5;
constexpr auto kKillPollInterval = std::chrono::milliseconds(50);

std::string lossy(std::string_view s) {
  if (detail::is_valid_utf8(s)) return std::string(s);
  std::string out;
  // Each byte from 0x80 up becomes its own U+FFFD, so a two-byte character turns into two marks.
  for (char c : s) out += (static_cast<unsigned char>(c) < 0x80) ? std::string(1, c) : std::string("\xEF\xBF\xBD");
  return out;
}
}  // namespace

ExitStatus ExitStatus::from_wait_status(int status) {
  // The low seven bits hold the signal, the next byte the exit code: 0x0300 gives code 3, while 9
  // gives code 1 with the text for SIGKILL.
  const int s = status & 0x7f;
  if (s == 0) return ExitStatus{static_cast<uint32_t>((status >> 8) & 0xff), std::nullopt};
  if (s != 0x7f) {
    const char* text = ::strsignal(s);
    return ExitStatus{1, text ? lossy(text) : "Signal " + std::to_string(s)};
  }
  return ExitStatus{status != 0 ? 1u : 0u, std::nullopt};
}

std::string UnixChild::debug_text() const { return "Child { pid: " + std::to_string(pid_) + " }"; }

Result<Ok> UnixChild::kill() {
  if (status_) return Ok{};
  if (::kill(pid_, SIGHUP) != 0) return Error{os_error_debug(errno)};
  // Five polls with four sleeps between them give the child about 200 ms to act on SIGHUP before
  // SIGKILL.
  for (int poll = 0; poll < kKillPolls; ++poll) {
    if (poll > 0) std::this_thread::sleep_for(kKillPollInterval);
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = ExitStatus::from_wait_status(status);
      return Ok{};
    }
  }
  // Returns without reaping, so status_ stays empty until try_wait or wait collects the child.
  if (::kill(pid_, SIGKILL) != 0) return Error{os_error_debug(errno)};
  return Ok{};
}

std::unique_ptr<ChildKiller> UnixChild::clone_killer() const {
  return std::make_unique<ProcessSignaller>(static_cast<uint32_t>(pid_));
}

Result<std::optional<ExitStatus>> UnixChild::try_wait() {
  if (status_) return std::optional<ExitStatus>(status_);
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r < 0) return Error{os_error_debug(errno)};
  // Zero means the child is still running, reported as an empty optional rather than an error.
  if (r == 0) return std::optional<ExitStatus>();
  status_ = ExitStatus::from_wait_status(status);
  return std::optional<ExitStatus>(status_);
}

Result<ExitStatus> UnixChild::wait() {
  if (status_) return *status_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Error{os_error_debug(errno)};
  status_ = ExitStatus::from_wait_status(status);
  return *status_;
}

std::string ProcessSignaller::debug_text() const {
  return pid_ ? "ProcessSignaller { pid: " + std::to_string(*pid_) + " }" : "ProcessSignaller { pid: None }";
}

Result<Ok> ProcessSignaller::kill() {
  if (!pid_) return Ok{};
  if (::kill(static_cast<pid_t>(*pid_), SIGHUP) != 0) return Error{os_error_debug(errno)};
  return Ok{};
}

std::unique_ptr<ChildKiller> ProcessSignaller::clone_killer() const { return std::make_unique<ProcessSignaller>(pid_); }

}  // namespace jorv::pty
