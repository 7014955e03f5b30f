// The real `remote-helper` end to end: started by the daemon's session task as `nobody` against
// the stand-in screen, input log and clipboard tools, it streams relay frames, injects the
// operator's input, answers clipboard reads and exits by itself on the operator's close.

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "agent/remote/daemon/helper_process.h"
#include "agent/remote/daemon/helper_session.h"
#include "shared/agent_message.h"
#include "tests/agent/support/desktop_helper_support.h"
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

// Runs the built agent binary as a helper process and talks to it the way the daemon does:
// commands go in through the helper map's queue, and reports come out of one bounded queue. The
// fixture prepares the files and environment the helper sees, and its maps are held by shared
// pointers that both the session and the test reach. The single test is one long sequence on one
// helper, so every step relies on the one before: pictures, then input and clipboard, then the
// close and the reaping. Reports are consumed as they are read, so a later step can't look for one
// that an earlier step has taken.
constexpr std::string_view kE2eDevice = "dev-e2e";
constexpr std::string_view kE2eSession = "sess-e2e";

class RealHelper : public ::testing::Test {
 protected:
  // The helper runs as another user, so the directory is opened to everyone for the input log
  // created there. The clipboard file gets its mode by chmod because the umask would otherwise
  // limit it.
  RealHelper() {
    ::chmod(dir_.path().c_str(), 0777);
    std::ofstream(dir_.file("fixture")) << "accessibility=1\nscreen_recording=1\n";
    std::ofstream(dir_.file("clipboard")) << "from the Mac";
    ::chmod(dir_.file("clipboard").c_str(), 0666);
    registry_ = HelperSessionRegistry{std::make_shared<std::atomic<bool>>(false), std::make_shared<HelperMap>(),
                                      std::make_shared<PendingCloseMap>(), std::make_shared<PendingIceMap>()};
  }

  HelperSessionInputs inputs(OutboundSender out) {
    RemoteHelperContext ctx;
    ctx.timings.state_poll = 1h;
    ctx.kill_delay = 20s;  // longer than the test waits: the helper must end by itself
    ctx.launch.executable = JORV_AGENT_BINARY;
    ctx.launch.log_path = dir_.file("no-such-log");
    ctx.pool = pool_.get_executor();
    return HelperSessionInputs{std::string(kE2eDevice), std::move(out), registry_, ctx};
  }

  // Queues a command to the registered helper.
  void command(ServerMessage m) {
    // The coroutine takes its values as parameters, which live in its frame, rather than as
    // captures of a temporary lambda. The session must already be registered, since at() throws
    // for an unknown id.
    testing::run_io(io_, [](std::shared_ptr<HelperMap> helpers, ServerMessage message) -> asio::awaitable<void> {
      auto map = co_await helpers->lock();
      (void)co_await map->at(std::string(kE2eSession)).commands.send(std::move(message));
    }(registry_.helpers, std::move(m)));
  }

  // Takes reports until `done` holds for one (true) or the time is up.
  bool take_until(OutboundReceiver& rx, const std::function<bool(const AgentMessage&)>& done,
                  std::vector<AgentMessage>* seen = nullptr) {
    // Capturing by reference works here because run_io finishes the coroutine before the full
    // expression, and with it the lambda, ends. Reports after the hit stay queued for the next
    // call.
    return testing::run_io(io_, [&]() -> asio::awaitable<bool> {
      while (auto m = co_await rx.receive()) {
        // Judged before the move below, which leaves the message emptied.
        const bool hit = done(*m);
        if (seen) seen->push_back(std::move(*m));
        if (hit) co_return true;
      }
      co_return false;
    }());
  }

  // Declared first because the environment members below build their paths from it; destruction
  // runs in reverse, so the variables go back before the directory does.
  testing::TempDir dir_;
  HelperSessionRegistry registry_;
  asio::io_context io_;
  asio::thread_pool pool_{2};
  ScopedEnv console_{"JORV_STANDIN_CONSOLE_USER", "nobody"};
  ScopedEnv fixture_{"JORV_STANDIN_FIXTURE", dir_.file("fixture")};
  ScopedEnv displays_{"JORV_STANDIN_DISPLAYS", "320x180,200x100"};
  ScopedEnv input_log_{"JORV_STANDIN_INPUT_LOG", dir_.file("input.log")};
  ScopedEnv fake_state_{"JORV_FAKE_STATE", dir_.path()};
  ScopedEnv path_{"PATH", testing::deskhelper::fake_tools_dir() + ":/usr/bin:/bin"};
};

