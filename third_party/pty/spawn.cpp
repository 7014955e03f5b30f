// Starting a child on the slave: everything is resolved before the fork, and the child makes only
// async-signal-safe calls between fork and exec (the agent is multi-threaded).

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

#include "third_party/pty/pty.h"

namespace jorv::pty {
namespace detail {
// Starts a program with the pty slave as its standard input, output and error. spawn_command
// settles the working directory and program path, then lays out arguments, environment and
// descriptors that the forked child only has to read. A pipe links the two processes after the
// fork: a failing child writes its errno there, while a successful exec closes it, so the parent's
// blocking read learns the outcome before a UnixChild is handed back.
bool is_valid_utf8(std::string_view s);
}

namespace {

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> home_dir(const CommandBuilder& builder) {
  if (const std::string* home = builder.get_env("HOME"); home && detail::is_valid_utf8(*home)) return *home;
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr || !entry.pw_dir)
    return std::string("/");
  // The passwd strings point into buf, so the directory is copied out before buf goes away.
  std::string dir = entry.pw_dir;
  if (!detail::is_valid_utf8(dir)) return Error{"failed to resolve home dir"};
  return dir;
}

Result<std::string> resolve_program(const CommandBuilder& builder, const std::string& cwd) {
  const std::string& name = builder.args().front();
  if (!name.empty() && name.front() == '/') {
    if (::access(name.c_str(), X_OK) != 0)
      return Error{"Unable to spawn " + name + " because it doesn't exist on the filesystem or is not executable (" +
                   os_error_display(errno) + ")"};
    return name;
  }
  if (name.find('/') != std::string::npos) {
    const std::string joined = (std::filesystem::path(cwd) / name).string();
    // Existence is enough here: a file that can't be executed fails later in execve, and that
    // errno comes back through the pipe. A missing file falls through to the PATH search.
    if (exists(joined)) return joined;
  }
  if (const std::string* path = builder.get_env("PATH")) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = path->find(':', start);
      const std::string entry = path->substr(start, end == std::string::npos ? std::string::npos : end - start);
      std::error_code ec;
      // An empty entry means this process's current directory: "/bin::/opt" tries /bin, then that
      // directory, then /opt. If it can't be determined, ec is set and the entry is skipped.
      const std::filesystem::path dir = entry.empty() ? std::filesystem::current_path(ec) : std::filesystem::path(entry);
      const std::string candidate = (dir / name).string();
      if (!ec && ::access(candidate.c_str(), X_OK) == 0) return candidate;
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return Error{"Unable to spawn " + name + " because it doesn't exist on the filesystem and was not found in PATH"};
}

// In the child: closes every descriptor from `from` on except `keep`.
void close_from(int from, int keep) {
#if defined(__linux__)
  // Two ranges leave a gap at keep: from 3 with keep 7 closes 3 to 6, then 8 upwards. With keep
  // equal to from, the first range would be empty and is skipped.
  if (keep > from) ::close_range(static_cast<unsigned>(from), static_cast<unsigned>(keep - 1), 0);
  ::close_range(static_cast<unsigned>(keep + 1), ~0U, 0);
#else
  const long max = ::sysconf(_SC_OPEN_MAX);
  for (int fd = from; fd < (max > 0 ? max : 1024); ++fd)
    if (fd != keep) ::close(fd);
#endif
}

[[noreturn]] void child_fail(int report_fd) {
  // Saved first, since the write may change errno.
  const int err = errno;
  ssize_t ignored = ::write(report_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

Result<std::unique_ptr<Child>> UnixSlavePty::spawn_command(CommandBuilder builder) {
  auto home = home_dir(builder);
  if (!home) return home.error();
  std::string cwd = *home;
  // A requested directory that doesn't exist is no error; the child then starts in the home
  // directory.
  if (const auto& wanted = builder.get_cwd(); wanted && is_directory(*wanted)) cwd = *wanted;
  const std::string shell = builder.get_shell();
  auto program = resolve_program(builder, cwd);
  if (!program) return program.error();

  // Everything the child needs, built before the fork: it must not allocate.
  std::vector<std::string> env_strings;
  EnvMap env = builder.envs();
  if (!env.contains("SHELL")) env_strings.push_back("SHELL=" + shell);
  for (const auto& [key, entry] : env) env_strings.push_back(entry.key + "=" + entry.value);
  std::vector<char*> envp;
  // These pointers reach into env_strings, which must not grow or change from here on.
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = builder.args();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::optional<mode_t> mask = builder.get_umask();
  const bool take_tty = builder.controlling_tty();

  std::vector<PtyFd> stdio;
  for (int i = 0; i < 3; ++i) {
    auto fd = dup_cloexec(fd_.get());
    if (!fd) return fd.error();
    stdio.push_back(std::move(*fd));
  }
  int report[2];
  if (::pipe(report) != 0) return Error{os_error_debug(errno)};
  PtyFd report_read(report[0]), report_write(report[1]);
  // Close-on-exec makes a successful execve close the child's write end, which the parent reads as
  // end of file.
  for (int fd : report) ::fcntl(fd, F_SETFD, FD_CLOEXEC);

  const pid_t pid = ::fork();
  if (pid < 0) return Error{os_error_debug(errno)};
  if (pid == 0) {
    const int rfd = report_write.get();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // Ignored signals and the blocked mask would both survive the exec, so each is reset. The
    // calls for SIGKILL and SIGSTOP fail harmlessly.
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Must precede TIOCSCTTY: only a session leader can acquire a controlling terminal.
    if (::setsid() < 0) child_fail(rfd);
    for (int i = 0; i < 3; ++i)
      if (::dup2(stdio[static_cast<std::size_t>(i)].get(), i) < 0) child_fail(rfd);
    if (take_tty && ::ioctl(0, TIOCSCTTY, 0) != 0) child_fail(rfd);
    if (::chdir(cwd.c_str()) != 0) child_fail(rfd);
    close_from(3, rfd);
    if (mask) ::umask(*mask);
    ::execve(program->c_str(), argv.data(), envp.data());
    child_fail(rfd);
  }
  // The parent's own write end has to go before the read, or end of file would never arrive and a
  // successful spawn would hang.
  report_write = PtyFd();
  stdio.clear();
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  // A whole int means the child failed and is exiting with 127; it is reaped here because no
  // UnixChild will exist to do so.
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Error{os_error_debug(child_errno)};
  }
  return std::unique_ptr<Child>(std::make_unique<UnixChild>(pid));
}

}  // namespace jorv::pty
