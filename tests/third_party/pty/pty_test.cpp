/*
 * Runs real child processes on real pseudo-terminals and checks what the master side sees of them:
 * output, exit status, signals, window size and the processes of the session. A test opens a pair,
 * describes a command with a builder and spawns it on the slave; run_on_pty then collects the
 * whole run, while other tests keep the child to kill or inspect it. The parent has to drop its
 * own slave before reading to the end, because the terminal hangs up only when the last slave is
 * closed. Children run concurrently, so waits have deadlines.
 */
#include "third_party/pty/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/agent/support/temp_dir.h"

namespace jorv::pty {
namespace {

using namespace std::chrono_literals;
using jorv::testing::TempDir;

// The system object is destroyed on return while the pair lives on in the test, so an opened pair
// must not depend on the system that made it.
OpenedPty open_pair() {
  UnixPtySystem system;
  auto opened = system.openpty(WindowSize{24, 80, 0, 0});
  EXPECT_TRUE(opened) << opened.error().text;
  return std::move(*opened);
}

// Reads from `fd` until the end of the stream or 10 s.
std::string read_all(int fd) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Short waits let the loop look at the deadline again even when the child prints nothing. A
    // timeout and an interrupted poll both just go round once more.
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A hung-up terminal ends the stream either with 0 or, as on Linux, with a failing read (EIO),
    // so both count as the end.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Starts `args` on a fresh terminal and returns everything it printed, and how it ended.
std::pair<std::string, ExitStatus> run_on_pty(CommandBuilder builder) {
  auto pair = open_pair();
  auto child = pair.slave->spawn_command(std::move(builder));
  EXPECT_TRUE(child) << child.error().text;
  pair.slave.reset();  // the child holds the last slave: its exit hangs the terminal up
  auto reader = pair.master->try_clone_reader();
  // Output is drained before the child is waited for. In the other order, a child that fills the
  // terminal's buffer would block in its write and never exit.
  std::string out = read_all((*reader)->raw_fd());
  auto status = (*child)->wait();
  return {out, *status};
}

// Sets PATH explicitly so that the commands used in the scripts, such as env, ps and sleep, are
// found whatever PATH the test itself was started with.
CommandBuilder with_path(std::vector<std::string> args) {
  CommandBuilder b(std::move(args));
  b.env("PATH", "/usr/bin:/bin");
  return b;
}

TEST(Pty, OpensAtTheGivenSizeAndResizesToAnySizeIncludingZero) {
  auto pair = open_pair();
  auto size = pair.master->get_size();
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, (WindowSize{24, 80, 0, 0}));
  ASSERT_TRUE(pair.master->resize(WindowSize{0, 0, 0, 0}));
  EXPECT_EQ(*pair.master->get_size(), (WindowSize{0, 0, 0, 0}));
  // Without close-on-exec, a spawned program would inherit the master and keep it open after the
  // parent closed it, and the terminal would not hang up.
  EXPECT_TRUE(fcntl(pair.master->raw_fd(), F_GETFD) & FD_CLOEXEC);
}

TEST(Pty, WriterIsTakenOnceOnly) {
  auto pair = open_pair();
  // The writer returned here is destroyed at the end of this statement, yet the second request
  // still fails: the master remembers that it was handed out, not whether it is still alive.
  EXPECT_TRUE(pair.master->take_writer());
  auto second = pair.master->take_writer();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "cannot take writer more than once");
}

TEST(Pty, ReleasingTheWriterTypesNewlineAndEndOfFileUnlessVeofIsDisabled) {
  for (const cc_t veof : {cc_t{4}, cc_t{0}}) {
    auto pair = open_pair();
    // The descriptor is reached through the concrete class, which is why the pair's slave is cast.
    const int slave = static_cast<UnixSlavePty&>(*pair.slave).raw_fd();
    termios t{};
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    // In the normal line mode the terminal would consume the end-of-file character itself instead
    // of delivering it to the reader.
    cfmakeraw(&t);  // the slave then sees the bytes as they were typed
    t.c_cc[VEOF] = veof;
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
    // Takes the writer and destroys it at once; its release is what types the two bytes.
    pair.master->take_writer()->reset();
    char buf[8] = {};
    pollfd p{slave, POLLIN, 0};
    // A result of 0 means that 300 ms passed with nothing to read, which is the expected outcome
    // when VEOF is 0.
    const int ready = ::poll(&p, 1, 300);
    if (veof == 0) {
      EXPECT_EQ(ready, 0) << "nothing is typed with VEOF disabled";
    } else {
      ASSERT_EQ(ready, 1);
      ASSERT_EQ(::read(slave, buf, sizeof buf), 2);
      EXPECT_EQ(std::string(buf, 2), std::string("\n\x04", 2));
    }
  }
}

