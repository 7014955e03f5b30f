/*
 * Checks the client side of the desktop helper: connecting to its socket, one request with its
 * answer, and the permission query built on both. A query finds the console user and asks the
 * running helper if the recorded owner is that same user. Otherwise it ends old helpers with
 * pkill, removes the old socket file, starts a new helper and retries the connection until the
 * start deadline. The owner is recorded once the query has succeeded, so a failed start leaves
 * nothing to reuse. The other side is played by a fake socket, a small script or the real agent.
 */
#include "agent/desktop/macos_helper_client.h"

#include <gtest/gtest.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <stop_token>
#include <thread>

#include "agent/desktop/macos_helper_server.h"
#include "platform/console_launcher.h"
#include "platform/standin/fixture.h"
#include "tests/agent/support/desktop_helper_support.h"

namespace jorv {
namespace {

using namespace std::chrono_literals;
using testing::deskhelper::FakeHelperSocket;
using testing::deskhelper::FakeMacTools;
using testing::deskhelper::HelperProcesses;
using testing::deskhelper::read_file;
using testing::deskhelper::read_request_line;
using testing::deskhelper::ScopedConsoleUser;
using testing::deskhelper::ScopedEnvVar;
using testing::deskhelper::ScratchDir;
using testing::deskhelper::send_text;
using testing::deskhelper::test_console_user;
using testing::deskhelper::wait_until;
using testing::deskhelper::write_file;

const std::string kGrantedLine =
    "{\"type\":\"permissions\",\"state\":{\"screen_recording\":true,\"accessibility\":false,"
    "\"input_monitoring\":false,\"display_count\":2}}\n";
// The parsed form of `kGrantedLine`, so the two have to change together. Its mix of true, false
// and a count of 2 cannot be mistaken for a default record.
const PermissionState kGranted{true, false, false, 2};

TEST(StaleHelperPattern, MatchesOnlyThisExecutableRunningTheSubcommand) {
  // The path holds a space, dots, a plus sign and parentheses. All but the space have a meaning in
  // a regular expression and need a backslash to match as plain text.
  const std::string exe = "/Applications/Jorv Agent.app/Contents/MacOS/jorv-agent.v2+(beta)";
  const std::string pattern = stale_helper_pattern(exe);
  EXPECT_EQ(pattern, "^/Applications/Jorv Agent\\.app/Contents/MacOS/jorv-agent\\.v2\\+\\(beta\\) macos-desktop-helper$");
  regex_t re;
  ASSERT_EQ(::regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NOSUB), 0);  // pkill's dialect
  // Several of these lines catch one particular mistake. "Agent-app" would match an unescaped dot,
  // "/tmp/evil" and the sudo line a pattern without `^`, and "--other" a pattern without `$`. A
  // match too many would let pkill end an unrelated process.
  const struct {
    std::string command_line;
    bool matches;
  } cases[] = {
      {exe + " macos-desktop-helper", true},
      {exe + " remote-helper", false},
      {"vim /tmp/notes-on-macos-desktop-helper", false},
      {"/usr/bin/sudo -u alice " + exe + " macos-desktop-helper", false},
      {"/tmp/evil" + exe + " macos-desktop-helper", false},
      {"/Applications/Jorv Agent-app/Contents/MacOS/jorv-agent.v2+(beta) macos-desktop-helper", false},
      {exe + " macos-desktop-helper --other", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(::regexec(&re, c.command_line.c_str(), 0, nullptr, 0) == 0, c.matches) << c.command_line;
  }
  ::regfree(&re);
}

TEST(DurationText, ReadsAsTheAgentWritesDurations) {
  // The unit is the largest one that gives at least 1, and the rest becomes a fraction without
  // trailing zeros: 1500ms is "1.5s" and 1250us is "1.25ms", while 200ms stays as it is. Zero has
  // no such unit and is written in nanoseconds.
  const struct {
    std::chrono::nanoseconds d;
    std::string_view text;
  } cases[] = {{8s, "8s"},       {10s, "10s"},   {1500ms, "1.5s"}, {200ms, "200ms"},
               {1250us, "1.25ms"}, {750us, "750µs"}, {12ns, "12ns"},  {0ns, "0ns"}};
  for (const auto& c : cases) EXPECT_EQ(duration_debug(c.d), c.text);
}

// Gives each test a socket path of its own and recorded macOS tools. A test that queries a fake
// socket has to call `set_helper_owner` first; otherwise the client sees no helper of its own and
// starts one.
class HelperClient : public ::testing::Test {
 protected:
  HelperClient() {
    // A helper started for the console user binds its socket in this directory, and that user may
    // not be the account running the tests.
    dir_.give_to(user_);
    settings_.socket_path = dir_.file("helper.sock");
    // Generous: waits that end in success cost only as long as the helper really needs. Tests
    // that wait for something that never comes shorten their own.
    settings_.timings.start_deadline = 30s;
    settings_.timings.connect_retry = 50ms;
    settings_.timings.round_trip_timeout = 10s;
    // Anything that tries to start a helper without the test asking for it never reaches one.
    settings_.helper_executable = "/nonexistent/jorv-agent";
  }
  void TearDown() override {
    helpers_.end_all();
    if (HasFailure()) std::cerr << "helper output:\n" << read_file(helpers_.log_path());
  }

