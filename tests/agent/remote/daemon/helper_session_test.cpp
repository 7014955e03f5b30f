// The daemon's side of a remote helper, black-box against fake helper processes (bash scripts run
// as `nobody` through the real launcher): the hand-shake's failures, what the relay forwards and
// drops, the synthesized close, the registration, and the group kill with its reap.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "agent/remote/daemon/helper_session.h"
#include "shared/agent_message.h"
#include "tests/agent/support/fake_tools.h"
#include "tests/agent/support/log_capture.h"
#include "tests/agent/support/proc_state.h"
#include "tests/agent/support/run_io.h"
#include "tests/agent/support/temp_dir.h"

namespace jorv {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ScopedEnv;

constexpr std::string_view kDevice = "dev-1";
constexpr std::string_view kSession = "sess-1";

// A fake helper: a bash script that connects back like the real one, then runs `body` with the
// connection on descriptor 3. $D is a folder `nobody` may write.
class FakeHelper : public ::testing::Test {
 protected:
  FakeHelper() {
    ::chmod(dir_.path().c_str(), 0777);
    registry_ = HelperSessionRegistry{std::make_shared<std::atomic<bool>>(false), std::make_shared<HelperMap>(),
                                      std::make_shared<PendingCloseMap>(), std::make_shared<PendingIceMap>()};
  }

  void script(const std::string& body) {
    const std::string path = dir_.file("helper.sh");
    std::ofstream(path) << "#!/bin/bash\nD='" << dir_.path() << "'\necho $$ > \"$D/pid\"\n"
                        << "for f in /proc/$$/fd/*; do readlink \"$f\"; done > \"$D/fds\"\n"
                        << "port=${3##*:}\n"
                        << "exec 3<>/dev/tcp/127.0.0.1/$port || exit 1\n"
                        << body << "\n";
    ::chmod(path.c_str(), 0755);
    launch_.executable = path;
  }
  // Lines the script can `cat "$D/lines" >&3`.
  void lines(const std::vector<std::string>& ls) {
    std::ofstream out(dir_.file("lines"));
    for (const auto& l : ls) out << l << "\n";
  }

  HelperSessionInputs inputs(OutboundSender out) {
    RemoteHelperContext ctx;
    ctx.timings.connect_back = 3s;
    ctx.timings.authenticate = 3s;
    ctx.timings.send_limit = 300ms;
    ctx.timings.state_poll = 1h;
    ctx.kill_delay = 200ms;
    ctx.launch = launch_;
    ctx.launch.log_path = dir_.file("no-such-log");
    ctx.pool = pool_.get_executor();
    return HelperSessionInputs{std::string(kDevice), std::move(out), registry_, ctx};
  }

  // Runs a relay session task, then collects what reaches the server until a
  // `remote_desktop_closed` arrives (or `until_registered`: until the helper is registered).
  std::vector<AgentMessage> run_session(bool until_registered = false) {
    auto [tx, rx] = async::make_bounded_queue<AgentMessage>(64);
    std::vector<AgentMessage> got;
    testing::run_io(io_, [&](OutboundSender out, OutboundReceiver in) -> asio::awaitable<void> {
      co_await run_relay_session_via_helper(inputs(std::move(out)), std::string(kSession), 640, 360, 30, std::nullopt,
                                            std::nullopt);
      if (until_registered) co_return;
      for (;;) {
        auto m = co_await in.receive();
        if (!m) co_return;
        const bool closed = std::holds_alternative<agent_msg::RemoteDesktopClosed>(*m);
        got.push_back(std::move(*m));
        if (closed) co_return;
      }
    }(std::move(tx), std::move(rx)));
    return got;
  }

  std::size_t helper_count() {
    return testing::run_io(io_, [](std::shared_ptr<HelperMap> h) -> asio::awaitable<std::size_t> {
      auto map = co_await h->lock();
      co_return map->size();
    }(registry_.helpers));
  }

  pid_t helper_pid() const { return std::stoi(testing::file_text(dir_.file("pid"))); }