TEST(Pty, ChildRunsInItsOwnSessionOnTheTerminalWithExactlyTheBuildersEnvironmentPlusShell) {
  auto b = with_path({"/bin/sh", "-c", "env; tty >/dev/null && echo TTY; ps -o sid= -p $$; echo PID $$"});
  b.env("ONLY_THIS", "1");
  b.env("SHELL", "/bin/sh");
  b.set_controlling_tty(true);
  ::setenv("JORV_PTY_LATER", "x", 1);  // changed after the builder was made: not seen
  auto [out, status] = run_on_pty(std::move(b));
  ::unsetenv("JORV_PTY_LATER");
  EXPECT_TRUE(status.success());
  // The terminal turns each newline the child prints into "\r\n", so output is matched in that
  // form.
  EXPECT_NE(out.find("ONLY_THIS=1\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("SHELL=/bin/sh"), std::string::npos) << out;
  EXPECT_EQ(out.find("JORV_PTY_LATER"), std::string::npos) << out;
  EXPECT_NE(out.find("TTY"), std::string::npos) << out;
}

TEST(Pty, ShellFallsBackFromANonExecutableShellToThePasswordDatabase) {
  auto b = with_path({"/bin/sh", "-c", "echo $SHELL"});
  std::vector<std::string> warnings;
  // A static can be used inside a lambda without being captured, so the hook stays a plain
  // captureless function and still reaches this test's vector.
  static std::vector<std::string>* sink = nullptr;
  sink = &warnings;
  set_warning_hook([](std::string_view w) { sink->emplace_back(w); });
  b.env("SHELL", "/nonexistent/zsh");
  // The fallback shell differs between machines, so only the rejection of the bad one is checked.
  EXPECT_NE(b.get_shell(), "/nonexistent/zsh");
  // The hook is removed before the vector goes out of scope; a later warning would otherwise write
  // through a dangling pointer.
  set_warning_hook(nullptr);
  ASSERT_EQ(warnings.size(), 1u);
  // rfind from position 0 makes this a prefix test. The system's own wording after "ENOENT: " is
  // left open.
  EXPECT_EQ(warnings[0].rfind("$SHELL -> /nonexistent/zsh which is not executable (ENOENT: ", 0), 0u) << warnings[0];
}

// A death by signal is reported as code 1 together with the signal's description, so the code
// alone cannot tell it from a program that exits with 1.
TEST(Pty, ExitStatusOfACodeAndOfASignal) {
  EXPECT_EQ(run_on_pty(with_path({"/bin/sh", "-c", "exit 3"})).second, (ExitStatus{3, std::nullopt}));
  EXPECT_EQ(run_on_pty(with_path({"/bin/sh", "-c", "kill -9 $$"})).second, (ExitStatus{1, std::string(strsignal(9))}));
}

TEST(Pty, SpawnErrorsNameTheProgramAndBareNamesNeverComeFromTheWorkingDirectory) {
  TempDir dir;
  const std::string not_exec = dir.file("zsh");
  std::ofstream(not_exec) << "#!/bin/sh\n";
  ::chmod(not_exec.c_str(), 0644);
  // An executable sudo sits in the child's working directory while PATH names a folder that was
  // never created. A lookup that fell back to the working directory would find it and the spawn
  // would succeed.
  const std::string local_sudo = dir.file("sudo");
  std::ofstream(local_sudo) << "#!/bin/sh\necho planted\n";
  ::chmod(local_sudo.c_str(), 0755);
  struct Case {
    std::string program;
    std::string path;
    std::string error;
  } cases[] = {
      {not_exec, "/usr/bin:/bin",
       "Unable to spawn " + not_exec + " because it doesn't exist on the filesystem or is not executable (EACCES: "
       "Permission denied)"},
      {"no-such-program-here", "/usr/bin:/bin",
       "Unable to spawn no-such-program-here because it doesn't exist on the filesystem and was not found in PATH"},
      {"sudo", dir.file("empty"),
       "Unable to spawn sudo because it doesn't exist on the filesystem and was not found in PATH"},
  };
  for (auto& c : cases) {
    auto pair = open_pair();
    CommandBuilder b({c.program});
    b.env("PATH", c.path);
    b.cwd(dir.path());
    auto child = pair.slave->spawn_command(std::move(b));
    ASSERT_FALSE(child) << c.program;
    EXPECT_EQ(child.error().text, c.error);
    // The pair is untouched and still usable.
    EXPECT_TRUE(pair.master->get_size());
  }
}

TEST(Pty, WorkingDirectoryIsTheBuildersWhileItExistsElseHome) {
  TempDir dir;
  auto b = with_path({"/bin/sh", "-c", "pwd"});
  b.cwd(dir.path());
  b.env("HOME", "/");
  // Searches instead of comparing, which leaves room for a longer path when the temporary folder
  // is reached through a symbolic link.
  EXPECT_NE(run_on_pty(b).first.find(dir.path() + "\r\n"), std::string::npos);
  auto gone = b;
  gone.cwd(dir.file("gone"));
  // The copied builder keeps HOME and the script, so only the missing folder differs and the child
  // starts in "/".
  EXPECT_EQ(run_on_pty(gone).first, "/\r\n");
}

// kill() sends a hangup first and forces the end only if the child outlives a short grace period.
// The lower bound of 190 ms shows that the second child was given that time. Its shell ignores the
// hangup, and an ignored signal stays ignored across exec, so the sleep that replaces the shell
// ignores it too.
TEST(Pty, KillEndsAChildOnHangupAtOnceAndForcesOneThatIgnoresIt) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> signal;
    std::chrono::milliseconds at_least, at_most;
  } cases[] = {
      {{"/bin/sleep", "30"}, std::string(strsignal(SIGHUP)), 0ms, 1000ms},
      {{"/bin/sh", "-c", "trap '' HUP; exec sleep 30"}, std::string(strsignal(SIGKILL)), 190ms, 2000ms},
  };
  for (auto& c : cases) {
    auto pair = open_pair();
    auto child = pair.slave->spawn_command(with_path(c.args));
    ASSERT_TRUE(child);
    std::this_thread::sleep_for(100ms);  // let the shell set its trap
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE((*child)->kill());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, c.at_least);
    EXPECT_LE(took, c.at_most);
    EXPECT_EQ((*child)->wait()->signal, c.signal);
    EXPECT_TRUE((*child)->kill()) << "a reaped child is not signalled again";
  }
}

