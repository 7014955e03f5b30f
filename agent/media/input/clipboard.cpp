// pbcopy and pbpaste, each bounded in time.

#include "agent/media/input/clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "agent/media/media_timings.h"
#include "agent/process/child.h"
#include "shared/wire/utf8.h"

namespace jorv::media {
namespace {

using Clock = std::chrono::steady_clock;

struct Deadline {
  Clock::time_point at;
  std::chrono::milliseconds limit;
  int poll_ms() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000));
  }
  bool passed() const { return Clock::now() >= at; }
  std::string overrun() const { return fmt::format("did not finish within {} ms; killed", limit.count()); }
};

Deadline deadline_from_now() {
  const auto limit = media_timings().clipboard_tool_limit;
  return {Clock::now() + limit, limit};
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

void kill_and_reap(process::Child& child) {
  (void)child.kill_group(SIGKILL);
  (void)child.wait();
}

// Writes everything; false with `error` set on a failure or when time runs out.
bool write_all(int fd, std::string_view data, const Deadline& deadline, std::string& error, bool& timed_out) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      error = "failed to write whole buffer";
      return false;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      error = process::os_error_text(errno);
      return false;
    }
    if (deadline.passed()) {
      timed_out = true;
      error = deadline.overrun();
      return false;
    }
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, deadline.poll_ms());
  }
  return true;
}

// Reads to the end of the stream; false when time runs out or reading fails.
bool read_all(int fd, std::string& out, const Deadline& deadline, std::string& error, bool& timed_out) {
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      error = process::os_error_text(errno);
      return false;
    }
    if (deadline.passed()) {
      timed_out = true;
      error = deadline.overrun();
      return false;
    }
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, deadline.poll_ms());
  }
}

// The exit status, or none when the deadline passed first (the child is then killed and reaped).
Result<std::optional<ExitStatus>> wait_until(process::Child& child, const Deadline& deadline) {
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto status = child.try_wait();
    if (!status) return fail(std::move(status.error()));
    if (*status) return *status;
    if (deadline.passed()) {
      kill_and_reap(child);
      return std::optional<ExitStatus>{};
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace

Result<Unit> clipboard_set(std::string_view text) {
  process::SpawnOptions options;
  options.stdin_mode = process::Stdio::Pipe;
  options.new_process_group = true;
  auto child = process::spawn("pbcopy", {}, options);
  if (!child) return fail("spawning pbcopy: {}", child.error().full());
  const Deadline deadline = deadline_from_now();
  {
    process::Fd in = std::move(child->stdin_pipe());
    set_nonblocking(in.get());
    std::string error;
    bool timed_out = false;
    if (!write_all(in.get(), text, deadline, error, timed_out)) {
      in.reset();
      // A tool that stopped reading is not waited for; it is ended like one that overran.
      kill_and_reap(*child);
      return fail("writing to pbcopy: {}", error);
    }
  }
  auto status = wait_until(*child, deadline);
  if (!status) return fail("waiting on pbcopy: {}", status.error().full());
  if (!*status) return fail("waiting on pbcopy: {}", deadline.overrun());
  if (!(*status)->success()) return fail("pbcopy exited with {}", (*status)->describe());
  return Unit{};
}

Result<std::optional<std::string>> clipboard_get() {
  process::SpawnOptions options;
  options.stdin_mode = process::Stdio::Null;
  options.stdout_mode = process::Stdio::Pipe;
  options.stderr_mode = process::Stdio::Null;
  options.new_process_group = true;
  auto child = process::spawn("pbpaste", {}, options);
  if (!child) return fail("running pbpaste: {}", child.error().full());
  const Deadline deadline = deadline_from_now();
  std::string output;
  {
    process::Fd out = std::move(child->stdout_pipe());
    set_nonblocking(out.get());
    std::string error;
    bool timed_out = false;
    if (!read_all(out.get(), output, deadline, error, timed_out)) {
      out.reset();
      kill_and_reap(*child);
      return fail("running pbpaste: {}", error);
    }
  }
  auto status = wait_until(*child, deadline);
  if (!status) return fail("running pbpaste: {}", status.error().full());
  if (!*status) return fail("running pbpaste: {}", deadline.overrun());
  if (!(*status)->success()) return std::optional<std::string>{};
  return std::optional<std::string>{wire::utf8_lossy(output)};
}

}  // namespace jorv::media
