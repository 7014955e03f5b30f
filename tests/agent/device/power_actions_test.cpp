// Power actions and keep-awake against the recording fakes of a stand-in root, and without one.

#include "agent/device/power_actions.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/device/mouse_jiggler.h"
#include "agent/process/command_runner.h"
#include "tests/agent/support/proc_state.h"
#include "tests/agent/support/standin_root.h"

namespace jorv {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

TEST(PowerAction, RunsEachActionsProgramWithItsArguments) {
  struct Case {
    PowerActionKind kind;
    Strings calls;
    std::string error;  // empty: success
  };
  // The last two kinds are answered with an error before any program is started, hence their empty
  // call lists. The script for osascript is a single argument, blanks and quotes included.
  const std::vector<Case> cases = {
      {PowerActionKind::Lock, {"CGSession uid=0 [-suspend]"}, ""},
      {PowerActionKind::Logoff, {"osascript uid=0 [-e] [tell application \"System Events\" to log out]"}, ""},
      {PowerActionKind::Reboot, {"shutdown uid=0 [-r] [now]"}, ""},
      {PowerActionKind::Shutdown, {"shutdown uid=0 [-h] [now]"}, ""},
      {PowerActionKind::Sas, {}, "Ctrl+Alt+Del has no macOS equivalent"},
      {PowerActionKind::RestartService, {}, "service self-restart is not yet implemented on macOS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(wire::wire_name_of(c.kind));
    testing::StandinRoot standin;
    auto r = power::perform_power_action(c.kind);
    EXPECT_EQ(r ? "" : r.error().full(), c.error);
    EXPECT_EQ(standin.calls(), c.calls);
  }
}

TEST(PowerAction, AFailingProgramIsReportedWithItsStatus) {
  testing::StandinRoot standin;
  // The exit status is set for the shutdown fake, which serves both Shutdown and Reboot; the two
  // differ only in the option they pass.
  standin.set_env("JORV_FAKE_SHUTDOWN_EXIT", "1");
  auto r = power::perform_power_action(PowerActionKind::Shutdown);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), standin.path_of("/sbin/shutdown").string() + " exited with exit status: 1");
  // Deleting the program turns the next failure into one of starting it, which has its own
  // wording: "spawning" with the system's reason, instead of "exited with" and a status.
  fs::remove(standin.path_of("/sbin/shutdown"));
  r = power::perform_power_action(PowerActionKind::Reboot);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(),
            "spawning " + standin.path_of("/sbin/shutdown").string() + ": No such file or directory (os error 2)");
}

// This machine's own programs of those names must never run: recording fakes of them sit first on
// PATH, and without a stand-in root every action is refused before anything starts.
TEST(PowerAction, WithoutAStandinRootEveryActionIsRefusedAndNothingRuns) {
  testing::StandinRoot standin;
  const fs::path bin = standin.scratch() / "bin";
  fs::create_directories(bin);
  for (const char* name : {"shutdown", "osascript", "CGSession", "caffeinate"}) {
    fs::copy_file(fs::path(JORV_SOURCE_DIR) / "tests/agent/fake_standin/recording_tool", bin / name);
  }
  standin.set_env("PATH", bin.string() + ":/usr/bin:/bin");
  standin.set_env("JORV_STANDIN_ROOT", std::nullopt);
  for (auto kind : {PowerActionKind::Lock, PowerActionKind::Logoff, PowerActionKind::Reboot, PowerActionKind::Shutdown}) {
    SCOPED_TRACE(wire::wire_name_of(kind));
    auto r = power::perform_power_action(kind);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().full().starts_with("refusing to run ")) << r.error().full();
    EXPECT_NE(r.error().full().find("JORV_STANDIN_ROOT is not set"), std::string::npos) << r.error().full();
  }
  // Keep-awake starts caffeinate and so falls under the same refusal, for the long-lived child as
  // well as for a single pulse.
  EXPECT_FALSE(jiggler::set_keep_awake_inhibitor(true));
  EXPECT_FALSE(jiggler::caffeinate_pulse());
  EXPECT_EQ(standin.calls(), Strings{});
}

TEST(PowerAction, ThePowerHelperLocksTheScreen) {
  testing::StandinRoot standin;
  struct Case {
    std::string action;
    int status;
    std::string err;
    Strings calls;
  };
  // Action names are matched in exact case, so "LOCK" is unsupported while "lock" works. "sas" is
  // a known action that macOS cannot perform. Both failures exit with 1 and write one "Error: "
  // line to stderr.
  const std::vector<Case> cases = {
      {"lock", 0, "", {"CGSession uid=0 [-suspend]"}},
      {"sas", 1, "Error: Ctrl+Alt+Del has no macOS equivalent\n", {}},
      {"LOCK", 1, "Error: unsupported power-helper action: LOCK\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    fs::remove(standin.log_path());
    const Strings args = {"power-helper", "--action", c.action};
    auto r = run_output(JORV_AGENT_BINARY, args);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->status, (ExitStatus{true, c.status, 0})) << r->stderr_text;
    EXPECT_EQ(r->stderr_text, c.err);
    EXPECT_EQ(standin.calls(), c.calls);
  }
}

