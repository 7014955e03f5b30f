// Patch jobs against recording fakes of softwareupdate and brew: the exact argv, every outcome
// text, the id forms, the lock's order, the time-out that stops the tool.

#include "agent/device/patch_install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/async/bounded_queue.h"
#include "agent/collect/homebrew.h"
#include "shared/wire/codec.h"
#include "tests/agent/support/proc_state.h"
#include "tests/agent/support/run_io.h"
#include "tests/agent/support/standin_root.h"

namespace jorv::patch_install {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

// One line per message: "accepted succeeded 5 Install request accepted for jq" for a progress,
// "result false failed <message>" for the result, each with its attempt id first.
std::string render(const AgentMessage& msg) {
  // An absent percentage is printed as 0, so an expected line with 0 would not tell a missing
  // percentage from a real zero. The progress lines compared below carry 5, 20 or 40, where the
  // difference does not arise.
  if (const auto* p = std::get_if<agent_msg::PatchInstallProgress>(&msg)) {
    return fmt::format("{} {} {} {} {}", p->attempt_id, wire::wire_name_of(p->step), wire::wire_name_of(p->status),
                       p->progress_percent.value_or(0), p->message);
  }
  // The suffix " (reboot)" appears only when reboot_required is set, so an expected result
  // compared whole and without it also asserts that no reboot was asked for.
  if (const auto* r = std::get_if<agent_msg::PatchInstallResult>(&msg)) {
    return fmt::format("{} result {} {} {}{}", r->attempt_id, r->success, r->outcome, r->message,
                       r->reboot_required ? " (reboot)" : "");
  }
  // A message of another kind becomes a line that no expected text matches, so it fails the
  // comparison with its tag readable in the output instead of being dropped.
  return "unexpected " + std::string(agent_message_tag(msg));
}

// Takes what is queued at this moment and does not wait for more. Call it once the job has
// finished, or at a point where the messages sent so far are known, as the lock test does between
// its two phases.
Strings drain(async::Receiver<AgentMessage>& rx) {
  Strings out;
  while (auto msg = rx.try_receive()) out.push_back(render(*msg));
  return out;
}

// The fakes of the stand-in root, softwareupdate found on PATH and brew at Homebrew's own place.
struct PatchFixture {
  testing::StandinRoot standin;
  PatchFixture() { standin.set_env("PATH", standin.path_of("/usr/sbin").string() + ":/usr/bin:/bin"); }

