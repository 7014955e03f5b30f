/*
 * Exercises terminal sessions, mainly from the far end of a connection: a loopback WebSocket
 * server sends JSON frames to a connection running on its own thread, and the test polls the
 * frames that come back until a condition holds or time runs out. What a shell printed is rebuilt
 * by decoding and joining its terminal_output frames, so a match may span several of them. Process
 * endings are checked against the kernel, through /proc and pidfds, not from what the connection
 * reports. One test runs a session on a bare event loop to count its wake-ups, and the last
 * Terminal-related ones call the user, terminal type and command helpers directly. A final test
 * sends script steps over the same connection fixture.
 */
#include "agent/shell/terminal_session.h"

#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "agent/async/blocking_pool.h"
#include "agent/connection/connection.h"
#include "agent/connection/outbound.h"
#include "agent/logging/log.h"
#include "shared/wire/base64.h"
#include "tests/agent/support/fake_tools.h"
#include "tests/agent/support/log_capture.h"
#include "tests/agent/support/proc_state.h"
#include "tests/agent/support/quick_services.h"
#include "tests/agent/support/temp_dir.h"
#include "tests/agent/support/ws_test_server.h"

namespace jorv {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnv;

// A plain text search, not a JSON parser: it takes the first `"name":"` and reads up to the next
// quote. From `{"type":"heartbeat"}` the name `type` gives `heartbeat`. A number, a null or an
// absent field gives an empty string, an escaped quote would cut the value short, and other
// escapes stay as they were sent.
std::string field_of(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  auto at = json.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  return json.substr(at, json.find('"', at) - at);
}

bool is(const std::string& json, const std::string& type, const std::string& session) {
  return field_of(json, "type") == type && field_of(json, "session_id") == session;
}

// Everything the session's terminal printed, decoded.
std::string screen(const std::vector<std::string>& all, const std::string& session) {
  std::string out;
  for (auto& m : all) {
    if (!is(m, "terminal_output", session)) continue;
    // Each message is base64 of its own, with its own padding, so it is decoded before joining;
    // the joined base64 text would not decode as one piece.
    auto bytes = wire::base64_decode(field_of(m, "data_base64"));
    if (bytes) out.append(bytes->begin(), bytes->end());
  }
  return out;
}

// Gives nullopt while no close has been sent, but an empty string for a close whose reason is
// empty or absent, so callers can tell the two apart.
std::optional<std::string> closed_reason(const std::vector<std::string>& all, const std::string& session) {
  for (auto& m : all)
    if (is(m, "terminal_closed", session)) return field_of(m, "reason");
  return std::nullopt;
}

// Pids whose command line is exactly `argv`.
std::vector<pid_t> pids_running(const std::vector<std::string>& argv) {
  std::string want;
  // The kernel ends each argument in cmdline with a NUL, so `sleep 3001` is compared as `sleep\0`
  // followed by `3001\0`. Comparing the whole text keeps out a shell that merely mentions the
  // command.
  for (auto& a : argv) want += a + '\0';
  std::vector<pid_t> pids;
  for (auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process can end between the listing and this read; the text is then empty and matches no
    // command.
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::string cmd(std::istreambuf_iterator<char>(in), {});
    if (cmd == want && testing::still_running(std::stoi(name))) pids.push_back(std::stoi(name));
  }
  return pids;
}

// Waits for a terminal shell's short waits: tests that replay a stall take the real ones.
TerminalTimings quick_terminal_timings() {
  TerminalTimings t;
  t.input_wait = 300ms;
  t.command_wait = 300ms;
  return t;
}

// A connection session against a loopback server, with bash as the shell and the fake sudo first
// on PATH. The connection runs on a thread of its own for as long as the test needs; it ends when
// the fixture drops the server's side, and what it threw is reported as a failure, not an abort.
struct TerminalFixture {
  // Declaration order matters here: the certificate exists before the server that takes it, and
  // the directory before the variables that hold its path.
  testing::TestCert cert = testing::make_self_signed_cert({"localhost"}, {"127.0.0.1"});
  testing::WsTestServer server{{.tls = true, .cert = cert}};
  testing::TempDir cwd;
  testing::FakeTools tools{};
  ScopedEnv shell{"SHELL", "/bin/bash"};
  ScopedEnv terminal_cwd{"JORV_TERMINAL_CWD", cwd.path()};
  ScopedEnv home{"HOME", cwd.path()};
  AgentServices services = testing::quick_services();
  ConnectionTimings timings;
  async::BlockingPool pool;
  // Started in the constructor's body, when all members exist, and joined in the destructor's
  // body, before any is destroyed. That is why `io` and `ended` may be declared after it although
  // the thread uses both.
  std::thread thread;
  asio::io_context io;
  std::promise<std::exception_ptr> ended;

