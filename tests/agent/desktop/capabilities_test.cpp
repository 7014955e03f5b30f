#include "agent/desktop/capabilities.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/async/blocking_pool.h"
#include "agent/async/spawn.h"
#include "agent/desktop/macos_helper_server.h"
#include "platform/standin/fixture.h"
#include "platform/standin/settings.h"
#include "tests/agent/support/desktop_helper_support.h"
#include "tests/agent/support/run_io.h"

namespace jorv {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::standin::Fixture;
using testing::deskhelper::FakeHelperSocket;
using testing::deskhelper::FakeMacTools;
using testing::deskhelper::HelperProcesses;
using testing::deskhelper::read_request_line;
using testing::deskhelper::ScopedConsoleUser;
using testing::deskhelper::ScopedEnvVar;
using testing::deskhelper::ScratchDir;
using testing::deskhelper::send_text;
using testing::deskhelper::test_console_user;
using testing::deskhelper::wait_until;
using testing::deskhelper::write_file;

// Expected whether or not a helper answers. It is compared as a vector, so a changed order fails
// as well as a missing entry.
const std::vector<std::string> kTransports{"webrtc", "webcodecs", "relay"};
constexpr std::string_view kScreenRecordingReason =
    "macOS Screen Recording permission is not granted to Jorv Agent in the logged-in user's session.";
constexpr std::string_view kAccessibilityReason =
    "macOS Accessibility permission is not granted to Jorv Agent in the logged-in user's session.";

// Restores the stand-in platform after each test.
class StandinPlatform : public ::testing::Test {
 protected:
  // The version and the fixture are global to the process, so without this reset the next test
  // would inherit them. A destructor runs even when an ASSERT has ended the test body early.
  ~StandinPlatform() override {
    platform::standin::reset_fixture();
    platform::standin::set_macos_version(std::nullopt);
  }
  // The fixture is replaced whole. A field that a case leaves out has its default value, not the
  // one set by the case before it.
  void given(const std::string& version, Fixture fixture) {
    platform::standin::set_macos_version(version);
    platform::standin::set_fixture(fixture);
  }
};

// Builds the record expected when a helper did answer, hence the clipboard flag fixed to true. An
// absent reason or code stays an unset optional, which does not compare equal to an empty string.
RemoteDesktopCapabilities caps(bool capture, bool input, uint32_t displays, bool granted,
                               std::optional<std::string_view> reason, std::optional<std::string_view> code) {
  RemoteDesktopCapabilities c;
  c.capture_available = capture;
  c.input_available = input;
  c.clipboard_available = true;
  c.supported_transports = kTransports;
  c.display_count = displays;
  c.permissions_granted = granted;
  if (reason) c.unavailable_reason = std::string(*reason);
  if (code) c.diagnostic_code = std::string(*code);
  return c;
}

TEST(CapabilityTable, HelperAnswersBecomeCapabilities) {
  // The state lists screen recording, accessibility, input monitoring and display count. Capture
  // needs both the screen recording grant and a display: with {true, true, true, 0} capture is
  // false, yet permissions count as granted and no reason is given. When both grants are missing,
  // the screen recording reason hides the accessibility one, as there is room for a single reason.
  const struct {
    const char* name;
    PermissionState state;
    RemoteDesktopCapabilities expected;
  } cases[] = {
      {"everything granted", {true, true, true, 2}, caps(true, true, 2, true, {}, {})},
      {"screen recording denied", {false, true, true, 0},
       caps(false, true, 0, false, kScreenRecordingReason, "macos.screen_recording_permission_required")},
      {"both denied: screen recording first", {false, false, false, 0},
       caps(false, false, 0, false, kScreenRecordingReason, "macos.screen_recording_permission_required")},
      {"accessibility denied", {true, false, false, 2},
       caps(true, false, 2, false, kAccessibilityReason, "macos.accessibility_permission_missing")},
      {"granted without a display", {true, true, true, 0}, caps(false, true, 0, true, {}, {})},
  };
  for (const auto& c : cases) {
    RemoteDesktopCapabilities got = capabilities_from_permissions(c.state);
    EXPECT_EQ(got, c.expected) << c.name;
    EXPECT_FALSE(got.chunked_file_transfer);
  }
}

TEST(CapabilityTable, AnUnreachableHelperIsReportedWithTheWholeErrorChain) {
  RemoteDesktopCapabilities nobody = capabilities_from_permissions(fail("no interactive console user signed in"));
  // Built by hand because `caps()` turns the clipboard on. With no helper to serve it, the
  // clipboard flag has to stay at its default like the others.
  RemoteDesktopCapabilities expected;
  expected.supported_transports = kTransports;
  expected.unavailable_reason = "macOS console-user desktop helper unavailable: no interactive console user signed in";
  expected.diagnostic_code = "macos.console_user_helper_unavailable";
  EXPECT_EQ(nobody, expected);

  // Each context wraps what came before it, so the text reads from the last one added down to the
  // root cause: timed out, then connecting, then the system error.
  Error chain = Error("No such file or directory (os error 2)")
                    .context("connecting to macOS desktop helper socket")
                    .context("timed out waiting for macOS desktop helper to start");
  EXPECT_EQ(capabilities_from_permissions(fail(chain)).unavailable_reason,
            "macOS console-user desktop helper unavailable: timed out waiting for macOS desktop helper to start: "
            "connecting to macOS desktop helper socket: No such file or directory (os error 2)");
}

// Gives a probe test its own socket path, a console user and recorded macOS tools. A test then
// decides what serves the socket: a fake, a real helper process or nothing.
class Probe : public ::testing::Test {
 protected:
  Probe() {
    // The console user may be another account than the one running the tests, and a helper running
    // as that user has to create its socket in this directory.
    dir_.give_to(user_);
    settings_.socket_path = dir_.file("helper.sock");
    // Generous: they bound waits that end in success.
    settings_.timings.start_deadline = 30s;
    settings_.timings.round_trip_timeout = 10s;
    // A probe that unexpectedly tries to start a helper finds no program here. A test that wants a
    // real process sets its own path.
    settings_.helper_executable = "/nonexistent/jorv-agent";
  }
  // Also runs after a failed ASSERT, so helpers left by an aborted test are still ended. Their
  // output is printed just for failures.
  void TearDown() override {
    helpers_.end_all();
    if (HasFailure()) std::cerr << "helper output:\n" << testing::deskhelper::read_file(helpers_.log_path());
  }
  // The order of these members matters: `console_` is built from `user_`, and `helpers_` from
  // `dir_`. Destruction runs in reverse, so `helpers_` goes before the directory that holds its
  // socket.
  const ConsoleUser user_ = test_console_user();
  ScopedConsoleUser console_{user_.name};
  FakeMacTools tools_;
  ScratchDir dir_;
  DesktopHelperSettings settings_;
  HelperProcesses helpers_{dir_.file("helper.sock")};
};

TEST_F(Probe, HelperWithoutScreenRecordingIsKilledAndForgotten) {
  // The last argument is the uid the socket is served as. It has to be the console user's, or the
  // client refuses the connection.
  FakeHelperSocket fake(settings_.socket_path, [](int fd) {
    read_request_line(fd);
    send_text(fd,
              "{\"type\":\"permissions\",\"state\":{\"screen_recording\":false,\"accessibility\":true,"
              "\"input_monitoring\":true,\"display_count\":0}}\n");
  }, user_.uid);
  DesktopHelperClient client(settings_);
  // Makes the client take the fake for the helper it already runs. Without an owner it would end
  // old helpers and start one of its own instead of asking the fake.
  client.set_helper_owner(user_);
  EXPECT_EQ(probe_macos_helper_capabilities(client),
            caps(false, true, 0, false, kScreenRecordingReason, "macos.screen_recording_permission_required"));
  // The single call is the kill that follows the denial. No kill comes before it, because the
  // owner already matched and no helper had to be started. With the socket file and the owner gone
  // too, the next probe has to start a fresh helper.
  EXPECT_EQ(tools_.calls("pkill").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(settings_.socket_path));
  EXPECT_EQ(client.helper_owner(), std::nullopt);
}

// The counterpart of the denied case: with the grant in place there is no kill and the owner stays
// recorded, so a later probe can use the same helper again.
TEST_F(Probe, HelperWithScreenRecordingIsKept) {
  FakeHelperSocket fake(settings_.socket_path, [](int fd) {
    read_request_line(fd);
    send_text(fd,
              "{\"type\":\"permissions\",\"state\":{\"screen_recording\":true,\"accessibility\":true,"
              "\"input_monitoring\":true,\"display_count\":1}}\n");
  }, user_.uid);
  DesktopHelperClient client(settings_);
  client.set_helper_owner(user_);
  EXPECT_EQ(probe_macos_helper_capabilities(client), caps(true, true, 1, true, {}, {}));
  EXPECT_TRUE(tools_.calls("pkill").empty());
  EXPECT_EQ(client.helper_owner(), user_);
}

TEST_F(Probe, NobodyAtTheConsoleMeansUnavailable) {
  // Overrides the fixture's console user until the test ends. Root at the console means the login
  // window, which counts as nobody signed in.
  ScopedConsoleUser login_window("root");
  DesktopHelperClient client(settings_);
  RemoteDesktopCapabilities got = probe_macos_helper_capabilities(client);
  EXPECT_FALSE(got.capture_available || got.input_available || got.clipboard_available || got.permissions_granted);
  EXPECT_EQ(got.supported_transports, kTransports);
  EXPECT_EQ(got.unavailable_reason,
            "macOS console-user desktop helper unavailable: no interactive console user signed in");
  EXPECT_EQ(got.diagnostic_code, "macos.console_user_helper_unavailable");
}

// The daemon's whole path through real helper processes: a helper that lacks Screen Recording is
// killed (by the real pkill), and after the grant the next probe meets a fresh helper that sees it.
TEST_F(Probe, GrantIsSeenByTheNextFreshHelper) {
  // The fixture's `tools_` records pkill calls without ending anything. This test needs the denied
  // process to be really gone.
  FakeMacTools tools(FakeMacTools::Pkill::Real);
  // A path of this test's own, so pkill cannot reach helpers of other tests running alongside. The
  // helper runs under that name, as the command line pkill matches.
  settings_.helper_executable =
      helpers_.script(dir_.file("jorv-agent"), "exec -a \"$0\" '" JORV_AGENT_BINARY "' \"$@\"\n");
  const std::string fixture = dir_.file("fixture");
  ScopedEnvVar fixture_env(std::string(platform::standin::kFixtureEnv), fixture);
  // A helper reads this file once, when it starts. Rewriting it later changes nothing for a
  // running helper, so the new grant shows up only if a new process answers.
  write_file(fixture, "screen_recording=0\naccessibility=1\ndisplays=2\n");
  DesktopHelperClient client(settings_);

  // The fixture names two displays, but the expected count is 0, because displays cannot be
  // counted while Screen Recording is denied.
  EXPECT_EQ(probe_macos_helper_capabilities(client),
            caps(false, true, 0, false, kScreenRecordingReason, "macos.screen_recording_permission_required"));
  EXPECT_EQ(client.helper_owner(), std::nullopt);
  // pkill returns once it has sent its signal, so the process may live a moment longer. That is
  // why the count is polled rather than read once.
  EXPECT_TRUE(wait_until([&] { return helpers_.running() == 0; })) << "pkill did not end the denied helper";

  write_file(fixture, "screen_recording=1\naccessibility=1\ndisplays=2\n");
  EXPECT_EQ(probe_macos_helper_capabilities(client), caps(true, true, 2, true, {}, {}));
  // The inode identifies the socket file itself. A replacement helper would have to bind a new
  // file at the same path, so comparing inodes before and after the next probe tells reuse from a
  // restart that gives the same answers.
  struct stat first {};
  ASSERT_EQ(::stat(settings_.socket_path.c_str(), &first), 0);

  EXPECT_EQ(probe_macos_helper_capabilities(client), caps(true, true, 2, true, {}, {}));
  struct stat second {};
  ASSERT_EQ(::stat(settings_.socket_path.c_str(), &second), 0);
  EXPECT_EQ(first.st_ino, second.st_ino) << "the running helper was reused";

  // Ends the real helper through its own protocol. If an earlier ASSERT leaves the test before
  // this point, `TearDown` ends it.
  auto conn = connect_macos_helper(user_.uid, settings_);
  ASSERT_TRUE(conn);
  EXPECT_TRUE(helper_round_trip(*conn, helper_req::Shutdown{}, std::chrono::steady_clock::now() + 10s));
}

using ScreenRecordingCheck = StandinPlatform;

TEST_F(ScreenRecordingCheck, FollowsTheSystemVersion) {
  const std::string refusal(kScreenRecordingRefusal);
  const std::string too_old =
      "macOS 12.3 or later is required for screen capture (ScreenCaptureKit); this Mac is running an older version.";
  // The version picks the path. Below 12.3, or when it is unknown, the check fails with the
  // version text even though the fixture grants access. From 12.3 up to 15 the shareable content
  // is fetched and decides, and having no displays counts as a refusal. From 15.0 the preflight
  // decides, with the fetch as fallback when that function is absent. Refusals on 13.5 and 14
  // share one text, so the logged warning is what tells their causes apart.
  const struct {
    const char* name;
    std::string version;
    Fixture fixture;
    std::optional<std::string> error;
    std::string warning;
  } cases[] = {
      {"12.2 is too old", "12.2", {.screen_recording = true, .displays = 1}, too_old, ""},
      {"unknown version", "unknown", {.screen_recording = true, .displays = 1}, too_old, ""},
      {"14 granted", "14.4.1", {.screen_recording = true, .displays = 1}, std::nullopt, ""},
      {"14 denied: content refused", "14.4", {.screen_recording = false, .displays = 1}, refusal,
       "ScreenCaptureKit capability probe failed reason=\"The user declined TCCs"},
      {"14 without displays", "14.0", {.screen_recording = true, .displays = 0}, refusal,
       "ScreenCaptureKit capability probe reported zero displays"},
      {"14 fetch times out", "13.5", {.screen_recording = true, .displays = 1,
                                      .fetch_error = "shareable content completion handler did not respond within 5s"},
       refusal, "reason=\"shareable content completion handler did not respond within 5s\""},
      {"15 granted", "15.1", {.screen_recording = true, .displays = 2}, std::nullopt, ""},
      {"15 without the preflight function", "15.0",
       {.screen_recording = true, .preflight_available = false, .displays = 1}, std::nullopt,
       "macOS >= 15.0 but CGPreflightScreenCaptureAccess symbol not found; falling back to SCShareableContent probe"},
  };
  for (const auto& c : cases) {
    given(c.version, c.fixture);
    // A new log capture and a new latch for each case keep the warning counts separate and let
    // each case start like a process that has not asked yet.
    testing::deskhelper::LogCapture logs;
    ScreenCaptureRequestLatch latch;
    Result<Unit> r = probe_screen_recording(latch);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().full(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name << ": " << r.error().full();
    }
    if (!c.warning.empty()) {
      EXPECT_EQ(logs.count(c.warning), 1u) << c.name;
    }
    // Setting a new fixture does not clear this count, so a request made by an earlier case would
    // show up here as well.
    EXPECT_EQ(platform::standin::screen_capture_requests(), 0u) << c.name << ": only a failed preflight asks";
  }
}

TEST_F(ScreenRecordingCheck, DeniedPreflightAsksTheUserOncePerProcess) {
  given("15.2", {.screen_recording = false, .displays = 1});
  testing::deskhelper::LogCapture logs;
  // The latch remembers that the user has been asked. The three probes share it: the first one
  // makes the request, the other two refuse without making another, and all three return the same
  // error.
  ScreenCaptureRequestLatch latch;
  for (int i = 0; i < 3; ++i) {
    Result<Unit> r = probe_screen_recording(latch);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), kScreenRecordingRefusal);
  }
  EXPECT_EQ(platform::standin::screen_capture_requests(), 1u);
  EXPECT_EQ(logs.count("Requesting Screen Recording TCC permission via CGRequestScreenCaptureAccess"), 1u);
  EXPECT_EQ(logs.count("ScreenCaptureKit"), 0u) << "the preflight decides; no content is fetched";

  // A new latch would allow a second request, so it is the absent request function that keeps the
  // count where it was. The count is still 1, not 0, because changing the fixture does not reset
  // it.
  ScreenCaptureRequestLatch other_process;
  given("15.2", {.screen_recording = false, .request_available = false});
  EXPECT_FALSE(probe_screen_recording(other_process));
  EXPECT_EQ(platform::standin::screen_capture_requests(), 1u) << "nothing to call without the request function";
}

