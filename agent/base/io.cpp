// Whole-buffer reads and writes on descriptors, with an optional deadline.

#include "agent/base/io.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "agent/base/secret.h"

namespace jorv {
namespace {

// Leaves errno as the failed call set it, for a caller that words the error its own way.
IoError os_failure(int err) {
  // Building the text may itself change errno, so errno is put back last.
  IoError failure{false, Error(os_error_text(err))};
  errno = err;
  return failure;
}

enum class Target { Any, Socket };

// One write; to a socket through send, so a peer that has gone is EPIPE and not SIGPIPE.
ssize_t write_once(int fd, std::string_view bytes, Target target) {
  if (target == Target::Socket) return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  return ::write(fd, bytes.data(), bytes.size());
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  // The source gives up its descriptor before the old one here is closed, so the descriptor never
  // has two owners.
  if (this != &o) reset(o.release());
  return *this;
}

Fd::~Fd() { reset(); }

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

IoResult<Unit> wait_ready(int fd, short events, Deadline deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      // Rounded up: with 0.4 ms left, rounding down would give poll a timeout of 0 and spin until
      // the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return unexpected(IoError{true, Error("timed out")});
      // The cap, about 12 days, keeps the count within an int; a longer wait just goes round the
      // loop again.
      timeout_ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, timeout_ms);
    // An error or hang-up also counts as ready, so the caller learns of it from its own next read
    // or write.
    if (n > 0) return Unit{};
    if (n == 0 || errno == EINTR) continue;  // re-check the deadline
    return unexpected(os_failure(errno));
  }
}

namespace {

IoResult<Unit> put_all(int fd, std::string_view bytes, Deadline deadline, Target target) {
  // Empty input succeeds without touching the descriptor, even when the deadline has passed.
  while (!bytes.empty()) {
    if (deadline) {
      // Checked before each write, so a peer that takes a few bytes at a time cannot stretch the
      // deadline.
      if (auto ready = wait_ready(fd, POLLOUT, deadline); !ready) return ready;
    }
    const ssize_t n = write_once(fd, bytes, target);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return unexpected(os_failure(errno));
      // Not ready: with a deadline the wait comes first in the loop.
      if (!deadline) {
        // The deadline is empty here, so this waits without limit; retrying at once would spin.
        if (auto ready = wait_ready(fd, POLLOUT, deadline); !ready) return ready;
      }
      continue;
    }
    if (n == 0) return unexpected(IoError{false, Error("failed to write whole buffer")});
    // If 4 of 10 bytes were taken, the next round offers the last 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Unit{};
}

}  // namespace

IoResult<Unit> write_all(int fd, std::string_view bytes, Deadline deadline) {
  return put_all(fd, bytes, deadline, Target::Any);
}

IoResult<Unit> send_all(int fd, std::string_view bytes, Deadline deadline) {
  return put_all(fd, bytes, deadline, Target::Socket);
}

Result<Unit> write_all(int fd, std::string_view bytes) {
  auto written = write_all(fd, bytes, std::nullopt);
  if (!written) return fail(std::move(written.error().error));
  return Unit{};
}

Result<std::string> read_all(int fd) {
  std::string text;
  std::array<char, 4096> chunk{};
  // Clears the stack buffer on every way out, including the error return.
  struct WipeChunk {
    std::array<char, 4096>& bytes;
    ~WipeChunk() { secure_wipe(bytes.data(), bytes.size()); }
  } wipe_chunk{chunk};
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      secure_wipe(text.data(), text.size());
      return fail(Error(os_error_text(err)));
    }
    if (n == 0) break;
    // Grown by hand, because append would free the outgrown block without wiping it. With full
    // chunks, the first reserves 8192 bytes, the second fits, and the third needs 12288 and
    // reserves 24576.
    if (text.size() + static_cast<std::size_t>(n) > text.capacity()) {
      std::string bigger;
      bigger.reserve((text.size() + static_cast<std::size_t>(n)) * 2);
      // A copy, not a move, so the old storage is still at hand to be wiped before the swap.
      bigger = text;
      secure_wipe(text.data(), text.size());
      text.swap(bigger);
    }
    text.append(chunk.data(), static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace jorv