  explicit TerminalFixture(TerminalTimings terminal = quick_terminal_timings()) {
    fs::copy_file(fs::path(JORV_SOURCE_DIR) / "tests/agent/shell/fake_bin/sudo", tools.bin() / "sudo");
    ::chmod(cwd.path().c_str(), 0755);
    // The server's certificate is self-signed, so the connection has to be given it as an extra
    // anchor for TLS to succeed.
    services.ws.extra_anchors_pem = {cert.cert_pem};
    auto settings = std::make_shared<TerminalSettings>();
    settings->timings = terminal;
    services.terminal = settings;
    // Shrinks the connection's unit of time: ten of these make a heartbeat period, 50 ms here,
    // which the heartbeat test below computes from this field.
    timings.second = 5ms;
    ConnectionInputs in;
    in.config_path = "/nonexistent/agent.toml";
    in.config.server_url = "https://localhost:" + std::to_string(server.port()) + "/";
    in.config.device_id = "dev-1";
    in.config.device_token = SecretString("tok");
    // These are pointers into the fixture, so it must outlive the connection; the join in the
    // destructor sees to that.
    in.services = &services;
    in.timings = &timings;
    in.pool = &pool;
    thread = std::thread([this, in = std::move(in)]() mutable {
      // The inputs are a by-value parameter, so they live in the coroutine's own frame. The lambda
      // captures nothing, so the coroutine does not depend on the lambda object staying alive.
      auto connection = [](ConnectionInputs in) -> asio::awaitable<void> { (void)co_await run_connection(std::move(in)); };
      // The pointer is null when the connection ended normally. It is handed over instead of being
      // rethrown, since an exception leaving this handler would come out of `io.run()` and end the
      // process.
      asio::co_spawn(io, connection(std::move(in)), [this](std::exception_ptr error) { ended.set_value(error); });
      io.run();
    });
    // Waits for the connection's first four messages, so a test's own frames go to a connection
    // that is already up.
    server.wait_for_messages(4);
  }
  ~TerminalFixture() {
    server.drop();
    auto end = ended.get_future();
    if (end.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the connection did not end within 60 s of the server dropping it";
      // Makes `run()` return although the coroutine has not finished; the join below would
      // otherwise wait for it without limit.
      io.stop();
    } else if (auto error = end.get()) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "the connection threw: " << e.what();
      }
    }
    // The loop's thread goes first, so no coroutine on it can hand the pool more work while the
    // pool is being joined.
    thread.join();
    pool.join();
  }

  void send(const std::string& json) { server.send_text(json); }
  // Without a user the field is left out of the request, which is not the same as sending it
  // empty. The names are pasted in unescaped, so they must hold no quotes or backslashes.
  void open(const std::string& session, std::optional<std::string> user = std::nullopt) {
    send(R"({"type":"terminal_request","session_id":")" + session + "\"" +
         (user ? R"(,"user":")" + *user + "\"" : "") + "}");
  }
  // Base64 carries control characters through the JSON unchanged; a `\r` in `text` is the Enter
  // key.
  void type(const std::string& session, const std::string& text) {
    send(R"({"type":"terminal_input","session_id":")" + session + R"(","data_base64":")" +
         wire::base64_encode(text) + "\"}");
  }
  // Waits (20 s at most) until the messages satisfy `done`; returns them all.
  std::vector<std::string> until(const std::function<bool(const std::vector<std::string>&)>& done) {
    // On a timeout the messages so far are returned all the same, so a caller must check the
    // result again. Each step asks for one message more than is known and waits 50 ms at most, so
    // a new message is looked at promptly and the deadline is still noticed when none comes.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    auto all = server.messages();
    while (!done(all) && std::chrono::steady_clock::now() < deadline) all = server.wait_for_messages(all.size() + 1, 50ms);
    return all;
  }
  // The terminal echoes what is typed, so `text` must not occur in the typed line itself. Tests
  // therefore type an expression or break up a word with quotes: `hi-$((6*7))` is echoed as typed,
  // and `hi-42` can come from the shell alone.
  std::string screen_until(const std::string& session, const std::string& text) {
    return screen(until([&](auto& all) { return screen(all, session).find(text) != std::string::npos; }), session);
  }
  std::optional<std::string> reason_when_closed(const std::string& session) {
    return closed_reason(until([&](auto& all) { return closed_reason(all, session).has_value(); }), session);
  }
  // Every frame before has been handled once the logs request is answered.
  bool round_trip() {
    auto count = [](const std::vector<std::string>& all) {
      return std::count_if(all.begin(), all.end(),
                           [](auto& m) { return field_of(m, "type") == "remote_desktop_logs_response"; });
    };
    // Counted before sending, so the answer to an earlier round trip cannot pass for the answer to
    // this one.
    const auto before = count(server.messages());
    send(R"({"type":"remote_desktop_logs_request","request_id":"sync"})");
    return count(until([&](auto& all) { return count(all) > before; })) > before;
  }
};