TEST_F(ScreenRecordingCheck, DisplayCountNeedsScreenCaptureKit) {
  // The fixture has three displays in each step, so the zeros below come from the old version and
  // from the denied permission. A caller cannot tell those two apart from the number alone.
  given("14.5", {.screen_recording = true, .displays = 3});
  EXPECT_EQ(sc_display_count(), 3u);
  given("12.2", {.screen_recording = true, .displays = 3});
  EXPECT_EQ(sc_display_count(), 0u);
  given("14.5", {.screen_recording = false, .displays = 3});
  EXPECT_EQ(sc_display_count(), 0u);
}

using Summary = StandinPlatform;

TEST_F(Summary, DescribesUidConsoleUserCaptureAndAccessibility) {
  std::optional<ScopedConsoleUser> console(std::in_place, "nobody");
  given("14.5", {.accessibility = true});
  EXPECT_EQ(permission_summary(),
            fmt::format("macos: uid={}, console_user=nobody, capture=screencapturekit, accessibility=granted", ::getuid()));
  // `emplace` destroys the old override before it creates the new one, so the first restores the
  // environment before the second changes it.
  console.emplace("root");
  given("12.2", {.accessibility = false});
  EXPECT_EQ(permission_summary(), fmt::format("macos: uid={}, console_user=<none>, capture=unavailable(macos<12.3), "
                                              "accessibility=NOT granted",
                                              ::getuid()));
}