  // A real helper process: this build's agent, finding its socket through the environment.
  std::string real_helper(const std::string& before = "") {
    // `before` runs in the shell ahead of the agent, which lets a test delay the start or note
    // something first. `exec` then replaces the shell, so the helper keeps the process id that was
    // started.
    return helpers_.script(dir_.file("helper.sh"), before + "exec '" JORV_AGENT_BINARY "' \"$@\"\n");
  }
  // Does nothing if no helper can be reached, and ignores the outcome, because `TearDown` ends
  // whatever is left.
  void shut_down_helper() {
    auto conn = connect_macos_helper(user_.uid, settings_);
    if (conn) (void)helper_round_trip(*conn, helper_req::Shutdown{}, std::chrono::steady_clock::now() + 10s);
  }

  // `console_` needs `user_`, and `helpers_` needs `dir_`, so these declarations have to stay in
  // this order.
  const ConsoleUser user_ = test_console_user();
  ScopedConsoleUser console_{user_.name};
  FakeMacTools tools_;
  ScratchDir dir_;
  DesktopHelperSettings settings_;
  HelperProcesses helpers_{dir_.file("helper.sock")};
};

TEST_F(HelperClient, ConnectionChecksWhoServesTheSocket) {
  // Nothing has created the socket file yet. The effective uid is used throughout this test
  // because the server below runs inside the test process itself.
  auto missing = connect_macos_helper(::geteuid(), settings_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "connecting to macOS desktop helper socket");
  EXPECT_NE(missing.error().full().find("No such file or directory"), std::string::npos);

  // Binding comes before the thread starts, so the socket already exists for the connections below
  // and none of them has to wait.
  auto server = DesktopHelperServer::bind(settings_);
  ASSERT_TRUE(server);
  std::thread serving([&] { (void)server->serve(); });
  // Whatever fails below, the server is told to stop before the thread is joined.
  struct StopServing {
    // Declared after `serving` and so destroyed before it. Destroying a thread that is still
    // joinable would terminate the whole test program.
    std::thread& thread;
    const DesktopHelperSettings& settings;
    ~StopServing() {
      // On the normal path the test has already joined the thread, and there is nothing left to
      // stop.
      if (!thread.joinable()) return;
      if (auto conn = connect_macos_helper(::geteuid(), settings)) {
        (void)helper_round_trip(*conn, helper_req::Shutdown{}, std::chrono::steady_clock::now() + 10s);
      }
      thread.join();
    }
  } stop_serving{serving, settings_};
  // Expecting a uid one higher makes the check fail without needing a second account on the
  // machine.
  auto stranger = connect_macos_helper(::geteuid() + 1, settings_);
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().full(),
            fmt::format("connecting to macOS desktop helper socket: the socket is served by uid {}, not by the "
                        "console user's uid {}",
                        ::geteuid(), ::geteuid() + 1));