TEST(Terminal, ShellEchoesFollowsResizesAndASecondRequestReattaches) {
  testing::LogCapture logs;
  TerminalFixture f;
  f.open("s1");
  f.type("s1", "echo hi-$((6*7)); echo TERM=$TERM; pwd\r");
  const std::string first = f.screen_until("s1", "hi-42");
  EXPECT_NE(first.find("hi-42"), std::string::npos) << first;
  // `stty size` prints rows before columns, so 100 columns by 30 rows is expected back as `30
  // 100`.
  f.send(R"({"type":"terminal_resize","session_id":"s1","cols":100,"rows":30})");
  f.type("s1", "stty size\r");
  EXPECT_NE(f.screen_until("s1", "30 100").find("30 100"), std::string::npos);
  f.open("s1");
  ASSERT_TRUE(f.round_trip());
  // One line of each kind shows that the second request joined the running session and started no
  // second shell.
  EXPECT_EQ(logs.matching_lines("reattaching console to existing terminal session").size(), 1u);
  EXPECT_EQ(logs.matching_lines("opening terminal session").size(), 1u);
  // `aGk` is the base64 of `hi` without its closing `=`, three characters where a group needs
  // four. The frame is refused and logged, and the session stays open, as the close that follows
  // shows.
  f.send(R"({"type":"terminal_input","session_id":"s1","data_base64":"aGk"})");
  ASSERT_TRUE(f.round_trip());
  EXPECT_EQ(logs.matching_lines("invalid base64 in terminal input").size(), 1u);
  f.send(R"({"type":"terminal_close","session_id":"s1"})");
  EXPECT_EQ(f.reason_when_closed("s1"), "closed by operator");
}

// A name is trimmed and checked before sudo sees it: ` -rf ` is refused as `-rf`, which sudo could
// take for options, and `a b` for its inner blank. A well-formed but unknown name gets as far as
// sudo, whose own message then becomes part of the reason.
TEST(Terminal, UsersAreCheckedWithSudoAndRefusedWithTheirReason) {
  TerminalFixture f;
  struct Case {
    std::string user;
    std::string reason;
    bool sudo_called;
  } cases[] = {
      {"nosuchuser", "failed to start shell: user 'nosuchuser' not available: sudo: unknown user nosuchuser", true},
      {" -rf ", "failed to start shell: user '-rf' not available: invalid user name", false},
      {"a b", "failed to start shell: user 'a b' not available: invalid user name", false},
  };
  int n = 0;
  for (auto& c : cases) {
    const std::string session = "u" + std::to_string(n++);
    // Compared by growth, because the recorded calls add up over the cases.
    const auto calls_before = f.tools.calls().size();
    f.open(session, c.user);
    EXPECT_EQ(f.reason_when_closed(session), c.reason);
    EXPECT_EQ(f.tools.calls().size() > calls_before, c.sudo_called) << c.user;
  }
  // A user sudo knows: the shell runs as that user.
  f.open("nob", " nobody ");
  // The quotes around USER are echoed but not printed by the shell, so `USER=nobody` is found in
  // the command's output and not in its echo.
  f.type("nob", "echo \"USER\"=\"$(id -un)\"\r");
  const std::string shown = f.screen_until("nob", "USER=nobody");
  EXPECT_NE(shown.find("USER=nobody"), std::string::npos) << shown;
  // The blanks around ` nobody ` are gone by the time sudo is called, and `--` ends sudo's own
  // options ahead of the shell's path.
  EXPECT_EQ(f.tools.calls().back(), "sudo -u nobody -H -- /bin/bash");
}

