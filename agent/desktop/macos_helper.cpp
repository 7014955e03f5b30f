// The desktop-helper socket's bounded line reader and writer, and the settings the environment can
// change.

#include "agent/desktop/macos_helper.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace jorv {

// Supplies the settings of the helper socket and cuts its byte stream into bounded lines. defaults
// takes the socket path from the environment only when it is set and not empty. read_line serves
// what buffered_ already holds before it waits for more, so bytes that arrive after a newline are
// kept for the next call on the same reader.
DesktopHelperSettings DesktopHelperSettings::defaults() {
  DesktopHelperSettings s;
  if (const char* path = std::getenv(std::string(kDesktopHelperSocketEnv).c_str()); path && *path) {
    s.socket_path = path;
  }
  return s;
}

IoResult<HelperLineReader::Read> HelperLineReader::read_line(Deadline deadline) {
  for (;;) {
    std::size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      // The "\r" still counts: with a limit of 4, "abcd\r\n" is refused. The buffer is left as it
      // is, so later calls return TooLong again.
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
    if (auto ready = wait_ready(fd_, POLLIN, deadline); !ready) return unexpected(std::move(ready.error()));
    char chunk[kHelperReadBuffer];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return unexpected(IoError{false, Error(os_error_text(errno))});
    }
    if (n == 0) {
      eof_ = true;
    } else {
      buffered_.append(chunk, static_cast<std::size_t>(n));
    }
  }
}

}  // namespace jorv