TEST_F(RealHelper, StreamsTakesInputAndClipboardAndEndsOnTheOperatorsClose) {
  testing::LogCapture logs;
  // The sending end is moved into the session, so the test keeps only the receiver.
  auto [tx, rx] = async::make_bounded_queue<AgentMessage>(64);
  testing::run_io(io_, run_relay_session_via_helper(inputs(std::move(tx)), std::string(kE2eSession), 160, 90, 30,
                                                    std::nullopt, std::optional<uint8_t>(70)));

  // The display list, then pictures scaled into the viewer's box.
  std::vector<AgentMessage> seen;
  int frames = 0;
  // The 320x180 display halves exactly to 160x90, so the box is filled with no rounding. Other
  // reports may come between the frames; the third frame ends the wait.
  ASSERT_TRUE(take_until(rx, [&](const AgentMessage& m) {
    if (const auto* f = std::get_if<agent_msg::RemoteDesktopFrame>(&m)) {
      EXPECT_EQ(f->format, "jpeg");
      EXPECT_EQ(f->width, 160U);
      EXPECT_EQ(f->height, 90U);
      EXPECT_EQ(f->session_id, kE2eSession);
      EXPECT_EQ(f->device_id, kE2eDevice);
      EXPECT_FALSE(f->data_base64.empty());
      ++frames;
    }
    return frames == 3;
  }, &seen));
  ASSERT_TRUE(std::holds_alternative<agent_msg::RemoteDesktopDisplays>(seen.front()));
  EXPECT_EQ(std::get<agent_msg::RemoteDesktopDisplays>(seen.front()).displays.size(), 2U);

  // Copied out under the lock because the pid is still needed after the map is cleared at the end.
  pid_t pid = 0;
  testing::run_io(io_, [](std::shared_ptr<HelperMap> helpers, pid_t& out) -> asio::awaitable<void> {
    auto map = co_await helpers->lock();
    out = map->at(std::string(kE2eSession)).process->pid;
  }(registry_.helpers, pid));
  // It runs as the console user.
  struct stat st {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(pid)).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, testing::deskhelper::test_console_user().uid);

  // Input: one event, then a batch on the second display (x 320..519 in points).
  command(server_msg::Input{std::string(kE2eSession), input_event::Key{KeyName::Enter, true, ""}});
  // 65535 is the far edge of the 200-point display, so x becomes 320 + 199 = 519. The button names
  // no display and is expected at x 320, the left edge of the display the move chose.
  command(server_msg::RemoteDesktopInput{
      std::string(kE2eSession),
      {input_event::PointerMove{65535, 0, 2u}, input_event::PointerButton{0, 0, MouseButton::Left, true, std::nullopt}}});
  command(server_msg::GetRemoteClipboard{std::string(kE2eSession)});
  std::vector<AgentMessage> later;
  ASSERT_TRUE(take_until(rx, [](const AgentMessage& m) { return std::holds_alternative<agent_msg::RemoteClipboard>(m); },
                         &later));
  EXPECT_EQ(std::get<agent_msg::RemoteClipboard>(later.back()).text, "from the Mac");

  std::string input;
  // Another process writes the log, so it is polled for up to 200 x 20 ms = 4 s. Counting newlines
  // waits for three whole lines: key, move and button.
  for (int i = 0; i < 200 && std::count(input.begin(), input.end(), '\n') < 3; ++i) {
    std::this_thread::sleep_for(20ms);
    input = testing::file_text(dir_.file("input.log"));
  }
  EXPECT_NE(input.find("\"kind\":\"key\""), std::string::npos) << input;
  EXPECT_NE(input.find("{\"kind\":\"move\",\"x\":519,\"y\":0}"), std::string::npos) << input;
  EXPECT_NE(input.find("\"kind\":\"button\",\"x\":320,\"y\":0,\"button\":\"left\",\"down\":true"), std::string::npos)
      << input;
  // The helper's input diagnostics stay in the daemon's log.
  EXPECT_EQ(logs.matching("helper input-thread desktop probe").size(), 1U);
  // One line is expected although three events were sent in two commands.
  EXPECT_EQ(logs.matching("helper SendInput result").size(), 1U);
  // Covers the reports up to the clipboard answer; diagnostics with other codes are allowed.
  for (const auto& m : later) {
    EXPECT_FALSE(std::holds_alternative<agent_msg::RemoteDesktopDiagnostic>(m) &&
                 std::get<agent_msg::RemoteDesktopDiagnostic>(m).code == "desktop_probe");
  }

  // The operator's close: the helper answers with its own close and exits long before its kill.
  command(server_msg::RemoteDesktopClose{std::string(kE2eSession), CloseReason::OperatorClosed, false});
  std::vector<AgentMessage> tail;
  ASSERT_TRUE(take_until(
      rx, [](const AgentMessage& m) { return std::holds_alternative<agent_msg::RemoteDesktopClosed>(m); }, &tail));
  const auto& closed = std::get<agent_msg::RemoteDesktopClosed>(tail.back());
  EXPECT_EQ(closed.reason, CloseReason::OperatorClosed);
  EXPECT_EQ(closed.detail, std::nullopt);
  EXPECT_TRUE(testing::ends_soon(pid));
  EXPECT_TRUE(logs.matching("helper exited without closing the session").empty());

  // Clearing drops the registry's entry for the helper. No thread runs io_ in the background, so
  // the wait below has to pump it for pending work to finish and the process to be reaped.
  testing::run_io(io_, [](std::shared_ptr<HelperMap> helpers) -> asio::awaitable<void> {
    auto map = co_await helpers->lock();
    map->clear();
  }(registry_.helpers));
  EXPECT_TRUE(testing::reaped_soon(pid, [&] { testing::pump(io_); }));
}

}  // namespace
}  // namespace jorv