TEST(Terminal, ChangeUserAnswersWithItsBannersAndReplacesTheShell) {
  TerminalFixture f;
  f.open("c");
  // Expects user id 0, so this test has to run as root.
  f.type("c", "echo ROOT-$(id -u)\r");
  f.screen_until("c", "ROOT-0");
  auto change = [&](const std::string& user) {
    f.send(R"({"type":"terminal_change_user","session_id":"c","user":")" + user + "\"}");
  };
  // The banner is drawn in cyan on a line of its own; the escape codes are part of the expected
  // text, so a match proves the complete banner and not just its words.
  const auto banner = [](const std::string& text) { return "\r\n\x1b[36m[" + text + "]\x1b[0m\r\n"; };
  change("nobody");
  EXPECT_NE(f.screen_until("c", banner("switched to user: nobody")).find(banner("switched to user: nobody")),
            std::string::npos);
  f.type("c", "echo NOW-$(id -un)\r");
  f.screen_until("c", "NOW-nobody");
  change("nobody");
  f.screen_until("c", banner("already running as nobody"));
  change("nosuchuser");
  // Waits for the words any failure would share and then checks the full banner, so a wrong reason
  // fails at once instead of after the 20 s limit.
  EXPECT_NE(f.screen_until("c", "user change failed")
                .find(banner("user change failed: user 'nosuchuser' not available: sudo: unknown user nosuchuser")),
            std::string::npos);
  // Blanks and letter case do not matter: ` Default ` selects the agent's own account, so the next
  // shell is root again.
  change(" Default ");
  f.screen_until("c", banner("switched to user: agent default"));
  f.type("c", "echo BACK-$(id -u)\r");
  f.screen_until("c", "BACK-0");
  EXPECT_TRUE(pids_running({"/bin/bash"}).size() >= 1u);
}

TEST(Terminal, ClosingOrDroppingTheConnectionEndsTheShellAndItsForegroundProgram) {
  for (const bool drop : {false, true}) {
    TerminalFixture f;
    // A different sleep length for each round, so the search by command line cannot find the other
    // round's process.
    const std::string marker = drop ? "3002" : "3001";
    f.open("k");
    f.type("k", "echo \"PID\"=\"$$\"\r");
    const std::string shown = f.screen_until("k", "PID=");
    const auto at = shown.find("PID=") + 4;
    const pid_t shell = std::stoi(shown.substr(at));
    // An ignored signal stays ignored across exec, so `sleep` inherits the shell's disregard of
    // hang-ups and a hang-up alone would not end it.
    f.type("k", "trap '' HUP; sleep " + marker + "\r");
    // Typing returns before the shell has acted on the line, so the test waits for the program to
    // appear before it closes anything.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (pids_running({"sleep", marker}).empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    const auto sleeper = pids_running({"sleep", marker});
    ASSERT_EQ(sleeper.size(), 1u);
    if (drop) {
      f.server.drop();
    } else {
      f.send(R"({"type":"terminal_close","session_id":"k"})");
      EXPECT_EQ(f.reason_when_closed("k"), "closed by operator");
    }
    EXPECT_TRUE(testing::ends_soon(sleeper[0])) << "the foreground program ignoring hang-ups is killed";
    EXPECT_TRUE(testing::ends_soon(shell));
  }
}