using AccessibilityGate = StandinPlatform;

TEST_F(AccessibilityGate, RefusesEveryTimeAndWarnsOnce) {
  testing::deskhelper::LogCapture logs;
  // The caller owns the flag that limits the warning to one. It silences the log and not the
  // refusal: three calls give three errors and one warning.
  std::atomic<bool> warned{false};
  given("14.5", {.accessibility = false});
  for (int i = 0; i < 3; ++i) {
    Result<Unit> r = require_accessibility(warned);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), kAccessibilityRefusal);
  }
  EXPECT_EQ(logs.count("macOS Accessibility permission is not granted"), 1u);
  given("14.5", {.accessibility = true});
  // The flag is still set from the refusals, yet the call succeeds, because the permission is read
  // again on each call.
  EXPECT_TRUE(require_accessibility(warned));
}

// Blocks the calling pool thread until `stop` is requested or `limit` passed; whether it was stopped.
bool block_until_stopped(const std::stop_token& stop, std::chrono::milliseconds limit) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate is constantly false and nobody notifies `cv`, so the wait ends either by the
  // stop request, which wakes this kind of condition variable through its token, or by the time
  // limit.
  cv.wait_for(lock, stop, limit, [] { return false; });
  // The result of `wait_for` is the predicate's value, false in both cases, so the token has to be
  // asked instead.
  return stop.stop_requested();
}

