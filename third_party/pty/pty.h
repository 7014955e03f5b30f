#pragma once

// Interactive processes on a pseudo-terminal: open a master/slave pair at a window size, start a
// child on the slave as the leader of a new session whose controlling terminal is that slave, read
// and write the master, resize it, and stop or wait for the child. POSIX only, self-contained.
//
// Everything here is synchronous and may block (reading, killing, waiting): callers on an event
// loop run those on threads of their own. Objects are not synchronised, but each reader and the
// writer hold their own duplicate of the master, so one thread may read while another writes and
// resizes. Every descriptor this layer makes is close-on-exec. Nothing here ends the process;
// failures come back as `Error` values, and the three shell warnings go to the warning hook.

#include <sys/types.h>
#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace jorv::pty {

// A failure's text, outermost context first, causes joined by ": ".
struct Error {
  std::string text;
  int os_error = 0;  // the errno behind it, when there is one
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}
  explicit operator bool() const { return v_.index() == 0; }
  T& operator*() { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  T& value() { return std::get<0>(v_); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

struct Ok {};

// Where the three shell warnings go; none by default (they are dropped). Set it once, before the
// first spawn; it may be called from any thread.
using WarningHook = void (*)(std::string_view text);
void set_warning_hook(WarningHook hook);

// "Permission denied (os error 13, EACCES)": an OS error in its diagnostic form.
std::string os_error_debug(int err);
// "EACCES: Permission denied": an OS error in its display form.
std::string os_error_display(int err);

// Exactly the layout of the system's window-size record.
struct WindowSize {
  uint16_t rows = 24;
  uint16_t cols = 80;
  uint16_t xpixel = 0;
  uint16_t ypixel = 0;
  bool operator==(const WindowSize&) const = default;
};

// An owned descriptor, closed when destroyed.
class PtyFd {
 public:
  PtyFd() = default;
  explicit PtyFd(int fd) : fd_(fd) {}
  PtyFd(PtyFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  PtyFd& operator=(PtyFd&& o) noexcept;
  PtyFd(const PtyFd&) = delete;
  PtyFd& operator=(const PtyFd&) = delete;
  ~PtyFd();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// A close-on-exec duplicate of `fd`.
Result<PtyFd> dup_cloexec(int fd);

struct ExitStatus {
  uint32_t code = 0;
  std::optional<std::string> signal;  // the system's description of the signal that ended it
  bool success() const { return code == 0 && !signal; }
  bool operator==(const ExitStatus&) const = default;
  static ExitStatus from_wait_status(int status);
};

struct EnvEntry {
  bool from_base_env = false;
  std::string key;
  std::string value;
};
using EnvMap = std::map<std::string, EnvEntry>;

// The description of a child process; `args` is never empty (the program first).
class CommandBuilder {
 public:
  explicit CommandBuilder(std::vector<std::string> args);
  void arg(std::string a) { args_.push_back(std::move(a)); }
  void env(std::string key, std::string value);
  void env_clear() { env_.clear(); }
  void set_base_env(EnvMap env) { env_ = std::move(env); }
  void cwd(std::string dir) { cwd_ = std::move(dir); }
  void umask(mode_t mask) { umask_ = mask; }
  void set_controlling_tty(bool take) { take_controlling_tty_ = take; }

  const std::vector<std::string>& args() const { return args_; }
  const EnvMap& envs() const { return env_; }
  const std::string* get_env(std::string_view key) const;
  const std::optional<std::string>& get_cwd() const { return cwd_; }
  const std::optional<mode_t>& get_umask() const { return umask_; }
  bool controlling_tty() const { return take_controlling_tty_; }
  // The builder's SHELL when it is executable, else the password database's (see passwd_shell).
  std::string get_shell() const;

 private:
  std::vector<std::string> args_;
  EnvMap env_;
  std::optional<std::string> cwd_;
  std::optional<mode_t> umask_;
  bool take_controlling_tty_ = false;
};

// The process's environment now, ordered by name, with SHELL set to `passwd_shell()`.
EnvMap get_base_env();
// The login shell of the current uid when it is executable, else "/bin/sh" (with a warning).
std::string passwd_shell();

class ChildKiller {
 public:
  virtual ~ChildKiller() = default;
  virtual std::string debug_text() const = 0;
  virtual Result<Ok> kill() = 0;
  virtual std::unique_ptr<ChildKiller> clone_killer() const = 0;
};

class Child : public ChildKiller {
 public:
  // None while the child runs.
  virtual Result<std::optional<ExitStatus>> try_wait() = 0;
  virtual Result<ExitStatus> wait() = 0;
  virtual pid_t child_pid() const = 0;
};

// Sends SIGHUP to a pid, nothing more.
class ProcessSignaller : public ChildKiller {
 public:
  explicit ProcessSignaller(std::optional<uint32_t> pid) : pid_(pid) {}
  std::string debug_text() const override;
  Result<Ok> kill() override;
  std::unique_ptr<ChildKiller> clone_killer() const override;

 private:
  std::optional<uint32_t> pid_;
};

// The child started by `spawn_command`. Destroying it neither signals nor reaps the process.
class UnixChild final : public Child {
 public:
  explicit UnixChild(pid_t pid) : pid_(pid) {}
  std::string debug_text() const override;
  // SIGHUP, up to 5 polls 50 ms apart, then SIGKILL.
  Result<Ok> kill() override;
  std::unique_ptr<ChildKiller> clone_killer() const override;
  Result<std::optional<ExitStatus>> try_wait() override;
  Result<ExitStatus> wait() override;
  pid_t child_pid() const override { return pid_; }

 private:
  pid_t pid_;
  std::optional<ExitStatus> status_;
};

// Reads the master; a hang-up (EIO) is the end of the stream.
class PtyReader {
 public:
  explicit PtyReader(PtyFd fd) : fd_(std::move(fd)) {}
  // Bytes read, 0 at the end of the stream.
  Result<std::size_t> read(char* buf, std::size_t len);
  int raw_fd() const { return fd_.get(); }

 private:
  PtyFd fd_;
};

// Writes the master. Releasing it types a newline and the end-of-file character (unless VEOF is
// disabled), so a shell at its prompt sees the end of its input.
class UnixMasterWriter {
 public:
  explicit UnixMasterWriter(PtyFd fd) : fd_(std::move(fd)) {}
  UnixMasterWriter(UnixMasterWriter&&) = default;
  ~UnixMasterWriter();
  Result<std::size_t> write(const char* buf, std::size_t len);
  Result<Ok> write_all(const char* buf, std::size_t len);
  Result<Ok> flush() { return Ok{}; }
  int raw_fd() const { return fd_.get(); }

 private:
  PtyFd fd_;
};

class MasterPty {
 public:
  virtual ~MasterPty() = default;
  virtual Result<Ok> resize(WindowSize size) = 0;
  virtual Result<WindowSize> get_size() const = 0;
  virtual Result<std::unique_ptr<PtyReader>> try_clone_reader() const = 0;
  virtual Result<std::unique_ptr<UnixMasterWriter>> take_writer() = 0;
  virtual std::optional<pid_t> process_group_leader() const = 0;
  virtual int raw_fd() const = 0;
  virtual std::optional<termios> get_termios() const = 0;
};

class SlavePty {
 public:
  virtual ~SlavePty() = default;
  virtual Result<std::unique_ptr<Child>> spawn_command(CommandBuilder builder) = 0;
  // Bytes typed into the terminal that no program has read yet; none when the system cannot say.
  virtual std::optional<std::size_t> unread_input() const = 0;
};

struct OpenedPty {
  std::unique_ptr<SlavePty> slave;
  std::unique_ptr<MasterPty> master;
};

class PtySystem {
 public:
  virtual ~PtySystem() = default;
  virtual Result<OpenedPty> openpty(WindowSize size) = 0;
};

class UnixPtySystem final : public PtySystem {
 public:
  Result<OpenedPty> openpty(WindowSize size) override;
};

class UnixMasterPty final : public MasterPty {
 public:
  explicit UnixMasterPty(PtyFd fd) : fd_(std::move(fd)) {}
  Result<Ok> resize(WindowSize size) override;
  Result<WindowSize> get_size() const override;
  Result<std::unique_ptr<PtyReader>> try_clone_reader() const override;
  Result<std::unique_ptr<UnixMasterWriter>> take_writer() override;
  std::optional<pid_t> process_group_leader() const override;
  int raw_fd() const override { return fd_.get(); }
  std::optional<termios> get_termios() const override;

 private:
  PtyFd fd_;
  bool took_writer_ = false;
};

class UnixSlavePty final : public SlavePty {
 public:
  explicit UnixSlavePty(PtyFd fd) : fd_(std::move(fd)) {}
  Result<std::unique_ptr<Child>> spawn_command(CommandBuilder builder) override;
  std::optional<std::size_t> unread_input() const override;
  int raw_fd() const { return fd_.get(); }

 private:
  PtyFd fd_;
};

// The processes of the session `session` that have not ended (zombies left out), in no order. A
// child started here leads its session, so its pid names every process it and its jobs started,
// wherever they moved between process groups. Empty when the system cannot list processes.
std::vector<pid_t> session_processes(pid_t session);

namespace detail {
void warn(const std::string& text);
}

}  // namespace jorv::pty
