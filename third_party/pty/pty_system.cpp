// Opening a pseudo-terminal pair and the master's reader, writer and window size.

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <util.h>
#else
#include <pty.h>
#endif

#include <atomic>
#include <cstdio>

#include "third_party/pty/pty.h"

namespace jorv::pty {
namespace {

// Opens the terminal pair and wraps each end in an owner of its descriptor. The master then hands
// out readers and a single writer, each on a duplicate, so closing one leaves the others usable.
// System failures are turned into Error text from errno straight after the failing call. The hook
// here is the only state shared across objects; it is atomic because warnings may come from any
// thread.
std::atomic<WarningHook> g_warning_hook{nullptr};

// Null means no symbolic name is known, which is the answer for all numbers outside glibc; both
// formatters below cope with it.
const char* errno_name(int err) {
#if defined(__GLIBC__)
  if (const char* name = strerrorname_np(err)) return name;
#endif
  (void)err;
  return nullptr;
}

Error os_error(const char* what, int err) { return Error{std::string(what) + ": " + os_error_debug(err)}; }

Result<Ok> set_cloexec(int fd) {
  // The present flags are read first so that adding close-on-exec keeps the others.
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags == -1) return os_error("fcntl to read flags failed", errno);
  if (::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == -1) return os_error("fcntl to set CLOEXEC failed", errno);
  return Ok{};
}

}  // namespace

void set_warning_hook(WarningHook hook) { g_warning_hook.store(hook); }

void detail::warn(const std::string& text) {
  // Loads the pointer once, so the one tested is the one called even if another thread replaces it
  // in between.
  if (auto hook = g_warning_hook.load()) hook(text);
}

std::string os_error_debug(int err) {
  std::string out = ::strerror(err);
  out += " (os error " + std::to_string(err);
  // Without a name the text is just `Permission denied (os error 13)`.
  if (const char* name = errno_name(err)) out += std::string(", ") + name;
  return out + ")";
}

std::string os_error_display(int err) {
  const char* name = errno_name(err);
  // Without a name, error 13 starts with `errno 13: `.
  return std::string(name ? name : "errno " + std::to_string(err)) + ": " + ::strerror(err);
}