// The watcher against a scripted probe on a real pool: each round returns the next record; a
// round past the script's end aborts the watcher and waits until its probe is told to stop.
class Watcher : public ::testing::Test {
 protected:
  // Runs the watcher until it ends by itself or is aborted at the end of the script. The test
  // reads `sent_` and `probes_` afterwards, when the `io_context` has stopped running.
  void run(std::vector<RemoteDesktopCapabilities> script, bool accept = true) {
    asio::io_context io;
    async::BlockingPool pool;
    async::TaskHandle handle;
    auto probe = [&](std::stop_token stop) {
      // With a script of seven records, calls one to seven return entries 0 to 6, and the eighth
      // call finds `probes_` at 7 and aborts the watcher. It then stays blocked, so the test also
      // shows that an abort reaches a probe in flight.
      if (probes_ == static_cast<int>(script.size())) {
        handle.abort();
        EXPECT_TRUE(block_until_stopped(stop, 30s)) << "the aborted watcher's probe was never told to stop";
        return RemoteDesktopCapabilities{};
      }
      return script[probes_++];
    };
    // The message is stored before the answer is given, so a message refused by a closed queue is
    // counted in `sent_` too.
    auto send = [&](AgentMessage m) -> asio::awaitable<bool> {
      sent_.push_back(std::move(m));
      co_return accept;
    };
    // `probe` captured `handle` by reference while it was still empty. That works because no probe
    // can run before `io.run_for` below, and by then the handle is assigned.
    handle = async::spawn_abortable(io.get_executor(), "capabilities watcher", [&](async::TaskHandle) {
      return capabilities_watcher("device-7", send, probe, pool.priority_executor(), 1ms);
    });
    // Returns early once no work is left. The limit matters just for a watcher that hangs, which
    // the check on the next line then reports.
    io.run_for(jorv::testing::kTestLimit);
    EXPECT_TRUE(handle.finished());
  }
  std::vector<AgentMessage> sent_;
  int probes_ = 0;  // touched by one probe at a time
};