// Arrival times of heartbeats at the server, watched from a thread of its own while it lives.
class HeartbeatWatch {
 public:
  explicit HeartbeatWatch(testing::WsTestServer& server)
      : thread_([this, &server] {
          std::size_t seen = 0, beats = 0;
          while (!stop_) {
            // The timeout lets the loop see `stop_` within about 20 ms even when no message
            // arrives.
            auto all = server.wait_for_messages(seen + 1, 20ms);
            const auto now = std::chrono::steady_clock::now();
            for (; seen < all.size(); ++seen)
              if (field_of(all[seen], "type") == "heartbeat") ++beats;
            // Heartbeats found in one pass share its time, including those that came before the
            // watch began. The lock covers just the update, not the wait for messages, so a reader
            // is not held up by a quiet server.
            std::lock_guard lock(mutex_);
            while (arrivals_.size() < beats) arrivals_.push_back(now);
          }
        }) {}
  ~HeartbeatWatch() {
    stop_ = true;
    thread_.join();
  }
  // The longest wait for a heartbeat from `from` until now.
  std::chrono::steady_clock::duration longest_gap_since(std::chrono::steady_clock::time_point from) {
    std::lock_guard lock(mutex_);
    // The stretches before the first heartbeat and after the last one count too. From 0 with
    // heartbeats at 50 and 100 ms and the present at 400 ms, the gaps are 50, 50 and 300 ms, and
    // the result is 300. Heartbeats that stop altogether therefore show up as a growing gap.
    auto last = from;
    std::chrono::steady_clock::duration longest{};
    for (auto at : arrivals_) {
      if (at < from) continue;
      longest = std::max(longest, at - last);
      last = at;
    }
    return std::max(longest, std::chrono::steady_clock::now() - last);
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
  // Declared last, because the thread starts at once and uses the members above, which must be
  // constructed by then.
  std::thread thread_;
};

// The shell's `exit` leaves a session whose terminal nobody reads. Input to it may be dropped, but
// the connection must go on answering and sending heartbeats, and the session stays open until it
// is closed by request.
TEST(Terminal, ExitEndsTheShellNotTheSessionAndUnreadInputNeverHoldsTheConnection) {
  testing::LogCapture logs;
  // The real waits for room in the terminal and in the session's queue: each stall costs 2 s.
  TerminalFixture f(TerminalTimings{});
  const auto heartbeat_period = 10 * f.timings.second;
  f.open("x");
  f.type("x", "exit\r");
  ASSERT_TRUE(f.round_trip());
  // The round trip shows that the input was handled, not that the shell has gone; this gives it
  // time to exit.
  std::this_thread::sleep_for(200ms);
  // Declared after the fixture, so it is destroyed first and its thread never outlives the server
  // it reads from.
  HeartbeatWatch heartbeats(f.server);
  const auto flood = std::chrono::steady_clock::now();
  // 2000 lines pasted 20 at a time: far more than the terminal holds, in few enough messages that
  // reading them costs the connection next to nothing; each message a dead terminal waited on
  // would cost it the input wait.
  std::string lines;
  // Each line is 100 characters and a `\r`, so a message is 2020 bytes and the hundred of them
  // 202000.
  for (int i = 0; i < 20; ++i) lines += std::string(100, 'y') + "\r";
  for (int i = 0; i < 100; ++i) f.type("x", lines);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(f.round_trip()) << "the connection keeps serving";
  // The limit leaves room for one 2 s stall but not for two; a wait for each of the 100 messages
  // would take over three minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s) << "a command waits for no dead terminal";
  EXPECT_LT(heartbeats.longest_gap_since(flood), heartbeat_period + 2s) << "the heartbeat keeps its schedule";
  EXPECT_FALSE(logs.matching_lines("terminal input dropped: the shell is not reading its input").empty());
  EXPECT_FALSE(closed_reason(f.server.messages(), "x"));
  f.send(R"({"type":"terminal_close","session_id":"x"})");
  EXPECT_EQ(f.reason_when_closed("x"), "closed by operator");
}

// A process of a terminal's session, held by a pidfd from the moment it is known to be in that
// session: its pid being used again by another process on the machine is never mistaken for it,
// and only it is ever signalled. One still running when this is dropped is killed.
class SessionProcess {
 public:
  // The process `pid` when it runs in the session `session`.
  static std::optional<SessionProcess> take(pid_t pid, pid_t session) {
    SessionProcess process(pid, pty::PtyFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))));
    // Looked at once the pidfd is held: while it has not ended, the pid names the pidfd's process.
    const auto state = testing::proc_state(pid);
    if (process.fd_.get() < 0 || !state || state->session != session || process.ended(0ms)) return std::nullopt;
    return process;
  }
  SessionProcess(SessionProcess&&) = default;
  ~SessionProcess() {
    if (fd_.get() >= 0 && !ended(0ms)) (void)::syscall(SYS_pidfd_send_signal, fd_.get(), SIGKILL, nullptr, 0);
  }
  // Whether it has ended, waiting up to `wait` for it.
  bool ended(std::chrono::milliseconds wait) const {
    // A pidfd turns readable when its process ends. A negative timeout would make poll wait for
    // ever, and the callers' remaining time does go negative once their deadline has passed, so it
    // is raised to 0, which just looks.
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(std::max(wait, 0ms).count())) == 1;
  }
  pid_t pid() const { return pid_; }

 private:
  SessionProcess(pid_t pid, pty::PtyFd fd) : pid_(pid), fd_(std::move(fd)) {}
  pid_t pid_;
  pty::PtyFd fd_;
};