  testing::TempDir dir_;
  RemoteHelperLaunch launch_;
  // The context outlives the registry: a helper entry's end wakes tasks waiting on its queue.
  asio::io_context io_;
  HelperSessionRegistry registry_;
  asio::thread_pool pool_{2};
  ScopedEnv console_{"JORV_STANDIN_CONSOLE_USER", "nobody"};
};

std::string closed_detail(const AgentMessage& m) {
  const auto* c = std::get_if<agent_msg::RemoteDesktopClosed>(&m);
  if (c == nullptr) return "<not a close: " + std::string(agent_message_tag(m)) + ">";
  EXPECT_EQ(c->reason, CloseReason::AgentClosed);
  EXPECT_EQ(c->session_id, kSession);
  EXPECT_EQ(c->device_id, kDevice);
  return c->detail.value_or("<none>");
}

TEST_F(FakeHelper, AFailedStartIsOneCloseWithTheWholeChainAndLeavesNoHelper) {
  struct Case {
    std::string name;
    std::optional<std::string> console_user;
    std::string body;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"no console user", std::nullopt, "exit 0",
       "spawning remote-desktop helper process: no interactive console user is available for macOS remote desktop"},
      {"system account", "daemon", "exit 0",
       "spawning remote-desktop helper process: no interactive console user is available for macOS remote desktop"},
      {"wrong token", "nobody", "printf '%064d\\n' 7 >&3; sleep 30", "helper sent an invalid auth token"},
      {"overlong token line", "nobody", "printf '%0200d\\n' 7 >&3; sleep 30", "helper sent an invalid auth token"},
      {"silence", "nobody", "sleep 30", "helper did not authenticate in time"},
      {"closes before its token", "nobody", "exit 0", "helper closed before authenticating"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_.file("pid"));
    ScopedEnv user("JORV_STANDIN_CONSOLE_USER", c.console_user);
    script(c.body);
    const auto started = std::chrono::steady_clock::now();
    auto got = run_session();
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(closed_detail(got[0]), c.detail);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(helper_count(), 0U);
    if (c.console_user == "nobody") {
      // Killed, and reaped by the event loop: no process, not even a zombie.
      const pid_t pid = helper_pid();
      EXPECT_TRUE(testing::reaped_soon(pid, [&] { testing::pump(io_); }));
    }
  }
}

TEST_F(FakeHelper, AHelperThatNeverConnectsTimesOut) {
  script("");  // overwritten below: never connects
  std::ofstream(launch_.executable.value()) << "#!/bin/bash\nsleep 30\n";
  auto got = run_session();
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(closed_detail(got[0]), "helper did not connect back within 3s");
}

AgentMessage frame(std::string_view device, std::string_view session) {
  return agent_msg::RemoteDesktopFrame{std::string(device), std::string(session), 4, 2, "jpeg", "AAAA", Envelope::now()};
}
AgentMessage diagnostic(std::string code, std::string message) {
  return agent_msg::RemoteDesktopDiagnostic{std::string(kDevice), std::string(kSession), std::move(code), "warning",
                                            std::move(message), Envelope::now()};
}

TEST_F(FakeHelper, TheRelayForwardsOnlyTheSessionsOwnReportsThenSynthesizesOneClose) {
  testing::LogCapture logs;
  AgentMessage displays = agent_msg::RemoteDesktopDisplays{std::string(kDevice), std::string(kSession), {}, Envelope::now()};
  lines({
      "   \t ",                                                  // white space only: nothing
      "{\"kind\":\"remote_clipboard\",\"text\":\"secret-words\"",  // unparseable: logged by size only
      encode_agent_message(frame(kDevice, "other-session")),       // forged session
      encode_agent_message(frame("other-device", kSession)),       // forged device
      encode_agent_message(agent_msg::RemoteDesktopVideoChunk{std::string(kDevice), std::string(kSession), 4, 2,
                                                              VideoCodec::H264Software, true, "AAAA", Envelope::now()}),
      encode_agent_message(AgentMessage(agent_msg::Heartbeat{})),  // not a helper's kind at all
      encode_agent_message(diagnostic("input_failed", "SendInput failed: no")),  // kept for the log
      encode_agent_message(diagnostic("Input_Failed", "case differs")),          // forwarded
      encode_agent_message(frame(kDevice, kSession)) + "\r",                     // CRLF line
  });
  // The last line has no newline before the end of the stream.
  script("printf '%s\\n' \"$JORV_HELPER_TOKEN\" >&3; read -r req <&3; printf '%s\\n' \"$req\" > \"$D/request\"\n"
         "cat \"$D/lines\" >&3; printf '%s' '" + encode_agent_message(displays) + "' >&3; exit 0");
  auto got = run_session();

  std::vector<std::string> kinds;
  for (const auto& m : got) kinds.emplace_back(agent_message_tag(m));
  EXPECT_EQ(kinds, (std::vector<std::string>{"remote_desktop_diagnostic", "remote_desktop_frame",
                                             "remote_desktop_displays", "remote_desktop_closed"}));
  ASSERT_EQ(got.size(), 4U);
  EXPECT_EQ(std::get<agent_msg::RemoteDesktopDiagnostic>(got[0]).code, "Input_Failed");
  EXPECT_EQ(closed_detail(got[3]),
            "helper process exited without sending a close message (helper closed its connection (process likely "
            "exited or crashed))");

  // The helper got the session's request as its first line.
  auto request = decode_server_message(testing::file_text(dir_.file("request")));
  ASSERT_TRUE(request);
  const auto* relay = std::get_if<server_msg::RemoteDesktopRelayRequest>(&*request);
  ASSERT_NE(relay, nullptr);
  EXPECT_EQ(relay->session_id, kSession);
  EXPECT_EQ(relay->target_width, 640U);

  EXPECT_EQ(logs.matching("helper sent an unparseable line").size(), 1U);
  EXPECT_TRUE(logs.matching("secret-words").empty());
  EXPECT_EQ(logs.matching("dropping helper message").size(), 4U);
  EXPECT_EQ(logs.matching("helper SendInput result").size(), 1U);
}