TEST_F(Watcher, SendsOnlyWhenWhatTheServerIsToldChanges) {
  testing::deskhelper::LogCapture logs;
  RemoteDesktopCapabilities denied =
      caps(false, true, 0, false, kScreenRecordingReason, "macos.screen_recording_permission_required");
  RemoteDesktopCapabilities denied_other_reason = denied;
  // Changes the text and the input flag while the grant, capture and display count stay as they
  // were. Such a difference is not worth a message.
  denied_other_reason.unavailable_reason = "another text";
  denied_other_reason.input_available = false;
  RemoteDesktopCapabilities granted = caps(true, true, 2, true, {}, {});
  RemoteDesktopCapabilities three = caps(true, true, 3, true, {}, {});
  // The first record is the starting point and sends nothing. The next two show no change that
  // counts. The fourth brings the grant and sends the first message, the fifth repeats it, the
  // sixth raises the count from 2 to 3 and sends the second, and the last repeats that.
  run({denied, denied, denied_other_reason, granted, granted, three, three});
  EXPECT_EQ(probes_, 7);
  ASSERT_EQ(sent_.size(), 2u);
  for (const auto& [m, expected] : {std::pair{&sent_[0], granted}, std::pair{&sent_[1], three}}) {
    auto* update = std::get_if<agent_msg::CapabilitiesUpdate>(m);
    ASSERT_NE(update, nullptr);
    EXPECT_EQ(update->device_id, "device-7");
    EXPECT_EQ(update->capabilities, expected);
  }
  EXPECT_EQ(logs.count("macOS capabilities changed — sending CapabilitiesUpdate was_granted=true "
                       "capture_available=true display_count=2"),
            1u);
  EXPECT_EQ(logs.count("macOS capabilities changed"), 2u);
}