TEST(Terminal, ClosingEndsEveryProcessOfTheTerminalsSessionBackgroundJobsToo) {
  // Jobs the shell forgets or that ignore the hang-up, and plain ones, which race the end of input.
  const std::string jobs[] = {"sleep 4001 &", "sleep 4002 & disown", "nohup sleep 4003 >/dev/null 2>&1 &",
                              "(trap '' HUP; exec sleep 4004) &"};
  // Five batches of 40, each running the four kinds of job ten times. The loop stops after the
  // first batch that leaves a process behind.
  constexpr int kSessions = 200, kAtOnce = 40;
  std::vector<SessionProcess> left;
  for (int batch = 0; batch < kSessions / kAtOnce && left.empty(); ++batch) {
    // A connection per batch keeps what each wait reads short.
    TerminalFixture f;
    std::vector<std::string> sessions;
    for (int i = 0; i < kAtOnce; ++i) {
      // Numbered across batches, so no name comes twice: batch 2, session 3 is `bg83`.
      sessions.push_back("bg" + std::to_string(batch * kAtOnce + i));
      f.open(sessions.back());
      // The `\r` in the middle makes two commands, so `$!` is the job just started. In the last
      // kind of job it is the subshell's pid, which `exec` keeps for the sleep.
      f.type(sessions.back(), jobs[i % std::size(jobs)] + "\recho \"JOB\"=\"$!\" \"SHELL\"=\"$$\"\r");
    }
    const auto all = f.until([&](auto& all) {
      return std::all_of(sessions.begin(), sessions.end(),
                         [&](auto& s) { return screen(all, s).find("SHELL=") != std::string::npos; });
    });
    std::vector<SessionProcess> ours;
    for (auto& session : sessions) {
      const std::string shown = screen(all, session);
      const auto job_at = shown.find("JOB="), shell_at = shown.find("SHELL=");
      ASSERT_TRUE(job_at != std::string::npos && shell_at != std::string::npos) << session << ": " << shown;
      const pid_t shell = std::stoi(shown.substr(shell_at + 6));
      // The shell leads the terminal's session, so its pid is also the session's id; the job must
      // report that same id.
      auto shell_process = SessionProcess::take(shell, shell);
      auto job = SessionProcess::take(std::stoi(shown.substr(job_at + 4)), shell);
      ASSERT_TRUE(shell_process && job) << session << " runs its job in the terminal's session: " << shown;
      ours.push_back(std::move(*shell_process));
      ours.push_back(std::move(*job));
    }
    // All closes are sent before any answer is awaited, so the terminals end side by side and
    // their grace periods overlap.
    for (auto& session : sessions) f.send(R"({"type":"terminal_close","session_id":")" + session + "\"}");
    for (auto& session : sessions) EXPECT_EQ(f.reason_when_closed(session), "closed by operator");
    // One wait for the whole batch, far past the close's grace of 2 s.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (auto& process : ours) {
      // Shared by the batch: a slow process uses up the time of those after it, and past the
      // deadline each is looked at once without waiting.
      const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Moved to the outer list so that it is still held when its pid is reported; it is killed
      // when that list goes.
      if (!process.ended(remaining)) left.push_back(std::move(process));
    }
  }
  std::string pids;
  for (auto& process : left) pids += " " + std::to_string(process.pid());
  EXPECT_TRUE(left.empty()) << left.size() << " processes of closed terminals were left running:" << pids;
}

TEST(Terminal, StreamedOutputArrivesExactlyInFewLargeMessages) {
  TerminalFixture f;
  f.open("o");
  // 200000 base64 characters on lines of 76: the terminal hands such output over a line or two a read.
  f.type("o", "head -c 150000 /dev/zero | base64; echo \"DONE\"\r");
  std::string expected;
  // 150000 zero bytes make 50000 groups of `AAAA`, with no padding. That is 2631 full lines of 76
  // and a last one of 44, each ended by `\r\n` because the terminal puts a carriage return before
  // a newline. DONE follows directly, so lost, repeated or reordered output breaks the match.
  for (std::size_t done = 0; done < 200000; done += 76) expected += std::string(std::min<std::size_t>(76, 200000 - done), 'A') + "\r\n";
  expected += "DONE";
  const auto all = f.until([&](auto& all) { return screen(all, "o").find(expected) != std::string::npos; });
  EXPECT_NE(screen(all, "o").find(expected), std::string::npos) << "every byte, in order";
  std::size_t messages = 0, largest = 0;
  for (auto& m : all) {
    if (!is(m, "terminal_output", "o")) continue;
    ++messages;
    largest = std::max(largest, wire::base64_decode(field_of(m, "data_base64"))->size());
  }
  EXPECT_LE(largest, kTerminalReadBlock);
  // The expected text is 200000 + 2632 * 2 + 4 = 205268 bytes, so the session must send fewer than
  // 200 messages, its prompt and echo included.
  EXPECT_LT(messages, expected.size() / 1024) << "output gathered into messages of a kilobyte or more on average";
}

