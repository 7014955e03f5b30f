// The desktop-helper socket's bounded line reader and writer, and the settings the environment can
// change.

#include "agent/desktop/macos_helper.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace jorv {
namespace {

using process::os_error_text;

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

// Waits until `fd` is ready for `events`; false when the deadline passed first.
HelperIo<bool> wait_ready(int fd, short events, Deadline deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      timeout_ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, timeout_ms);
    if (n > 0) return true;
    if (n == 0) continue;  // re-check the deadline
    if (errno == EINTR) continue;
    return unexpected(HelperIoError{false, Error(os_error_text(errno))});
  }
}

}  // namespace

DesktopHelperSettings DesktopHelperSettings::defaults() {
  DesktopHelperSettings s;
  if (const char* path = std::getenv(std::string(kDesktopHelperSocketEnv).c_str()); path && *path) {
    s.socket_path = path;
  }
  return s;
}

HelperIo<HelperLineReader::Read> HelperLineReader::read_line(Deadline deadline) {
  for (;;) {
    std::size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      if (nl > max_line_) return Read{Kind::TooLong, {}};
      Read r{Kind::Line, buffered_.substr(0, nl)};
      buffered_.erase(0, nl + 1);
      if (!r.line.empty() && r.line.back() == '\r') r.line.pop_back();
      return r;
    }
    if (buffered_.size() > max_line_) return Read{Kind::TooLong, {}};
    if (eof_) {
      if (buffered_.empty()) return Read{Kind::End, {}};
      Read r{Kind::Line, std::move(buffered_)};
      buffered_.clear();
      return r;
    }
    auto ready = wait_ready(fd_, POLLIN, deadline);
    if (!ready) return unexpected(ready.error());
    if (!*ready) return unexpected(HelperIoError{true, Error("timed out")});
    char chunk[kHelperReadBuffer];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return unexpected(HelperIoError{false, Error(os_error_text(errno))});
    }
    if (n == 0) {
      eof_ = true;
    } else {
      buffered_.append(chunk, static_cast<std::size_t>(n));
    }
  }
}

HelperIo<Unit> write_all(int fd, std::string_view bytes, Deadline deadline) {
  while (!bytes.empty()) {
    auto ready = wait_ready(fd, POLLOUT, deadline);
    if (!ready) return unexpected(ready.error());
    if (!*ready) return unexpected(HelperIoError{true, Error("timed out")});
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), kSendFlags);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return unexpected(HelperIoError{false, Error(os_error_text(errno))});
    }
    if (n == 0) return unexpected(HelperIoError{false, Error("failed to write whole buffer")});
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Unit{};
}

}  // namespace jorv