TEST_F(FakeHelper, AHelpersOwnCloseIsForwardedWithoutASynthesizedOne) {
  AgentMessage own = agent_msg::RemoteDesktopClosed{std::string(kDevice), std::string(kSession),
                                                    CloseReason::AgentClosed, "capture ended", Envelope::now()};
  lines({encode_agent_message(own)});
  script("printf '%s\\n' \"$JORV_HELPER_TOKEN\" >&3; cat \"$D/lines\" >&3; exit 0");
  auto [tx, rx] = async::make_bounded_queue<AgentMessage>(64);
  std::vector<AgentMessage> got;
  testing::run_io(io_, [&](OutboundSender out, OutboundReceiver in) -> asio::awaitable<void> {
    co_await run_relay_session_via_helper(inputs(std::move(out)), std::string(kSession), 640, 360, 30, std::nullopt,
                                          std::nullopt);
    // Every sender but the reader's is gone: the queue ends when the reader does.
    while (auto m = co_await in.receive()) got.push_back(std::move(*m));
  }(std::move(tx), std::move(rx)));
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(closed_detail(got[0]), "capture ended");
}

TEST_F(FakeHelper, ARegisteredHelperGetsCommandsAndItsLastShareKillsItsWholeGroup) {
  // The helper forks a child of its own, passes the daemon's later commands into a file and then
  // waits for ever.
  script("sleep 300 & echo $! > \"$D/child\"\n"
         "printf '%s\\n' \"$JORV_HELPER_TOKEN\" >&3\n"
         "while read -r line <&3; do printf '%s\\n' \"$line\" >> \"$D/commands\"; done\n"
         "sleep 300");
  (void)run_session(/*until_registered=*/true);
  ASSERT_EQ(helper_count(), 1U);
  const pid_t pid = helper_pid();
  const pid_t child = std::stoi(testing::file_text(dir_.file("child")));
  EXPECT_TRUE(testing::still_running(pid));
  // None of the daemon's sockets (its server connection, the helper listener) reached the helper.
  EXPECT_EQ(testing::file_text(dir_.file("fds")).find("socket:"), std::string::npos) << testing::file_text(dir_.file("fds"));

  // A command through the registered handle reaches the helper as one line.
  testing::run_io(io_, [](std::shared_ptr<HelperMap> helpers) -> asio::awaitable<void> {
    auto map = co_await helpers->lock();
    ServerMessage select = server_msg::RemoteDesktopSelectDisplay{std::string(kSession), 2};
    (void)co_await map->at(std::string(kSession)).commands.send(std::move(select));
  }(registry_.helpers));
  std::string commands;
  for (int i = 0; i < 200 && commands.find("remote_desktop_select_display") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
    commands = testing::file_text(dir_.file("commands"));
  }
  EXPECT_NE(commands.find("\"display_id\":2"), std::string::npos) << commands;

  // Dropping the registry's entry, the last share, kills the group and reaps the helper.
  testing::run_io(io_, [](std::shared_ptr<HelperMap> helpers) -> asio::awaitable<void> {
    auto map = co_await helpers->lock();
    map->clear();
  }(registry_.helpers));
  EXPECT_TRUE(testing::ends_soon(child));
  EXPECT_TRUE(testing::reaped_soon(pid, [&] { testing::pump(io_); }));  // not even a zombie
}

TEST_F(FakeHelper, ConnectionsThatDoNotSendTheTokenAreClosedAndTheHelpersOwnIsTaken) {
  struct Case {
    std::string name;
    std::string squatter;  // what another local process does first on the helper's port
    std::size_t refusals;  // logged; a silent connection is still waited on when the helper's is taken
  };
  const std::vector<Case> cases = {
      {"a wrong first line", "printf 'not the token\\n' >&4", 1},
      {"a connection closed at once", "exec 4>&-", 1},
      {"a connection held open in silence", ":", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    // The squatter's connection comes first, then the helper's own.
    script("");
    std::ofstream(launch_.executable.value())
        << "#!/bin/bash\nD='" << dir_.path() << "'\necho $$ > \"$D/pid\"\nport=${3##*:}\n"
        << "exec 4<>/dev/tcp/127.0.0.1/$port || exit 1\n" << c.squatter << "\nsleep 0.3\n"
        << "exec 3<>/dev/tcp/127.0.0.1/$port || exit 1\nprintf '%s\\n' \"$JORV_HELPER_TOKEN\" >&3\nsleep 30\n";
    (void)run_session(/*until_registered=*/true);
    EXPECT_EQ(helper_count(), 1U);
    EXPECT_EQ(logs.matching("closed a connection on the helper port that did not send the token").size(), c.refusals);
    const pid_t pid = helper_pid();
    testing::run_io(io_, [](std::shared_ptr<HelperMap> helpers) -> asio::awaitable<void> {
      auto map = co_await helpers->lock();
      map->clear();
    }(registry_.helpers));
    EXPECT_TRUE(testing::reaped_soon(pid, [&] { testing::pump(io_); }));
  }
}

}  // namespace
}  // namespace jorv