// How often a thread of this process has gone to sleep and been woken since it started.
long wake_ups(pid_t tid) {
  // Returns -1 when the thread or the line is not found. The name must start the line, since the
  // `nonvoluntary_ctxt_switches` line contains it too.
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(line.find(':') + 1));
  return -1;
}

// The shell's output is the reader thread's: the event loop, which writes what is typed, must not
// be woken by each piece of it (an echo's round trip would pay for the extra wake-up, a stream for
// thousands). Here nobody waits on the outbound queue, so nothing else wakes the loop.
TEST(Terminal, OutputDoesNotWakeTheEventLoop) {
  testing::TempDir home;
  ScopedEnv shell{"SHELL", "/bin/bash"};
  ScopedEnv home_env{"HOME", home.path()};
  async::BlockingPool pool;
  // Runs until the session below has ended.
  struct EventLoop {
    asio::io_context io;
    // Without this guard `run()` would return at once, because the thread starts before there is
    // any work.
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::promise<pid_t> tid;
    // Declared last, since it starts at once and uses the loop and the promise above it.
    std::thread thread{[this] {
      tid.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
      io.run();
    }};
    ~EventLoop() {
      // Gives up the guard first, so `run()` can return when the remaining work is done; joining
      // before that would never end.
      work.reset();
      thread.join();
    }
  } loop;
  const pid_t tid = loop.tid.get_future().get();
  auto& io = loop.io;
  auto [out, output] = make_outbound_queue(1024);
  auto settings = std::make_shared<TerminalSettings>();
  settings->timings = quick_terminal_timings();
  std::string failure;
  auto start = [&]() -> asio::awaitable<std::shared_ptr<TerminalSession>> {
    TerminalStart start{"dev-1", "w", out, nullptr, std::nullopt};
    auto started = co_await spawn_terminal_session(io.get_executor(), pool.get_executor(), std::move(start), settings);
    if (!started) failure = started.error().full();
    co_return started ? *started : nullptr;
  };
  // Waiting on the future keeps `start` and what it refers to alive until the coroutine is done,
  // and makes `failure`, written on the loop's thread, ready to read here.
  auto session = asio::co_spawn(io, start(), asio::use_future).get();
  ASSERT_TRUE(session) << failure;
  // Drops the test's own sender; the session keeps the one it was started with.
  out.reset();
  std::string printed;
  auto type_and_wait_for = [&](const std::string& line, const std::string& text) {
    TerminalCommand input = terminal_cmd::Input{line};
    asio::co_spawn(io, send_terminal_command(*session, std::move(input), 2s), asio::use_future).get();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (printed.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      // Polled from the test's thread, because a coroutine waiting for messages on the loop would
      // itself cause the wake-ups being counted.
      auto m = output.try_receive();
      if (!m) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      if (auto* o = std::get_if<agent_msg::TerminalOutput>(&*m))
        if (auto bytes = wire::base64_decode(o->data_base64)) printed.append(bytes->begin(), bytes->end());
    }
    return printed.find(text) != std::string::npos;
  };
  // Gets the shell's start and first prompt out of the way, so they are not part of the count that
  // begins next.
  ASSERT_TRUE(type_and_wait_for("echo ready $((1+1))\r", "ready 2"));
  const long before = wake_ups(tid);
  // 100 lines, each written on its own, apart.
  ASSERT_TRUE(type_and_wait_for("for i in $(seq 100); do echo line $i; sleep 0.01; done; echo all $((1+1))\r", "all 2"));
  const long woken = wake_ups(tid) - before;
  // One wake-up for each of the 100 lines would go far past this limit; the 25 leave room for
  // sending the command and other work on the loop.
  EXPECT_LT(woken, 25) << "the event loop was woken " << woken << " times while the shell printed 100 lines";
  session.reset();  // the loop runs until the session has stopped its shell
}

TEST(TerminalUser, NormalisesBlankDefaultAndCurrentToTheAgentsAccount) {
  // Blank, `default` and `current` in any letter case mean the agent's account, given as nullopt.
  // The whole word has to match, so `defaults` remains a user name.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},           {"  Default ", std::nullopt},
      {"CURRENT", std::nullopt},    {" alice\t", "alice"},         {"defaults", "defaults"},
  };
  for (auto& [in, want] : cases) EXPECT_EQ(normalize_terminal_user(in), want) << in.value_or("<none>");
}