  auto conn = connect_macos_helper(::geteuid(), settings_);
  ASSERT_TRUE(conn) << conn.error().full();
  // Two requests go over the same connection, so an answer does not end it. The first also shows
  // that the refused attempt above did not disturb the server.
  auto displays = helper_round_trip(*conn, helper_req::ListDisplays{}, std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(displays);
  EXPECT_EQ(*displays, HelperResponse(helper_resp::Displays{}));
  auto ack = helper_round_trip(*conn, helper_req::Shutdown{}, std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(ack);
  serving.join();
}

TEST_F(HelperClient, RoundTripFailuresAreNamed) {
  // An empty reply means that the fake closes the connection after reading the request. The
  // endless line is one byte past the limit, 65537 blanks, and has to be refused for its length.
  const struct {
    const char* name;
    std::string reply;
    std::string error;
  } cases[] = {
      {"closes without answering", "", "helper closed the connection without responding"},
      {"answers garbage", "hello\n",
       "decoding helper response: expected value at line 1 column 1"},
      {"answers an unknown kind", "{\"type\":\"permission\"}\n",
       "decoding helper response: unknown variant `permission`, expected one of `ack`, `displays`, `clipboard`, "
       "`permissions`, `error`"},
      {"answers invalid UTF-8", "\xff\n", "reading helper response: stream did not contain valid UTF-8"},
      {"answers an endless line", std::string(kHelperLineLimit + 1, ' ') + "\n",
       "reading helper response: line longer than 65536 bytes"},
  };
  for (const auto& c : cases) {
    std::string received;
    FakeHelperSocket fake(settings_.socket_path, [&](int fd) {
      received = read_request_line(fd);
      send_text(fd, c.reply);
    });
    auto conn = connect_macos_helper(::geteuid(), settings_);
    ASSERT_TRUE(conn) << c.name;
    auto r = helper_round_trip(*conn, helper_req::QueryPermissions{}, std::chrono::steady_clock::now() + 10s);
    ASSERT_FALSE(r) << c.name;
    // Failures of the connection or the answer are kept apart from running out of time.
    EXPECT_FALSE(r.error().timed_out);
    // Compares the start of the text, since some errors carry further detail after the part that
    // matters here.
    EXPECT_EQ(r.error().error.full().substr(0, c.error.size()), c.error) << c.name << ": " << r.error().error.full();
    EXPECT_EQ(received, "{\"type\":\"query_permissions\"}\n");
  }
}

TEST_F(HelperClient, NoConsoleUserMeansNoQuery) {
  ScopedConsoleUser login_window("root");
  DesktopHelperClient client(settings_);
  auto r = client.query_helper_permissions();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "no interactive console user signed in");
  // The query gives up before it touches any helper: with no user there is nobody whose processes
  // it could end.
  EXPECT_TRUE(tools_.calls("pkill").empty());
}

TEST_F(HelperClient, RunningHelperOfTheSameUserIsReachedWithoutStartingAnother) {
  FakeHelperSocket fake(
      settings_.socket_path,
      [](int fd) {
        read_request_line(fd);
        send_text(fd, kGrantedLine);
      },
      user_.uid);
  DesktopHelperClient client(settings_);
  // With the owner equal to the console user, the query goes straight to the socket. The
  // executable path leads nowhere, so an attempt to start a helper could not succeed.
  client.set_helper_owner(user_);
  auto r = client.query_helper_permissions();
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(*r, kGranted);
  EXPECT_TRUE(tools_.calls("pkill").empty());
  EXPECT_EQ(client.helper_owner(), user_);
}

TEST_F(HelperClient, HelperAnswersOtherThanPermissionsFailTheQuery) {
  // An error answer becomes the query's error word for word, with the JSON escapes undone. Other
  // valid answers are named in the text, so that a mix-up of replies can be recognised.
  const struct {
    std::string reply;
    std::string error;
  } cases[] = {
      {"{\"type\":\"error\",\"message\":\"capture \\\"exploded\\\"\"}\n", "capture \"exploded\""},
      {"{\"type\":\"ack\"}\n", "unexpected macOS helper capability response: Ack"},
      {"{\"type\":\"displays\",\"displays\":[]}\n",
       "unexpected macOS helper capability response: Displays { displays: [] }"},
  };
  for (const auto& c : cases) {
    FakeHelperSocket fake(
        settings_.socket_path,
        [&](int fd) {
          read_request_line(fd);
          send_text(fd, c.reply);
        },
        user_.uid);
    DesktopHelperClient client(settings_);
    client.set_helper_owner(user_);
    auto r = client.query_helper_permissions();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), c.error);
  }
}