TEST_F(Watcher, EndsWhenTheQueueIsClosed) {
  RemoteDesktopCapabilities off = caps(false, false, 0, false, {}, {});
  RemoteDesktopCapabilities on = caps(true, true, 1, true, {}, {});
  // `off` is the starting point, `on` is a change and is sent, and the refused send ends the
  // watcher after two probes. The three remaining records show that it does not go on: they would
  // raise the probe count.
  run({off, on, off, on, off}, /*accept=*/false);
  EXPECT_EQ(sent_.size(), 1u);
  EXPECT_EQ(probes_, 2);
}

// Aborted in its pause or in the middle of a probe, the watcher ends at once; a probe in flight is
// told to stop and has returned by the time the watcher has ended, and its pool thread is free.
TEST(WatcherAbort, EndsAtOnceAndLeavesNoProbeRunning) {
  for (bool during_probe : {false, true}) {
    SCOPED_TRACE(during_probe ? "aborted during a probe" : "aborted during the pause");
    asio::io_context io;
    async::BlockingPool pool;
    std::atomic<int> probes{0};
    std::atomic<bool> probe_running{false}, stopped{false};
    auto probe = [&](std::stop_token stop) {
      const int n = ++probes;
      // The second probe is the one held, so the watcher has already been through a full round and
      // a pause when the abort comes.
      if (during_probe && n == 2) {
        probe_running = true;
        // 18s is longer than the 10s allowed for the join below. A watcher that waited for the
        // probe to finish without telling it to stop would miss that time.
        stopped = block_until_stopped(stop, 18s);
        probe_running = false;
      }
      return RemoteDesktopCapabilities{};
    };
    auto send = [](AgentMessage) -> asio::awaitable<bool> { co_return true; };
    auto handle = async::spawn_abortable(io.get_executor(), "capabilities watcher", [&](async::TaskHandle) {
      // With 1ms the second probe comes almost at once. With 1h no second round can begin within
      // the test, so the watcher can end in time only if the abort breaks the pause.
      return capabilities_watcher("d", send, probe, pool.priority_executor(), during_probe ? 1ms : 1h);
    });
    // Starts empty, and the flag below starts as true, so the test fails if the coroutine never
    // gets as far as the join.
    std::optional<bool> ended_in_time;
    bool probe_left_running = true;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer poll(io);
          // Waits on a timer instead of blocking, because the watcher needs this same `io_context`
          // to make progress.
          while (during_probe ? !probe_running.load() : probes.load() == 0) {
            poll.expires_after(1ms);
            co_await poll.async_wait(asio::use_awaitable);
          }
          handle.abort();
          ended_in_time = co_await handle.join_for(10s);
          // Read directly after the join. A probe that stopped somewhat later would look finished
          // by the time the checks below run.
          probe_left_running = probe_running;
        },
        asio::detached);
    io.run_for(jorv::testing::kTestLimit);
    EXPECT_EQ(ended_in_time, std::optional<bool>(true));
    EXPECT_FALSE(probe_left_running);
    EXPECT_EQ(stopped.load(), during_probe);
    EXPECT_EQ(probes.load(), during_probe ? 2 : 1) << "no round after the abort";
    // The pool thread becomes idle slightly after its probe has returned, so the counts are polled
    // rather than compared once.
    EXPECT_TRUE(wait_until([&] {
      const auto now = pool.counts();
      return now.idle == now.threads;
    })) << "a pool thread stayed taken";
  }
}

}  // namespace
}  // namespace jorv