TEST(TerminalType, FirstKnownTypeWinsInEitherLayoutElseDumb) {
  testing::TempDir a, b;
  EXPECT_EQ(find_terminal_type({a.path(), b.path()}), "dumb");
  // 78 is the hexadecimal code of `x`, the first letter of the entry: one layout names its
  // directories that way, the other by the letter itself, as with `v` below.
  fs::create_directories(b.path() + "/78");
  std::ofstream(b.path() + "/78/xterm-256color") << "x";
  EXPECT_EQ(find_terminal_type({a.path(), b.path()}), "xterm-256color");
  // This directory is searched first but holds only the less preferred vt100, so the result shows
  // which order counts.
  fs::create_directories(a.path() + "/v");
  std::ofstream(a.path() + "/v/vt100") << "x";
  EXPECT_EQ(find_terminal_type({a.path(), b.path()}), "xterm-256color") << "the type's order beats the directory's";
  fs::create_directories(a.path() + "/s/screen-256color");  // a directory is not an entry
  EXPECT_EQ(find_terminal_type({a.path()}), "vt100");
}

TEST(ShellCommand, ShellAndWorkingDirectoryFollowTheEnvironment) {
  testing::TempDir dir;
  // An unset, empty or `/bin/sh` SHELL gives `/bin/zsh`. The working directory is the first that
  // exists as a directory of JORV_TERMINAL_CWD and HOME, else `/tmp`: the second case falls back
  // to HOME because its path is missing, the last to `/tmp` because `/etc/passwd` is a file and
  // HOME is unset.
  struct Case {
    std::optional<std::string> shell, cwd_env, home;
    std::string program, cwd;
  } cases[] = {
      {"/bin/bash", dir.path(), "/", "/bin/bash", dir.path()},
      {std::nullopt, dir.file("missing"), dir.path(), "/bin/zsh", dir.path()},
      {"/bin/sh", std::nullopt, std::nullopt, "/bin/zsh", "/tmp"},
      {"", "/etc/passwd", std::nullopt, "/bin/zsh", "/tmp"},
  };
  for (auto& c : cases) {
    // Scoped to one turn of the loop, so no case sees the variables of the one before.
    ScopedEnv shell("SHELL", c.shell), cwd("JORV_TERMINAL_CWD", c.cwd_env), home("HOME", c.home);
    auto builder = build_shell_command(std::nullopt, {});
    ASSERT_TRUE(builder);
    EXPECT_EQ(builder->args(), std::vector<std::string>{c.program});
    EXPECT_EQ(builder->get_cwd(), c.cwd);
    EXPECT_TRUE(builder->controlling_tty());
    ASSERT_TRUE(builder->get_env("TERM"));
  }
}

}  // namespace
}  // namespace jorv

namespace jorv {
namespace {

TEST(RunScriptArm, AttachedAndDetachedStepsReportThroughTheConnection) {
  testing::LogCapture logs;
  TerminalFixture f;
  testing::TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path());
  f.send(R"({"type":"run_script","step_id":"s1","interpreter":"bash","script":"echo out; echo err >&2; exit 3","timeout_secs":10})");
  f.send(R"({"type":"run_script","step_id":"s2","interpreter":"sh","script":"exit 9","timeout_secs":10,"detached":true})");
  // Returns the whole message, because the exit code is a number and `field_of` reads only quoted
  // values. An empty string means that the step has no result yet.
  auto result_of = [](const std::vector<std::string>& all, const std::string& step) -> std::string {
    for (auto& m : all)
      if (field_of(m, "type") == "script_result" && field_of(m, "step_id") == step) return m;
    return {};
  };
  auto all = f.until([&](auto& all) { return !result_of(all, "s1").empty() && !result_of(all, "s2").empty(); });
  EXPECT_NE(result_of(all, "s1").find(R"("exit_code":3,"timed_out":false,"error":null)"), std::string::npos)
      << result_of(all, "s1");
  // The detached script exits with 9 but its result says 0, so a detached step's result does not
  // carry the script's own exit code.
  EXPECT_NE(result_of(all, "s2").find(R"("exit_code":0,"timed_out":false,"error":null)"), std::string::npos)
      << result_of(all, "s2");
  std::string outputs;
  for (auto& m : all)
    if (field_of(m, "type") == "script_output") outputs += field_of(m, "stream") + ":" + field_of(m, "chunk") + ";";
  // The chunk is still JSON text, so the newline appears as a backslash and an `n`; the `;` added
  // after each chunk shows that it ended there.
  EXPECT_NE(outputs.find("stdout:out\\n;"), std::string::npos) << outputs;
  EXPECT_NE(outputs.find("stderr:err\\n;"), std::string::npos) << outputs;
  EXPECT_EQ(logs.matching_lines("executing script step").size(), 2u);
}

}  // namespace
}  // namespace jorv