// --- keep-awake: process-wide state, so each case ends with it switched off ---------------------

Strings sorted(Strings lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The two forms differ in how they end: this one has no time limit and runs until it is killed,
// while the pulse below ends by itself after one second.
const std::string kInhibit = "caffeinate uid=0 [-i] [-m] [-d] [-u]";
const std::string kPulse = "caffeinate uid=0 [-u] [-t] [1]";

TEST(KeepAwake, OneLongLivedChildAPulsePerEnableAndAReapedChildOnDisable) {
  testing::StandinRoot standin;
  jiggler::set_mouse_jiggler_enabled(true);
  const auto first = jiggler::keep_awake_child_pid();
  // The second enable must keep the child it finds, so the pid stays the same. It still sends a
  // pulse, which makes three calls in all: one long-lived child and two pulses.
  jiggler::set_mouse_jiggler_enabled(true);
  const auto second = jiggler::keep_awake_child_pid();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first, second);
  EXPECT_TRUE(testing::still_running(*first));
  // The long-lived child records itself while the pulses run: compare without order.
  EXPECT_EQ(sorted(standin.wait_for_calls(3)), sorted({kInhibit, kPulse, kPulse}));

  jiggler::set_mouse_jiggler_enabled(false);
  EXPECT_EQ(jiggler::keep_awake_child_pid(), std::nullopt);
  // Killed and reaped before the call returned: no process, not even a zombie.
  EXPECT_EQ(testing::proc_state(*first), std::nullopt);
  // Switching off twice is harmless: with no child left there is nothing to kill, and no further
  // call is recorded.
  jiggler::set_mouse_jiggler_enabled(false);
  EXPECT_EQ(standin.calls().size(), 3u);
}

TEST(KeepAwake, AChildThatDiedIsReplacedOnTheNextEnable) {
  testing::StandinRoot standin;
  // Works on the inhibitor directly rather than through the jiggler switch, so no pulses are sent
  // and the log holds long-lived children only.
  ASSERT_TRUE(jiggler::set_keep_awake_inhibitor(true));
  const auto first = jiggler::keep_awake_child_pid();
  ASSERT_TRUE(first.has_value());
  // The child must have logged itself before it is killed. Killed earlier, it would leave no line
  // and the final count of two would not be reached.
  ASSERT_EQ(standin.wait_for_calls(1).size(), 1u);
  ASSERT_EQ(::kill(*first, SIGKILL), 0);
  // Waits at most 500 times 10ms, five seconds, for the kill to take effect. The dead child stays
  // a zombie until the next enable replaces and reaps it.
  for (int i = 0; i < 500 && testing::still_running(*first); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(jiggler::set_keep_awake_inhibitor(true));
  const auto second = jiggler::keep_awake_child_pid();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(first, second);
  EXPECT_EQ(testing::proc_state(*first), std::nullopt);  // the dead one was reaped
  EXPECT_EQ(standin.wait_for_calls(2), (Strings{kInhibit, kInhibit}));
  ASSERT_TRUE(jiggler::set_keep_awake_inhibitor(false));
  EXPECT_EQ(testing::proc_state(*second), std::nullopt);
}

TEST(KeepAwake, TheThreadPulsesWhileEnabledOnly) {
  testing::StandinRoot standin;
  // Set before enabling, so that the thread pulses often enough for five calls to gather quickly.
  // The enable itself gives one child and one pulse; the other three must come from the thread.
  jiggler::set_keep_awake_timings({.pulse_interval = 20ms});
  jiggler::set_mouse_jiggler_enabled(true);
  const Strings calls = standin.wait_for_calls(5);
  jiggler::set_mouse_jiggler_enabled(false);
  // A pulse already under way when it was switched off may still finish.
  std::this_thread::sleep_for(100ms);
  const std::size_t after_off = standin.calls().size();
  // Ten intervals of 20ms: a thread that was still pulsing would add lines in this time.
  std::this_thread::sleep_for(200ms);
  // The default timings are restored before the assertions, because a failing ASSERT leaves the
  // test at once and would pass the short interval on to later tests.
  jiggler::set_keep_awake_timings({});
  ASSERT_GE(calls.size(), 5u);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), kInhibit), 1);
  // Together with the single long-lived child this accounts for every line: whatever is not the
  // child has to be a pulse.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), kPulse), static_cast<long>(calls.size()) - 1);
  EXPECT_EQ(standin.calls().size(), after_off) << "pulses went on after keep-awake was switched off";
}

}  // namespace
}  // namespace jorv