TEST_F(HelperClient, SilentHelperTimesOutAfterTheRoundTripLimit) {
  settings_.timings.round_trip_timeout = 300ms;  // the answer never comes
  // A handler that returned after the first read would close the connection, and the client would
  // report that instead of a timeout.
  FakeHelperSocket fake(
      settings_.socket_path,
      [](int fd) {
        read_request_line(fd);
        read_request_line(fd);  // holds the connection until the client leaves
      },
      user_.uid);
  DesktopHelperClient client(settings_);
  client.set_helper_owner(user_);
  const auto start = std::chrono::steady_clock::now();
  auto r = client.query_helper_permissions();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "macOS desktop helper did not respond to QueryPermissions within 300ms");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST_F(HelperClient, HelperThatNeverOpensItsSocketTimesOut) {
  // This program exits at once with success. The client does not treat that as an answer and keeps
  // trying to connect until the deadline.
  settings_.helper_executable = "/bin/true";
  settings_.timings.start_deadline = 600ms;
  DesktopHelperClient client(settings_);
  const auto start = std::chrono::steady_clock::now();
  auto r = client.query_helper_permissions();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "timed out waiting for macOS desktop helper to start");
  // Entry 0 is the timeout and entry 1 the last failed connection attempt, so the reason for the
  // wait survives in the error.
  ASSERT_GE(r.error().chain().size(), 2u);
  EXPECT_EQ(r.error().chain()[1], "connecting to macOS desktop helper socket");
  EXPECT_GE(elapsed, 600ms);
  EXPECT_LT(elapsed, 20s) << "the test's deadline, not the fixture's";
  EXPECT_EQ(client.helper_owner(), std::nullopt);
}

