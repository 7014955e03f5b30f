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
#include "tests/agent/support/desktop_helper_support.h"

namespace jorv {
namespace {

using namespace std::chrono_literals;
using testing::deskhelper::FakeHelperSocket;
using testing::deskhelper::FakeMacTools;
using testing::deskhelper::HelperProcesses;
using testing::deskhelper::read_file;
using testing::deskhelper::read_request_line;
using testing::deskhelper::ScratchDir;
using testing::deskhelper::send_text;
using testing::deskhelper::wait_until;
using testing::deskhelper::write_file;

const std::string kGrantedLine =
    "{\"type\":\"permissions\",\"state\":{\"screen_recording\":true,\"accessibility\":false,"
    "\"input_monitoring\":false,\"display_count\":2}}\n";
const PermissionState kGranted{true, false, false, 2};
const ConsoleUser kAlice{"alice", 501};

TEST(StaleHelperPattern, MatchesOnlyThisExecutableRunningTheSubcommand) {
  const std::string exe = "/Applications/Jorv Agent.app/Contents/MacOS/jorv-agent.v2+(beta)";
  const std::string pattern = stale_helper_pattern(exe);
  EXPECT_EQ(pattern, "^/Applications/Jorv Agent\\.app/Contents/MacOS/jorv-agent\\.v2\\+\\(beta\\) macos-desktop-helper$");
  regex_t re;
  ASSERT_EQ(::regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NOSUB), 0);  // pkill's dialect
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
  const struct {
    std::chrono::nanoseconds d;
    std::string_view text;
  } cases[] = {{8s, "8s"},       {10s, "10s"},   {1500ms, "1.5s"}, {200ms, "200ms"},
               {1250us, "1.25ms"}, {750us, "750µs"}, {12ns, "12ns"},  {0ns, "0ns"}};
  for (const auto& c : cases) EXPECT_EQ(duration_debug(c.d), c.text);
}

TEST(ConsoleLauncher, MacosFormBootstrapsIntoTheUsersSessionThenDropsToTheUser) {
  EXPECT_EQ(platform::launchctl_asuser_command(501, "alice", "/opt/jorv/jorv-agent", {"macos-desktop-helper"}),
            (platform::LaunchCommand{"/bin/launchctl",
                                     {"asuser", "501", "/usr/bin/sudo", "-u", "alice", "/opt/jorv/jorv-agent",
                                      "macos-desktop-helper"}}));
}

class HelperClient : public ::testing::Test {
 protected:
  HelperClient() {
    tools_.console_user("alice", "501\n");
    settings_.socket_path = dir_.file("helper.sock");
    // Generous: waits that end in success cost only as long as the helper really needs. Tests
    // that wait for something that never comes shorten their own.
    settings_.timings.start_deadline = 30s;
    settings_.timings.connect_retry = 50ms;
    settings_.timings.round_trip_timeout = 10s;
    // Anything that tries to start a helper without the test asking for it fails loudly.
    settings_.helper_executable = "/nonexistent/jorv-agent";
  }
  void TearDown() override {
    helpers_.end_all();
    if (HasFailure()) std::cerr << "helper output:\n" << read_file(helpers_.log_path());
  }

  // A real helper process: this build's agent, finding its socket through the environment.
  std::string real_helper(const std::string& before = "") {
    return helpers_.script(dir_.file("helper.sh"), before + "exec '" JORV_AGENT_BINARY "' \"$@\"\n");
  }
  void shut_down_helper() {
    auto conn = connect_macos_helper(::geteuid(), settings_);
    if (conn) (void)helper_round_trip(*conn, helper_req::Shutdown{}, std::chrono::steady_clock::now() + 10s);
  }

  FakeMacTools tools_;
  ScratchDir dir_;
  DesktopHelperSettings settings_;
  HelperProcesses helpers_{dir_.file("helper.sock")};
};

TEST_F(HelperClient, ConnectionChecksWhoServesTheSocket) {
  auto missing = connect_macos_helper(::geteuid(), settings_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "connecting to macOS desktop helper socket");
  EXPECT_NE(missing.error().full().find("No such file or directory"), std::string::npos);

  auto server = DesktopHelperServer::bind(settings_);
  ASSERT_TRUE(server);
  std::thread serving([&] { (void)server->serve(); });
  // Whatever fails below, the server is told to stop before the thread is joined.
  struct StopServing {
    std::thread& thread;
    const DesktopHelperSettings& settings;
    ~StopServing() {
      if (!thread.joinable()) return;
      if (auto conn = connect_macos_helper(::geteuid(), settings)) {
        (void)helper_round_trip(*conn, helper_req::Shutdown{}, std::chrono::steady_clock::now() + 10s);
      }
      thread.join();
    }
  } stop_serving{serving, settings_};
  auto stranger = connect_macos_helper(::geteuid() + 1, settings_);
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().full(),
            fmt::format("connecting to macOS desktop helper socket: the socket is served by uid {}, not by the "
                        "console user's uid {}",
                        ::geteuid(), ::geteuid() + 1));