PtyFd& PtyFd::operator=(PtyFd&& o) noexcept {
  // Moving onto itself would otherwise close the descriptor and then keep its stale number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

PtyFd::~PtyFd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<PtyFd> dup_cloexec(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  // EINVAL is taken to mean that the system lacks the one-step duplicate, so the flag is set in a
  // second call.
  if (copy == -1 && errno == EINVAL) {
    copy = ::dup(fd);
    if (copy == -1) return Error{os_error_debug(errno)};
    // Owned before the flag is set, so a failure there closes the copy.
    PtyFd owned(copy);
    if (auto ok = set_cloexec(copy); !ok) return ok.error();
    return owned;
  }
  if (copy == -1) return Error{os_error_debug(errno)};
  return PtyFd(copy);
}

Result<OpenedPty> UnixPtySystem::openpty(WindowSize size) {
  int master = -1;
  int slave = -1;
  winsize ws{size.rows, size.cols, size.xpixel, size.ypixel};
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return os_error("failed to openpty", errno);
  // Both ends get owners before anything else can fail, so the early returns below close them.
  PtyFd master_fd(master);
  PtyFd slave_fd(slave);
  if (auto ok = set_cloexec(master); !ok) return ok.error();
  if (auto ok = set_cloexec(slave); !ok) return ok.error();
  return OpenedPty{std::make_unique<UnixSlavePty>(std::move(slave_fd)),
                   std::make_unique<UnixMasterPty>(std::move(master_fd))};
}

Result<Ok> UnixMasterPty::resize(WindowSize size) {
  winsize ws{size.rows, size.cols, size.xpixel, size.ypixel};
  if (::ioctl(fd_.get(), TIOCSWINSZ, &ws) != 0) return os_error("failed to ioctl(TIOCSWINSZ)", errno);
  return Ok{};
}

Result<WindowSize> UnixMasterPty::get_size() const {
  winsize ws{};
  if (::ioctl(fd_.get(), TIOCGWINSZ, &ws) != 0) return os_error("failed to ioctl(TIOCGWINSZ)", errno);
  return WindowSize{ws.ws_row, ws.ws_col, ws.ws_xpixel, ws.ws_ypixel};
}

Result<std::unique_ptr<PtyReader>> UnixMasterPty::try_clone_reader() const {
  auto fd = dup_cloexec(fd_.get());
  if (!fd) return fd.error();
  return std::make_unique<PtyReader>(std::move(*fd));
}

Result<std::unique_ptr<UnixMasterWriter>> UnixMasterPty::take_writer() {
  if (took_writer_) return Error{"cannot take writer more than once"};
  // Set before duplicating, so a failed duplicate also counts as the one take.
  took_writer_ = true;
  auto fd = dup_cloexec(fd_.get());
  if (!fd) return fd.error();
  return std::make_unique<UnixMasterWriter>(std::move(*fd));
}

std::optional<pid_t> UnixMasterPty::process_group_leader() const {
  const pid_t group = ::tcgetpgrp(fd_.get());
  // Both an error (-1) and a zero group come back as none.
  if (group > 0) return group;
  return std::nullopt;
}

std::optional<termios> UnixMasterPty::get_termios() const {
  termios t{};
  if (::tcgetattr(fd_.get(), &t) != 0) return std::nullopt;
  return t;
}

std::optional<std::size_t> UnixSlavePty::unread_input() const {
  int queued = 0;
  // A negative count is refused because the cast below would make it a huge size.
  if (::ioctl(fd_.get(), FIONREAD, &queued) != 0 || queued < 0) return std::nullopt;
  return static_cast<std::size_t>(queued);
}

Result<std::size_t> PtyReader::read(char* buf, std::size_t len) {
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buf, len);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // The terminal hangs up once the last holder of the slave has closed it.
    if (errno == EIO) return std::size_t{0};
    // errno is saved first, since building the text may change it.
    const int err = errno;
    return Error{os_error_debug(err), err};
  }
}

// Makes one attempt: the count may be less than `len`, and an interrupted call is returned as an
// error with os_error set, unlike in write_all.
Result<std::size_t> UnixMasterWriter::write(const char* buf, std::size_t len) {
  const ssize_t n = ::write(fd_.get(), buf, len);
  if (n < 0) {
    const int err = errno;
    return Error{os_error_debug(err), err};
  }
  return static_cast<std::size_t>(n);
}

// Repeats until all bytes are taken, moving past what each call accepted. On an error some bytes
// may already have gone out, and their number isn't reported.
Result<Ok> UnixMasterWriter::write_all(const char* buf, std::size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd_.get(), buf, len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{os_error_debug(errno)};
    // Without this a write that takes nothing would loop for ever.
    if (n == 0) return Error{"failed to write whole buffer"};
    buf += n;
    len -= static_cast<std::size_t>(n);
  }
  return Ok{};
}

UnixMasterWriter::~UnixMasterWriter() {
  // A moved-from writer holds -1 and has nothing to end.
  if (fd_.get() < 0) return;
  termios t{};
  if (::tcgetattr(fd_.get(), &t) == 0 && t.c_cc[VEOF] != 0) {
    // The newline goes first because the terminal treats the end-of-file character as the end of
    // input only at the start of a line; after other text it merely passes that text on.
    const char bytes[2] = {'\n', static_cast<char>(t.c_cc[VEOF])};
    std::size_t done = 0;
    while (done < sizeof bytes) {
      const ssize_t n = ::write(fd_.get(), bytes + done, sizeof bytes - done);
      if (n < 0 && errno == EINTR) continue;
      // A destructor can't return an error, so a failed write just ends the attempt. The
      // descriptor is closed afterwards, when fd_ is destroyed.
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
}

}  // namespace jorv::pty