// A query asked to stop, because its connection session has ended, starts no helper and gives up
// whichever wait it is in at once rather than after the start deadline or the round-trip limit.
TEST_F(HelperClient, StoppedQueryStartsNoHelperAndGivesUpItsWait) {
  enum class Stage { BeforeStarting, WaitingForTheSocket, WaitingForTheAnswer };
  const struct {
    const char* name;
    Stage stage;
  } cases[] = {
      {"stopped before it starts a helper", Stage::BeforeStarting},
      {"stopped while the new helper has not opened its socket", Stage::WaitingForTheSocket},
      {"stopped while the helper has not answered", Stage::WaitingForTheAnswer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string started = dir_.file("started");
    // The marker file tells whether a helper was started. One left by the previous case would give
    // a false answer.
    std::filesystem::remove(started);
    std::atomic<bool> asked{false};
    std::optional<FakeHelperSocket> silent;
    // Both limits are 60s, far above the 20s checked below, so a query that ignored the stop
    // request would fail the time check.
    DesktopHelperClient client([&] {
      DesktopHelperSettings s = settings_;
      s.timings.start_deadline = 60s;
      s.timings.round_trip_timeout = 60s;
      // Leaves the marker and then sleeps without opening a socket, which keeps the client waiting
      // for one.
      s.helper_executable = helpers_.script(dir_.file("never-listens.sh"), "touch '" + started + "'\nexec sleep 120\n");
      return s;
    }());
    std::stop_source stop;
    std::function<bool()> ready = [] { return true; };
    if (c.stage == Stage::WaitingForTheSocket) ready = [&] { return std::filesystem::exists(started); };
    if (c.stage == Stage::WaitingForTheAnswer) {
      // Sends this case to the silent fake instead of starting a helper, so the stop arrives
      // during the wait for an answer.
      client.set_helper_owner(user_);
      silent.emplace(settings_.socket_path, [&](int fd) {
        read_request_line(fd);
        asked = true;
        read_request_line(fd);  // holds the connection until the client leaves
      }, user_.uid);
      ready = [&] { return asked.load(); };
    }
    // Requested here and not left to the thread, which might get its turn after the query has
    // already started a helper.
    if (c.stage == Stage::BeforeStarting) stop.request_stop();
    // Requests the stop once the query is known to have reached the stage under test. The thread
    // is joined when the iteration ends, before the objects it refers to are destroyed.
    std::jthread stopper([&] {
      wait_until(ready);
      stop.request_stop();
    });

    const auto start = std::chrono::steady_clock::now();
    auto r = client.query_helper_permissions(stop.get_token());
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "the permission query was stopped");
    EXPECT_LT(elapsed, 20s) << "the query sat out its own limit";
    EXPECT_EQ(std::filesystem::exists(started), c.stage == Stage::WaitingForTheSocket) << "helpers started";
    // Helpers of the user are ended before one starts, and the one it had started is not left
    // behind; a query that started none ends nothing.
    EXPECT_EQ(tools_.calls("pkill").size(), c.stage == Stage::WaitingForTheSocket ? 2u : 0u);
    // `tools_` is shared by the cases. Without clearing its record, the two pkill calls of the
    // second case would be counted in the third.
    std::filesystem::remove(tools_.state_dir() + "/calls");
    // The recorded pkill ends no process, so the sleeping script has to be ended here.
    helpers_.end_all();
  }
}

TEST_F(HelperClient, HelperThatCannotBeStartedLeavesTheOwnerAlone) {
  // The byte 0xff cannot occur in UTF-8, so the path is refused when the helper is about to be
  // started. The error carries no timeout text, which shows that it does not come from waiting for
  // the socket.
  settings_.helper_executable = "/opt/jorv-\xff/jorv-agent";
  DesktopHelperClient client(settings_);
  auto r = client.query_helper_permissions();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "agent binary path is not valid UTF-8");
  EXPECT_EQ(client.helper_owner(), std::nullopt);
}

TEST_F(HelperClient, LateHelperIsReachedOnARetry) {
  // For the first 0.7s there is no socket and the attempts, 50ms apart, fail. A later attempt gets
  // through, which is why the query cannot finish in less than 700ms.
  settings_.helper_executable = real_helper("sleep 0.7\n");
  DesktopHelperClient client(settings_);
  const auto start = std::chrono::steady_clock::now();
  auto r = client.query_helper_permissions();
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 700ms);
  EXPECT_EQ(*r, (PermissionState{false, false, false, 0})) << "the stand-in grants nothing by default";
  // Recorded because the helper answered; this is what lets the next query reuse it.
  EXPECT_EQ(client.helper_owner(), user_);
  shut_down_helper();
}

TEST_F(HelperClient, NewConsoleUserReplacesThePreviousUsersHelpers) {
  // The helper notes whether the previous socket file was still there when it started.
  write_file(settings_.socket_path, "previous user's socket");
  // The script writes "present" or "absent" before it becomes the agent. "absent" shows that the
  // old file was removed before the start and not by the helper itself when it bound its socket.
  settings_.helper_executable = real_helper("[ -e '" + settings_.socket_path + "' ] && echo present > '" +
                                            dir_.file("seen") + "' || echo absent > '" + dir_.file("seen") + "'\n");
  DesktopHelperClient client(settings_);
  // The recorded owner differs from the user now at the console, so the running helper may not be
  // reused.
  client.set_helper_owner(ConsoleUser{"bob", 502});
  auto r = client.query_helper_permissions();
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(read_file(dir_.file("seen")), "absent\n");
  const std::string pattern = stale_helper_pattern(*settings_.helper_executable);
  EXPECT_EQ(tools_.calls("pkill"), (std::vector<std::string>{fmt::format("pkill -u 502 -f {}", pattern),
                                                             fmt::format("pkill -u {} -f {}", user_.uid, pattern)}))
      << "the previous user's helpers, then whatever the new user still runs";
  EXPECT_EQ(client.helper_owner(), user_);
  shut_down_helper();
}