  auto conn = connect_macos_helper(::geteuid(), settings_);
  ASSERT_TRUE(conn) << conn.error().full();
  auto displays = helper_round_trip(*conn, helper_req::ListDisplays{}, std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(displays);
  EXPECT_EQ(*displays, HelperResponse(helper_resp::Displays{}));
  auto ack = helper_round_trip(*conn, helper_req::Shutdown{}, std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(ack);
  serving.join();
}

TEST_F(HelperClient, RoundTripFailuresAreNamed) {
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
    EXPECT_FALSE(r.error().timed_out);
    EXPECT_EQ(r.error().error.full().substr(0, c.error.size()), c.error) << c.name << ": " << r.error().error.full();
    EXPECT_EQ(received, "{\"type\":\"query_permissions\"}\n");
  }
}

TEST_F(HelperClient, NoConsoleUserMeansNoQuery) {
  tools_.console_user("root", "0\n");
  DesktopHelperClient client(settings_);
  auto r = client.query_helper_permissions();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "no interactive console user signed in");
  EXPECT_TRUE(tools_.calls("pkill").empty());
}

TEST_F(HelperClient, RunningHelperOfTheSameUserIsReachedWithoutStartingAnother) {
  FakeHelperSocket fake(settings_.socket_path, [](int fd) {
    read_request_line(fd);
    send_text(fd, kGrantedLine);
  });
  DesktopHelperClient client(settings_);
  client.set_helper_owner(kAlice);
  auto r = client.query_helper_permissions();
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(*r, kGranted);
  EXPECT_TRUE(tools_.calls("pkill").empty());
  EXPECT_EQ(client.helper_owner(), kAlice);
}

TEST_F(HelperClient, HelperAnswersOtherThanPermissionsFailTheQuery) {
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
    FakeHelperSocket fake(settings_.socket_path, [&](int fd) {
      read_request_line(fd);
      send_text(fd, c.reply);
    });
    DesktopHelperClient client(settings_);
    client.set_helper_owner(kAlice);
    auto r = client.query_helper_permissions();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), c.error);
  }
}

TEST_F(HelperClient, SilentHelperTimesOutAfterTheRoundTripLimit) {
  settings_.timings.round_trip_timeout = 300ms;  // the answer never comes
  FakeHelperSocket fake(settings_.socket_path, [](int fd) {
    read_request_line(fd);
    read_request_line(fd);  // holds the connection until the client leaves
  });
  DesktopHelperClient client(settings_);
  client.set_helper_owner(kAlice);
  const auto start = std::chrono::steady_clock::now();
  auto r = client.query_helper_permissions();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "macOS desktop helper did not respond to QueryPermissions within 300ms");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST_F(HelperClient, HelperThatNeverOpensItsSocketTimesOut) {
  settings_.helper_executable = "/bin/true";
  settings_.timings.start_deadline = 600ms;
  DesktopHelperClient client(settings_);
  const auto start = std::chrono::steady_clock::now();
  auto r = client.query_helper_permissions();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "timed out waiting for macOS desktop helper to start");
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
    std::filesystem::remove(started);
    std::atomic<bool> asked{false};
    std::optional<FakeHelperSocket> silent;
    DesktopHelperClient client([&] {
      DesktopHelperSettings s = settings_;
      s.timings.start_deadline = 60s;
      s.timings.round_trip_timeout = 60s;
      s.helper_executable = helpers_.script(dir_.file("never-listens.sh"), "touch '" + started + "'\nexec sleep 120\n");
      return s;
    }());
    std::stop_source stop;
    std::function<bool()> ready = [] { return true; };
    if (c.stage == Stage::WaitingForTheSocket) ready = [&] { return std::filesystem::exists(started); };
    if (c.stage == Stage::WaitingForTheAnswer) {
      client.set_helper_owner(kAlice);
      silent.emplace(settings_.socket_path, [&](int fd) {
        read_request_line(fd);
        asked = true;
        read_request_line(fd);  // holds the connection until the client leaves
      });
      ready = [&] { return asked.load(); };
    }
    if (c.stage == Stage::BeforeStarting) stop.request_stop();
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
    // The helper it had started, and only that one, is not left behind.
    EXPECT_EQ(tools_.calls("pkill").size(), c.stage == Stage::WaitingForTheSocket ? 1u : 0u);
    std::filesystem::remove(tools_.state_dir() + "/calls");
    helpers_.end_all();
  }
}