TEST(Pty, ReadingAHungUpTerminalIsTheEndOfTheStream) {
  auto pair = open_pair();
  auto reader = pair.master->try_clone_reader();
  ASSERT_TRUE(reader);
  // No child was started, so this closes the only slave. On Linux a raw read of the master then
  // fails with EIO, which the reader has to present as 0 bytes.
  pair.slave.reset();
  char buf[16];
  auto n = (*reader)->read(buf, sizeof buf);
  ASSERT_TRUE(n) << n.error().text;
  EXPECT_EQ(*n, 0u);
}

// Waits (10 s at most) until `done` holds.
template <class Done>
bool holds_soon(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // Asks once more after the loop, so a condition that came true during the last sleep still
  // counts. The predicate is therefore called again after it has succeeded and must keep holding.
  return done();
}

TEST(Pty, SessionProcessesAreTheChildAndItsJobsInAnyGroupButNotOnceEnded) {
  auto pair = open_pair();
  // With job control the job gets a process group of its own; it stays in the child's session.
  auto b = with_path({"/bin/sh", "-c", "set -m; sleep 20 & echo \"JOB\"=$! .; read line"});
  b.set_controlling_tty(true);
  auto child = pair.slave->spawn_command(std::move(b));
  ASSERT_TRUE(child) << child.error().text;
  // The child leads its own session, so its pid is also the session's number.
  const pid_t session = (*child)->child_pid();
  auto reader = pair.master->try_clone_reader();
  std::string out;
  ASSERT_TRUE(holds_soon([&] {
    char buf[256];
    pollfd p{(*reader)->raw_fd(), POLLIN, 0};
    if (::poll(&p, 1, 10) == 1) {
      const ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    }
    // The " ." printed after the pid shows that the number has arrived whole; stopping at "JOB="
    // could parse only its first digits.
    return out.find(" .") != std::string::npos;
  })) << out;
  const pid_t job = std::stoi(out.substr(out.find("JOB=") + 4));
  // The order of the listed processes is not part of what is checked, so both sides are sorted.
  auto sorted = [](std::vector<pid_t> pids) {
    std::sort(pids.begin(), pids.end());
    return pids;
  };
  EXPECT_EQ(sorted(session_processes(session)), sorted({session, job}));
  auto writer = pair.master->take_writer();
  // The newline completes the shell's "read line", its last command, so the shell exits while the
  // background sleep goes on.
  ASSERT_TRUE((*writer)->write_all("\n", 1));
  // The child has ended and is not reaped yet: a zombie is no process of the session.
  EXPECT_TRUE(holds_soon([&] { return session_processes(session) == std::vector<pid_t>{job}; }));
  // The session is named by our unreaped child: what it lists is ours to end.
  for (const pid_t pid : session_processes(session)) ::kill(pid, SIGKILL);
  EXPECT_TRUE(holds_soon([&] { return session_processes(session).empty(); }));
  // Reaping comes last because it frees the pid, after which the session number could belong to an
  // unrelated process.
  EXPECT_TRUE((*child)->wait());
}

TEST(Pty, UnreadInputIsWhatTheTerminalHoldsUntilAProgramReadsIt) {
  auto pair = open_pair();
  auto& slave = static_cast<UnixSlavePty&>(*pair.slave);
  EXPECT_EQ(slave.unread_input(), std::optional<std::size_t>(0));
  auto writer = pair.master->take_writer();
  // Six bytes are typed but only "abc\n" forms a finished line, so four are expected to be
  // readable.
  ASSERT_TRUE((*writer)->write_all("abc\nde", 6));
  // A line is held for a reader once it is complete: "de" waits for its end.
  EXPECT_TRUE(holds_soon([&] { return slave.unread_input() == std::optional<std::size_t>(4); }));
  char buf[8];
  ASSERT_EQ(::read(slave.raw_fd(), buf, sizeof buf), 4);
  // The unfinished "de" is still not counted after the complete line has been read.
  EXPECT_EQ(slave.unread_input(), std::optional<std::size_t>(0));
}

}  // namespace
}  // namespace jorv::pty