TEST_F(HelperClient, HelperRunningAsAnotherUserIsNotTrusted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a console user other than the test's own account";
  // The client's own helper never opens its socket; once it has been started, another user (the
  // test's own, root when it runs as root) takes the socket path.
  settings_.helper_executable = helpers_.script(dir_.file("slow-helper.sh"), "touch '" + dir_.file("started") +
                                                                                 "'\nexec sleep 30\n");
  // A helper of the wrong user does not end the query at once, so it runs to this deadline. The
  // time has to be enough for the start and for the other user to take the socket.
  settings_.timings.start_deadline = 3s;
  std::optional<FakeHelperSocket> stranger;
  std::thread squat([&] {
    if (!wait_until([&] { return std::filesystem::exists(dir_.file("started")); })) return;
    // No uid is given, so the socket is served as the account running the test, which is not the
    // console user here.
    stranger.emplace(settings_.socket_path, [](int fd) { read_request_line(fd); });
  });
  DesktopHelperClient client(settings_);
  auto r = client.query_helper_permissions();
  // Joined ahead of the first ASSERT, because a failed one returns from the test, and destroying
  // an unjoined thread would end the program.
  squat.join();
  ASSERT_TRUE(stranger && stranger->listening());
  ASSERT_FALSE(r);
  // The wrong owner counts as one more failed attempt, so it appears beneath the timeout as the
  // last reason.
  EXPECT_EQ(r.error().full(),
            fmt::format("timed out waiting for macOS desktop helper to start: connecting to macOS desktop helper "
                        "socket: the socket is served by uid {}, not by the console user's uid {}",
                        ::geteuid(), user_.uid));
  EXPECT_EQ(client.helper_owner(), std::nullopt);
}

// A daemon that restarts knows nothing of the helper its predecessor started. Each new daemon
// must end up answered by a helper of its own, with exactly one helper running.
TEST_F(HelperClient, RestartedDaemonEndsTheHelperItsPredecessorLeft) {
  FakeMacTools tools(FakeMacTools::Pkill::Real);
  // A path of this test's own, so pkill cannot reach helpers of other tests running alongside. The
  // helper runs under that name, as the command line pkill matches.
  settings_.helper_executable =
      helpers_.script(dir_.file("jorv-agent"), "exec -a \"$0\" '" JORV_AGENT_BINARY "' \"$@\"\n");
  const std::string fixture = dir_.file("fixture");
  ScopedEnvVar fixture_env(std::string(platform::standin::kFixtureEnv), fixture);
  for (uint32_t daemon = 1; daemon <= 4; ++daemon) {
    // A helper reads the fixture once, when it starts: the display count tells which one answers.
    write_file(fixture, fmt::format("screen_recording=1\naccessibility=1\ndisplays={}\n", daemon));
    // A new client starts with no owner, like a daemon after a restart. What carries over from the
    // previous round is the running helper and its socket.
    DesktopHelperClient client(settings_);
    auto r = client.query_helper_permissions();
    ASSERT_TRUE(r) << r.error().full();
    // In round 2 the old helper would still report 1 display, as it read the file before it was
    // rewritten. Only a helper started in this round can report 2.
    EXPECT_EQ(r->display_count, daemon) << "daemon " << daemon << " was answered by an older helper";
    // The signalled helper may take a moment to exit, so the count is given time to fall to one.
    EXPECT_TRUE(wait_until([&] { return helpers_.running() == 1; }))
        << helpers_.running() << " helpers run after daemon " << daemon << " started its own";
  }
  shut_down_helper();
}

}  // namespace
}  // namespace jorv