TEST_F(HelperClient, HelperThatCannotBeStartedLeavesTheOwnerAlone) {
  DesktopHelperClient client(settings_);
  auto r = client.query_helper_permissions();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "spawning macOS desktop helper for uid 501");
  EXPECT_EQ(client.helper_owner(), std::nullopt);
}

TEST_F(HelperClient, LateHelperIsReachedOnARetry) {
  settings_.helper_executable = real_helper("sleep 0.7\n");
  DesktopHelperClient client(settings_);
  const auto start = std::chrono::steady_clock::now();
  auto r = client.query_helper_permissions();
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 700ms);
  EXPECT_EQ(*r, (PermissionState{false, false, false, 0})) << "the stand-in grants nothing by default";
  EXPECT_EQ(client.helper_owner(), kAlice);
  shut_down_helper();
}

TEST_F(HelperClient, NewConsoleUserReplacesThePreviousUsersHelpers) {
  // The helper notes whether the previous socket file was still there when it started.
  write_file(settings_.socket_path, "previous user's socket");
  settings_.helper_executable = real_helper("[ -e '" + settings_.socket_path + "' ] && echo present > '" +
                                            dir_.file("seen") + "' || echo absent > '" + dir_.file("seen") + "'\n");
  DesktopHelperClient client(settings_);
  client.set_helper_owner(ConsoleUser{"bob", 502});
  auto r = client.query_helper_permissions();
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(read_file(dir_.file("seen")), "absent\n");
  EXPECT_EQ(tools_.calls("pkill"),
            std::vector<std::string>{fmt::format("pkill -u {} -f {}", platform::console_launch_uid(502),
                                                 stale_helper_pattern(*settings_.helper_executable))});
  EXPECT_EQ(client.helper_owner(), kAlice);
  shut_down_helper();
}

TEST_F(HelperClient, HelperRunningAsAnotherUserIsNotTrusted) {
  if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/setpriv")) {
    GTEST_SKIP() << "needs root to run a helper as another user";
  }
  // A helper of `nobody` holds the socket path first; the socket folder must let it in.
  ::chmod(dir_.path().c_str(), 0777);
  DesktopHelperSettings other_user = settings_;
  other_user.helper_executable = helpers_.script(
      dir_.file("other-user.sh"),
      "exec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups '" JORV_AGENT_BINARY "' \"$@\"\n");
  ASSERT_TRUE(DesktopHelperClient(other_user).spawn_desktop_helper(kAlice));
  ASSERT_TRUE(wait_until([&] { return connect_macos_helper(65534, settings_).has_value(); }))
      << "the other user's helper never opened its socket";

  // The client's own helper never comes up, so its short wait meets only the stranger's socket.
  settings_.helper_executable = "/bin/true";
  settings_.timings.start_deadline = 500ms;
  DesktopHelperClient client(settings_);
  auto r = client.query_helper_permissions();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "timed out waiting for macOS desktop helper to start");
  EXPECT_EQ(r.error().full(),
            fmt::format("timed out waiting for macOS desktop helper to start: connecting to macOS desktop helper "
                        "socket: the socket is served by uid 65534, not by the console user's uid {}",
                        platform::console_launch_uid(kAlice.uid)));
  EXPECT_EQ(client.helper_owner(), std::nullopt);

  // Root may still talk to it, to end it.
  auto conn = connect_macos_helper(65534, settings_);
  ASSERT_TRUE(conn) << conn.error().full();
  EXPECT_TRUE(helper_round_trip(*conn, helper_req::Shutdown{}, std::chrono::steady_clock::now() + 10s));
}

}  // namespace
}  // namespace jorv