  // Runs one job to its end on an io_context of its own and returns the messages it sent, rendered
  // and in order. Nothing reads the queue until run_io returns, so its capacity of 16 has to cover
  // everything one job sends; the tests expect three messages.
  Strings run_job(std::string patch_id, bool uninstall, PatchTimings timings = {}) {
    asio::io_context io;
    auto [tx, rx] = async::make_bounded_queue<AgentMessage>(16);
    // The fixed attempt id and title are what expected lines refer to: "a1" opens each message and
    // "Title" ends the accepted progress.
    PatchJob job{"a1", "dev-1", std::move(patch_id), "Title", {}, uninstall};
    testing::run_io(io, patch_job_task(std::move(job), std::move(tx), timings));
    return drain(rx);
  }
};

// One setting for a fake tool. The name selects the tool, for brew also the subcommand, and then
// the output, error text or exit status: JORV_FAKE_BREW_UPGRADE_EXIT=1 makes only the upgrade fail
// and leaves a following install successful.
struct Env {
  std::string name;
  std::string value;
};

// The expected results fix which text wins. A successful tool is reported by its trimmed stdout,
// or by a fixed sentence when it printed nothing. A failed one is reported by its stderr, or by
// its exit status when stderr is empty; a failed removal then quotes stdout after the status.
TEST(PatchJob, RunsTheToolsWithTheIdsArgumentsAndReportsEachOutcome) {
  // The fakes log their name, the user id and each argument in its own brackets. A label with
  // blanks must therefore show up as one bracket, [macOS Sequoia 15.2-24C101]; split at the blanks
  // it would give three.
  const std::string su = "softwareupdate uid=0 [--install] [--restart] ";
  const std::string brew = "brew uid=0 ";
  struct Case {
    const char* name;
    std::string patch_id;
    bool uninstall;
    std::vector<Env> env;
    // Expected log lines in the order the tools ran. An empty list asserts that no tool was
    // started, which is what the refused ids and the OS update removal need.
    Strings calls;
    std::string result;  // after "a1 result "
  };
  // A failed upgrade leads to an install only when its output says the formula is absent, on
  // stderr or stdout and in any letter case: "Error: No Such Keg" with exit 1 gives the calls
  // upgrade, then install. The result then comes from the install alone, so an install that exits
  // 2 silently reports "brew install exited with status exit status: 2" and the upgrade's warning
  // is not repeated. Any other upgrade failure ends the job after one call.
  const std::vector<Case> cases = {
      {"macOS update: its stdout", "macOS Sequoia 15.2-24C101", false,
       {{"JORV_FAKE_SOFTWAREUPDATE_OUT", "  Downloading macOS Sequoia 15.2\nDone.  "}},
       {su + "[macOS Sequoia 15.2-24C101]"}, "true succeeded Downloading macOS Sequoia 15.2\nDone."},
      {"macOS update, silent", "Safari18.2-20620.1.16.11.8", false, {}, {su + "[Safari18.2-20620.1.16.11.8]"},
       "true succeeded macOS update installed successfully"},
      {"label from an older scan", "Label: Safari18.2-20620.1.16.11.8", false, {},
       {su + "[Safari18.2-20620.1.16.11.8]"}, "true succeeded macOS update installed successfully"},
      {"macOS update fails with stderr", "Safari18.2", false,
       {{"JORV_FAKE_SOFTWAREUPDATE_ERR", "Safari18.2: No such update"}, {"JORV_FAKE_SOFTWAREUPDATE_EXIT", "1"}},
       {su + "[Safari18.2]"}, "false failed Safari18.2: No such update"},
      {"macOS update fails silently", "Safari18.2", false, {{"JORV_FAKE_SOFTWAREUPDATE_EXIT", "3"}},
       {su + "[Safari18.2]"}, "false failed softwareupdate exited with status exit status: 3"},
      {"homebrew. prefix names jq", "3pp:homebrew.jq", false, {}, {brew + "[upgrade] [--formula] [jq]"},
       "true succeeded Homebrew formula updated successfully"},
      {"bare Homebrew name, stdout reported", "3pp:jq", false,
       {{"JORV_FAKE_BREW_UPGRADE_OUT", "==> Upgrading jq 1.7 -> 1.7.1"}}, {brew + "[upgrade] [--formula] [jq]"},
       "true succeeded ==> Upgrading jq 1.7 -> 1.7.1"},
      {"nothing after the prefix: empty name", "3pp:homebrew.", false, {}, {brew + "[upgrade] [--formula] []"},
       "true succeeded Homebrew formula updated successfully"},
      {"not installed (any case): install follows", "3pp:jq", false,
       {{"JORV_FAKE_BREW_UPGRADE_ERR", "Error: No Such Keg: /opt/homebrew/Cellar/jq"},
        {"JORV_FAKE_BREW_UPGRADE_EXIT", "1"},
        {"JORV_FAKE_BREW_INSTALL_OUT", "==> Pouring jq--1.7.1.arm64_sonoma.bottle.tar.gz"}},
       {brew + "[upgrade] [--formula] [jq]", brew + "[install] [--formula] [jq]"},
       "true succeeded ==> Pouring jq--1.7.1.arm64_sonoma.bottle.tar.gz"},
      {"not installed, marked on stdout; install fails silently", "3pp:jq", false,
       {{"JORV_FAKE_BREW_UPGRADE_OUT", "Warning: jq IS NOT INSTALLED"},
        {"JORV_FAKE_BREW_UPGRADE_EXIT", "1"},
        {"JORV_FAKE_BREW_INSTALL_EXIT", "2"}},
       {brew + "[upgrade] [--formula] [jq]", brew + "[install] [--formula] [jq]"},
       "false failed brew install exited with status exit status: 2"},
      {"upgrade fails for another reason, silently", "3pp:jq", false, {{"JORV_FAKE_BREW_UPGRADE_EXIT", "1"}},
       {brew + "[upgrade] [--formula] [jq]"}, "false failed brew exited with status exit status: 1"},
      {"upgrade fails for another reason", "3pp:jq", false,
       {{"JORV_FAKE_BREW_UPGRADE_ERR", "Error: Cannot download bottle"}, {"JORV_FAKE_BREW_UPGRADE_EXIT", "1"}},
       {brew + "[upgrade] [--formula] [jq]"}, "false failed Error: Cannot download bottle"},
      {"option-like label", "--all", false, {}, {}, "false failed refusing patch id --all: it must not start with '-'"},
      {"option-like Homebrew name", "3pp:--force", false, {}, {},
       "false failed refusing patch id 3pp:--force: it must not start with '-'"},
      {"option-like name after homebrew.", "3pp:homebrew.-v", true, {}, {},
       "false failed refusing patch id 3pp:homebrew.-v: it must not start with '-'"},
      {"OS update removal runs nothing", "Safari18.2", true, {}, {},
       "false unsupported Native OS update rollback is not supported; only explicitly uninstall-capable third-party "
       "applications can be removed."},
      {"Homebrew removal, silent", "3pp:homebrew.jq", true, {}, {brew + "[uninstall] [--formula] [jq]"},
       "true succeeded Homebrew package uninstalled successfully"},
      {"Homebrew removal fails without stderr: stdout quoted", "3pp:jq", true,
       {{"JORV_FAKE_BREW_UNINSTALL_OUT", "jq is required by yq"}, {"JORV_FAKE_BREW_UNINSTALL_EXIT", "1"}},
       {brew + "[uninstall] [--formula] [jq]"},
       "false failed Homebrew uninstall exited with status exit status: 1: jq is required by yq"},
      {"Homebrew removal fails with stderr", "3pp:jq", true,
       {{"JORV_FAKE_BREW_UNINSTALL_ERR", "Error: Refusing to uninstall jq"}, {"JORV_FAKE_BREW_UNINSTALL_EXIT", "1"}},
       {brew + "[uninstall] [--formula] [jq]"}, "false failed Error: Refusing to uninstall jq"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture for each case gives it its own call log and settings. With a shared one,
    // calls() would also return the lines of earlier cases.
    PatchFixture f;
    for (const auto& e : c.env) f.standin.set_env(e.name, e.value);
    const Strings messages = f.run_job(c.patch_id, c.uninstall);
    // Both progress messages are expected even where the id is refused or the removal is
    // unsupported: those outcomes arrive as the third message, after the job has reported itself
    // as accepted and under way.
    const Strings expected_progress =
        c.uninstall ? Strings{"a1 accepted succeeded 5 Uninstall request accepted for Title",
                              "a1 installing running 40 Removing the selected application"}
                    : Strings{"a1 accepted succeeded 5 Install request accepted for Title",
                              "a1 downloading running 20 Searching for and downloading the update"};
    // This has to be an ASSERT: the lines below index the third message and build a range from the
    // first two, which would read out of bounds on a shorter list.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(Strings(messages.begin(), messages.begin() + 2), expected_progress);
    EXPECT_EQ(messages[2], "a1 result " + c.result);
    EXPECT_EQ(f.standin.calls(), c.calls);
  }
}

// The three ways to start a tool name it differently in the error: softwareupdate, brew for an
// upgrade and Homebrew for a removal. The tail is the system's text for a missing file, error 2.
TEST(PatchJob, ToolsThatCannotStartAreReportedWithTheSystemsReason) {
  struct Case {
    std::string patch_id;
    bool uninstall;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"Safari18.2", false, "false failed Failed to launch softwareupdate: No such file or directory (os error 2)"},
      {"3pp:jq", false, "false failed Failed to launch brew: No such file or directory (os error 2)"},
      {"3pp:jq", true, "false failed Failed to launch Homebrew: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patch_id);
    PatchFixture f;
    // Both tools are deleted whichever one the case needs, so a job that turned to the wrong tool
    // would fail to start as well, and the name in its message would show it.
    fs::remove(f.standin.path_of("/usr/sbin/softwareupdate"));
    fs::remove(f.standin.path_of("/opt/homebrew/bin/brew"));
    const Strings messages = f.run_job(c.patch_id, c.uninstall);
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[2], "a1 result " + c.result);
  }
}

TEST(PatchJob, UnderRootBrewRunsThroughSudoAsTheOwnerOfItsExecutable) {
  // Only root may give a file to another user, and the path through sudo depends on that
  // ownership, so without root there is nothing to test here.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the fake brew to another user";
  PatchFixture f;
  const fs::path bin = f.standin.scratch() / "bin";
  fs::create_directories(bin);
  fs::copy_file(testing::fake_bin_dir() / "sudo", bin / "sudo");
  // The folder with the fake sudo must come before /usr/bin, or a real sudo there would be found
  // first and the call would go unrecorded.
  f.standin.set_env("PATH", bin.string() + ":" + f.standin.path_of("/usr/sbin").string() + ":/usr/bin:/bin");
  const fs::path brew = f.standin.path_of("/opt/homebrew/bin/brew");
  // The user database must map 65534 to the name nobody: the expected sudo line holds the name,
  // while brew's own line holds the number.
  ASSERT_EQ(::chown(brew.c_str(), 65534, 65534), 0);  // nobody

  struct Case {
    std::string patch_id;
    bool uninstall;
    std::string verb;
  };
  // Both rounds share one fixture and one chowned brew, which is why the log has to be emptied at
  // the start of each round.
  for (const Case& c : std::vector<Case>{{"3pp:jq", false, "upgrade"}, {"3pp:homebrew.jq", true, "uninstall"}}) {
    SCOPED_TRACE(c.verb);
    // Emptied, not removed: brew, running as nobody, must still be able to write to it.
    std::ofstream(f.standin.log_path(), std::ios::trunc).flush();
    const Strings messages = f.run_job(c.patch_id, c.uninstall);
    ASSERT_EQ(messages.size(), 3u);
    // Upgrade and removal succeed with different sentences, so only the common part is looked for.
    EXPECT_NE(messages[2].find("result true succeeded"), std::string::npos) << messages[2];
    // Two lines prove two things: sudo was given the owner's name and the full path of brew, and
    // brew then really ran under uid 65534 with its arguments unchanged. The sudo fake logs its
    // arguments plainly, without brackets.
    EXPECT_EQ(f.standin.calls(), (Strings{"sudo -u nobody -H -- " + brew.string() + " " + c.verb + " --formula jq",
                                          "brew uid=65534 [" + c.verb + "] [--formula] [jq]"}));
  }
}

// An id is one item's name, never more: what would reach a tool as an option, a tap to fetch, a
// formula file to load or a cut-off argument is refused with a result naming the id, and no tool
// runs. Formula names in their real variety, and a tap this Homebrew already has, pass.
TEST(PatchJob, IdsBeyondOneItemsNameAreRefusedBeforeAnyToolRuns) {
  // This refusal covers names with the wrong shape: paths, links, .rb files, blanks, a leading
  // dot, an empty part, and two or four parts between slashes. One part, or three for a formula in
  // a tap, is the accepted form.
  const std::string not_formula = ": it does not name a Homebrew formula";
  // Control characters are reported ahead of the shape: "3pp:homebrew.jq\n--force" is no formula
  // name either, yet this is the reason given. The same rule covers macOS labels, where plain
  // blanks are allowed.
  const std::string controls = ": it holds control characters";
  struct Case {
    std::string patch_id;
    bool uninstall;
    // The id is quoted with control characters written as hex, so a newline reads \x0a and the
    // result stays on one line.
    std::string refusal;  // after "refusing patch id "; empty: accepted
    Strings calls = {};
  };
  // The row with a zero byte passes its length explicitly: 10 characters, the zero and 5 more make
  // 16. Without the length the string would end at the zero and become the acceptable label "macOS
  // 14.6", and the row would test nothing.
  const std::vector<Case> cases = {
      {"3pp:homebrew.user/tap/evil", false, "3pp:homebrew.user/tap/evil: the tap user/tap is not installed"},
      {"3pp:homebrew.user/tap/evil", true, "3pp:homebrew.user/tap/evil: the tap user/tap is not installed"},
      {"3pp:homebrew./path/evil.rb", false, "3pp:homebrew./path/evil.rb" + not_formula},
      {"3pp:homebrew./path/evil.rb", true, "3pp:homebrew./path/evil.rb" + not_formula},
      {"3pp:evil.rb", false, "3pp:evil.rb" + not_formula},
      {"3pp:../evil", false, "3pp:../evil" + not_formula},
      {"3pp:homebrew.https://example.com/evil.rb", false, "3pp:homebrew.https://example.com/evil.rb" + not_formula},
      {"3pp:user/tap/sub/evil", false, "3pp:user/tap/sub/evil" + not_formula},
      {"3pp:user//evil", false, "3pp:user//evil" + not_formula},
      {"3pp:tap/evil", false, "3pp:tap/evil" + not_formula},
      {"3pp:jq --HEAD", false, "3pp:jq --HEAD" + not_formula},
      {"3pp:.hidden", false, "3pp:.hidden" + not_formula},
      {"3pp:homebrew.jq\n--force", false, "3pp:homebrew.jq\\x0a--force" + controls},
      {std::string("macOS 14.6\0--all", 16), false, "macOS 14.6\\x00--all" + controls},
      {"Safari18.2\r\n--all", false, "Safari18.2\\x0d\\x0a--all" + controls},
      {"Safari\t18.2", false, "Safari\\x0918.2" + controls},
      {"3pp:--force", false, "3pp:--force: it must not start with '-'"},
      {"3pp:homebrew.python@3.12", false, "", {"brew uid=0 [upgrade] [--formula] [python@3.12]"}},
      {"3pp:gtk+3", false, "", {"brew uid=0 [upgrade] [--formula] [gtk+3]"}},
      {"3pp:homebrew.font-fira_code", true, "", {"brew uid=0 [uninstall] [--formula] [font-fira_code]"}},
      {"3pp:homebrew.Known/Tools/good", false, "", {"brew uid=0 [upgrade] [--formula] [Known/Tools/good]"}},
      {"3pp:known/tools/good", true, "", {"brew uid=0 [uninstall] [--formula] [known/tools/good]"}},
      {"macOS Sonoma 14.6-23G80", false, "", {"softwareupdate uid=0 [--install] [--restart] [macOS Sonoma 14.6-23G80]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patch_id);
    PatchFixture f;
    // This folder is what makes the tap known/tools count as installed. It is looked up in lower
    // case with "homebrew-" before the second part, so Known/Tools/good passes too, and brew
    // receives the name in its original case. The folder exists in the user/tap rows as well:
    // another tap being present does not help them.
    fs::create_directories(f.standin.path_of("/opt/homebrew/Library/Taps/known/homebrew-tools"));
    const Strings messages = f.run_job(c.patch_id, c.uninstall);
    ASSERT_EQ(messages.size(), 3u);
    if (c.refusal.empty()) EXPECT_NE(messages[2].find("a1 result true succeeded"), std::string::npos) << messages[2];
    else EXPECT_EQ(messages[2], "a1 result false failed refusing patch id " + c.refusal);
    // For a refused id the list is empty, which shows that the check came before the tool and not
    // merely before the result.
    EXPECT_EQ(f.standin.calls(), c.calls);
  }
}

TEST(PatchJob, JobsTakeTheLockInTurnAndNeverOverlap) {
  PatchFixture f;
  const fs::path gate = f.standin.scratch() / "gate";
  // The fake softwareupdate holds until this file exists. The file is created once and stays, so
  // only the first job is held up and the later two run straight through.
  f.standin.set_env("JORV_FAKE_SOFTWAREUPDATE_WAIT_FILE", gate.string());

  asio::io_context io;
  // Three jobs send three messages each, and the queue is drained only twice, so 32 leaves ample
  // room for all nine.
  auto [tx, rx] = async::make_bounded_queue<AgentMessage>(32);
  int finished = 0;
  for (const char* id : {"A", "B", "C"}) {
    PatchJob job{id, "dev-1", std::string("Update-") + id, id, {}, false};
    // Each job gets a copy of the sender, so the three share one queue and the order of its
    // messages shows how the jobs interleaved.
    asio::co_spawn(io, patch_job_task(std::move(job), tx), [&](std::exception_ptr e) {
      // Rethrowing carries a job's exception out of io.run_for and into the test, which then fails
      // with the real cause instead of waiting for a count that cannot reach 3.
      if (e) std::rethrow_exception(e);
      ++finished;
    });
  }
  tx.reset();
  // One deadline serves both waits below, so a job that hangs makes the test fail after about ten
  // seconds in total. The handlers run only inside run_for on this thread, so the counter needs no
  // lock.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  auto run_until = [&](auto done) {
    while (!done() && std::chrono::steady_clock::now() < deadline) io.run_for(20ms);
  };
  // The first tool waits at the gate; the others must not start meanwhile.
  run_until([&] { return f.standin.calls().size() >= 1; });
  // The extra time gives a second tool the chance to start wrongly; checking at once could pass
  // merely because B had not got that far.
  io.run_for(300ms);
  EXPECT_EQ(f.standin.calls(), (Strings{"softwareupdate uid=0 [--install] [--restart] [Update-A]"}));
  // Accepted is sent before the lock is taken and downloading after it. That is why B and C
  // already show as accepted while A alone has gone on to download.
  Strings early = drain(rx);
  EXPECT_EQ(early, (Strings{"A accepted succeeded 5 Install request accepted for A",
                            "B accepted succeeded 5 Install request accepted for B",
                            "C accepted succeeded 5 Install request accepted for C",
                            "A downloading running 20 Searching for and downloading the update"}));

  std::ofstream(gate).put('\n');
  run_until([&] { return finished == 3; });
  ASSERT_EQ(finished, 3);
  // The jobs get the lock in the order they were spawned. B's downloading message comes after A's
  // result, so the lock is held until the result has been sent, not just until the tool exits.
  EXPECT_EQ(drain(rx), (Strings{"A result true succeeded macOS update installed successfully",
                                "B downloading running 20 Searching for and downloading the update",
                                "B result true succeeded macOS update installed successfully",
                                "C downloading running 20 Searching for and downloading the update",
                                "C result true succeeded macOS update installed successfully"}));
  EXPECT_EQ(f.standin.calls().size(), 3u);
}

TEST(PatchJob, AToolPastTheLimitIsStoppedBeforeTheResult) {
  PatchFixture f;
  // Sixty seconds is far beyond both the one-second limit and the eight-second bound below, so a
  // job that returns in time cannot have waited for its tool to finish.
  f.standin.set_env("JORV_FAKE_SOFTWAREUPDATE_SLEEP", "60");
  f.standin.set_env("JORV_FAKE_BREW_UNINSTALL_SLEEP", "60");
  struct Case {
    std::string patch_id;
    bool uninstall;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"Safari18.2", false, "a1 result false failed Patch install timed out after 1s"},
      {"3pp:jq", true, "a1 result false failed Patch uninstall timed out after 1s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patch_id);
    // The fixture is shared by both cases, so the list of process ids is cleared; otherwise the
    // second case would find two and might check the wrong one.
    fs::remove(f.standin.scratch() / "pids");
    const auto start = std::chrono::steady_clock::now();
    const Strings messages = f.run_job(c.patch_id, c.uninstall, PatchTimings{.limit = 1s});
    // Leaves several seconds for stopping the tool on top of the one-second limit, while staying
    // well under the tool's own sixty.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[2], c.result);
    const auto pids = f.standin.pids();
    ASSERT_EQ(pids.size(), 1u);
    // Checked straight after the job returns, with no grace period: the tool has to be gone by the
    // time its time-out is reported.
    EXPECT_FALSE(testing::still_running(pids[0])) << "the tool outlived its job";
  }
}

TEST(PatchJob, TheStandinMayShortenTheLimit) {
  struct Case {
    std::optional<std::string> env;
    std::chrono::seconds limit;
  };
  // Only a positive whole number of seconds counts. "7" gives 7s, while zero, a negative number, a
  // value with a unit such as "5s" and an unset variable all leave the default of 1800s.
  const std::vector<Case> cases = {{std::nullopt, 1800s}, {"7", 7s}, {"0", 1800s}, {"-3", 1800s}, {"5s", 1800s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("unset"));
    testing::ScopedEnv env("JORV_STANDIN_PATCH_LIMIT_SECS", c.env);
    // The variable changes between cases within one process, so the limit has to be read anew on
    // each call and not kept from the first.
    EXPECT_EQ(patch_timings().limit, c.limit);
  }
}

TEST(PatchJob, IdsNameHomebrewItemsOrMacosLabels) {
  struct Case {
    std::string id;
    bool homebrew;
    std::string name;
  };
  // The prefix "3pp:" must match exactly, so "3PP:jq" is taken as a macOS label. After it one
  // "homebrew." is removed and no more: "3pp:homebrew.homebrew.x" gives "homebrew.x". Labels lose
  // a leading "Label:" and the blanks around them. Parsing refuses nothing; an empty name comes
  // back as it is.
  const std::vector<Case> cases = {
      {"3pp:homebrew.jq", true, "jq"},   {"3pp:jq", true, "jq"},       {"3pp:homebrew.", true, ""},
      {"3pp:homebrew.homebrew.x", true, "homebrew.x"}, {"Safari18.2", false, "Safari18.2"},
      {"Label: Safari18.2", false, "Safari18.2"},      {"  Label:Safari18.2 ", false, "Safari18.2"},
      {"3PP:jq", false, "3PP:jq"},
  };
  for (const auto& c : cases) {
    const PatchTarget t = parse_patch_id(c.id);
    EXPECT_EQ(t.homebrew, c.homebrew) << c.id;
    EXPECT_EQ(t.name, c.name) << c.id;
  }
}

// launchd's PATH has no Homebrew folder: brew is then taken from where Homebrew installs itself,
// Apple silicon's place first; one on PATH always wins.
TEST(PatchJob, BrewIsFoundWhereHomebrewInstallsItselfWhenPathHasNone) {
  testing::StandinRoot standin;
  const fs::path on_path = standin.scratch() / "bin";
  fs::create_directories(on_path);
  fs::copy_file(fs::path(JORV_SOURCE_DIR) / "tests/agent/fake_standin/recording_tool", on_path / "brew");
  const fs::path apple_silicon = standin.path_of("/opt/homebrew/bin/brew");
  const fs::path intel = standin.path_of("/usr/local/bin/brew");
  fs::create_directories(intel.parent_path());
  // The copy has to be made before the loop, whose last case deletes the file it is copied from.
  fs::copy_file(apple_silicon, intel);

  struct Case {
    const char* name;
    bool brew_on_path;
    bool apple_silicon;
    std::optional<fs::path> found;
    bool from_fallback;
  };
  // The order of the cases matters. Files are removed on the way and not put back, so each case
  // has one candidate fewer than the one before: first PATH, then Apple silicon's place, then
  // Intel's.
  const std::vector<Case> cases = {
      {"PATH first", true, true, on_path / "brew", false},
      {"Apple silicon's place before Intel's", false, true, apple_silicon, true},
      {"Intel's place", false, false, intel, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin.set_env("PATH", (c.brew_on_path ? on_path.string() + ":" : "") + "/usr/bin:/bin");
    if (!c.apple_silicon) fs::remove(apple_silicon);
    const homebrew::BrewIdentity who = homebrew::current_brew_identity();
    ASSERT_TRUE(who.brew_path.has_value());
    EXPECT_EQ(fs::path(*who.brew_path), *c.found);
    EXPECT_EQ(who.from_fallback, c.from_fallback);
  }
  // With the last fallback gone, the lookup must come back empty. The copy in the scratch folder
  // still exists, but the last case left it off PATH. The answer also shows that an earlier find
  // is not remembered.
  fs::remove(intel);
  EXPECT_EQ(homebrew::current_brew_identity().brew_path, std::nullopt);
}

}  // namespace
}  // namespace jorv::patch_install
