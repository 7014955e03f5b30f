#pragma once

// Descriptors and the blocking reads and writes every folder does on them: the one owning
// descriptor, writing and reading a whole buffer (retrying interrupted and partial calls, waiting
// when a non-blocking descriptor is not ready, optionally until a deadline) and the one text of an
// OS error. Blocking: call from the pool or a thread of its own, never the I/O thread.

#include <poll.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shared/error.h"

namespace jorv {

// Owns a descriptor; closes it on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// "No such file or directory (os error 2)".
std::string os_error_text(int err);

// None: no limit.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// A failure of I/O under a deadline: the deadline passed ("timed out"), or a system error.
struct IoError {
  bool timed_out = false;
  Error error;
};
template <class T>
using IoResult = Expected<T, IoError>;

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT) or the deadline passes.
IoResult<Unit> wait_ready(int fd, short events, Deadline deadline);

// Writes all of `bytes`. A write that takes nothing fails with "failed to write whole buffer"; a
// system error fails with its os_error_text and leaves errno set. With a deadline, each write waits
// for the descriptor to be ready first, and the wait that passes the deadline fails with timed_out.
// A pipe whose reader has gone raises SIGPIPE, which the agent ignores.
IoResult<Unit> write_all(int fd, std::string_view bytes, Deadline deadline);
Result<Unit> write_all(int fd, std::string_view bytes);

// As write_all, to a socket: a peer that has gone is an error (EPIPE), never SIGPIPE, whatever the
// process does with the signal.
IoResult<Unit> send_all(int fd, std::string_view bytes, Deadline deadline);

// Reads `fd` to its end. What is read may be a secret (a token in a file): storage the text
// outgrows is wiped, and so is the text when reading fails.
Result<std::string> read_all(int fd);

}  // namespace jorv
