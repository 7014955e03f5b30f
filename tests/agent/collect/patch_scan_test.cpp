/*
 * Exercises the patch scan from tool output to the report sent to the server. The parser tests
 * compare whole PendingPatch lists built by the helpers below with what the softwareupdate and
 * brew parsers return. The scan tests put fake tools in place of the real ones, choose their
 * behaviour through environment variables, and look at how the two lists and the two possible
 * failures are merged. The last tests send the merged result through the message encoder and back.
 */
#include "agent/collect/patch_scan.h"

#include <gtest/gtest.h>

#include "shared/agent_message.h"
#include "tests/agent/support/fake_tools.h"

namespace jorv::patch_scan {
namespace {

using jorv::testing::FakeTools;
using jorv::testing::read_fixture;
using jorv::testing::ScopedEnv;
using Strings = std::vector<std::string>;

// Builds the entry expected for one softwareupdate label. The parser's result is compared with it
// as a whole, so a field added to PendingPatch and filled by the parser must be filled here as
// well. A missing version stays nullopt, which is not equal to an empty string.
PendingPatch macos(std::string label, std::string title, std::optional<std::string> version, bool restart) {
  PendingPatch p;
  p.patch_id = std::move(label);
  p.title = std::move(title);
  p.severity = PatchSeverity::Unspecified;
  p.status = PatchStatus::Missing;
  p.categories = {"macOS Update"};
  p.reboot_required = restart;
  p.patch_type = PatchType::Os;
  p.app_available_version = std::move(version);
  p.source = "native";
  p.uninstall_supported = false;
  return p;
}

// Builds the entry expected for a Homebrew package. Severity, status and reboot_required are left
// at PendingPatch's defaults, so the comparison also checks that the brew parser yields those
// values.
PendingPatch homebrew(const std::string& name, const char* category, std::optional<std::string> current,
                      std::optional<std::string> available) {
  PendingPatch p;
  // The id is made from the name alone, for example "3pp:homebrew.wget". The category is not part
  // of it, so a formula and a cask of the same name collide.
  p.patch_id = "3pp:homebrew." + name;
  p.title = name;
  p.categories = {category};
  p.patch_type = PatchType::ThirdParty;
  p.app_name = name;
  p.app_publisher = "Homebrew";
  p.app_current_version = std::move(current);
  p.app_available_version = std::move(available);
  p.source = "native";
  p.app_key = "homebrew." + name;
  p.uninstall_supported = true;
  return p;
}

// Formula and cask entries differ in their category and in nothing else.
PendingPatch formula(const std::string& name, std::optional<std::string> current, std::optional<std::string> available) {
  return homebrew(name, "Homebrew Formula", std::move(current), std::move(available));
}
PendingPatch cask(const std::string& name, std::optional<std::string> current, std::optional<std::string> available) {
  return homebrew(name, "Homebrew Cask", std::move(current), std::move(available));
}

// --- softwareupdate --list -----------------------------------------------------------------------------

TEST(SoftwareUpdateParsing, EntriesFromRealisticAndEdgeOutput) {
  struct Case {
    const char* name;
    std::string output;
    std::vector<PendingPatch> expected;
  };
  // An entry needs both a label line and a usable title. In the overwrite case the title goes from
  // A to B and the version from 1 to 2, leaving B and 2. The restart flag is taken from a piece
  // after the title or from a separate line, and it applies to the label most recently seen, so a
  // restart line before the first label has no entry to mark.
  const std::vector<Case> cases = {
      {"current layout: the restart action is a piece of the Title line",
       read_fixture("softwareupdate_list.txt"),
       {macos("macOS Sonoma 14.4.1-23E224", "macOS Sonoma 14.4.1", "14.4.1", true),
        macos("Safari17.4.1MontereyAuto-17.4.1", "Safari", "17.4.1", false),
        macos("Command Line Tools for Xcode-15.3", "Command Line Tools for Xcode", "15.3", false)}},
      {"older layout: the restart action on a line of its own",
       read_fixture("softwareupdate_list_restart_line.txt"),
       {macos("Security Update 2021-004-", "Security Update 2021-004", "10.14.6", true),
        macos("XProtectPlistConfigData_10_15-2149", "XProtectPlistConfigData", "2149", false)}},
      {"no updates", read_fixture("softwareupdate_none.txt"), {}},
      {"Title and Version pieces", "* A\n\tTitle: Title: A, Version: 1.2\n", {macos("A", "A", "1.2", false)}},
      {"a label without a Title line is discarded", "* First\n* Second\n\tTitle: Two, Version: 2\n",
       {macos("Second", "Two", "2", false)}},
      {"an empty first piece gives no title, so no entry", "* L\n\tTitle: , Version: 3\n* M\n\tTitle: , Size: 1K\n", {}},
      {"an empty Version piece is an empty version, not none", "* L\n\tTitle: T, Version:\n", {macos("L", "T", "", false)}},
      {"later pieces overwrite earlier ones", "* L\n\tTitle: Title: A, Title: B, Version: 1, Version: 2\n",
       {macos("L", "B", "2", false)}},
      {"the restart words inside the title itself do not count",
       "* L\n\tTitle: Action: restart helper, Version: 1\n", {macos("L", "Action: restart helper", "1", false)}},
      {"a restart line belongs to the entry it follows",
       "* A\n\tTitle: A, Version: 1\n\tAction: restart\n* B\n\tTitle: B, Version: 2\n",
       {macos("A", "A", "1", true), macos("B", "B", "2", false)}},
      {"lines before the first label set nothing", "Title: Orphan, Version: 9\nAction: restart\n* L\n\tTitle: T\n",
       {macos("L", "T", std::nullopt, false)}},
      {"every leading asterisk is dropped, CRLF too", "** \tSpaced Label\r\n\tTitle: T, Version: 1\r\n",
       {macos("Spaced Label", "T", "1", false)}},
      {"the Label prefix is dropped with or without space after it",
       "* Label: macOS Sonoma 14.5-23F79\n\tTitle: macOS Sonoma 14.5, Version: 14.5, Action: restart,\n"
       "*Label:X-1\n\tTitle: X, Version: 1\n",
       {macos("macOS Sonoma 14.5-23F79", "macOS Sonoma 14.5", "14.5", true), macos("X-1", "X", "1", false)}},
      {"Label: elsewhere in a label stays", "* Old Label: kept\n\tTitle: T\n* Labels: L\n\tTitle: U\n",
       {macos("Old Label: kept", "T", std::nullopt, false), macos("Labels: L", "U", std::nullopt, false)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the full vectors checks the order and the number of entries as well as their
    // fields.
    EXPECT_EQ(parse_softwareupdate_list(c.output), c.expected);
  }
}

// --- brew outdated --json=v2 ---------------------------------------------------------------------------

TEST(BrewOutdatedParsing, FormulaeThenCasksFromRealisticOutput) {
  // Order matters: formulae come before casks, each group in the order listed here. An unreadable
  // version leaves its field empty but does not drop the package, whereas a missing name does.
  const std::vector<PendingPatch> expected = {
      formula("wget", "1.21.3", "1.24.5"),
      formula("openssl@3", "3.2.1", "3.3.0"),
      formula("node", std::nullopt, "21.7.3"),  // empty installed_versions
      // the entry without a name is skipped
      cask("firefox", "124.0.1", "125.0.1"),          // installed version given as a list
      cask("visual-studio-code", "1.87.2", "1.88.0"),  // and as a string
      cask("wget", std::nullopt, std::nullopt),        // values of other types are ignored
  };
  const auto patches = parse_brew_outdated_json(read_fixture("brew_outdated_v2.json"));
  EXPECT_EQ(patches, expected);
  // A formula and a cask of one name share their id and key.
  EXPECT_EQ(patches.front().patch_id, patches.back().patch_id);
}

TEST(BrewOutdatedParsing, AnythingButAnObjectGivesNothing) {
  // Blank output has to be accepted quietly, because brew may print nothing when no package is
  // outdated. Text after a complete object spoils the whole document, while a list or an entry of
  // the wrong type is merely passed over.
  for (const char* text : {"", "  \n", "Error: not json", "[1,2]", "null", "{\"formulae\":[]} trailing",
                           "{\"formulae\":\"wget\",\"casks\":{}}", "{\"formulae\":[1,\"x\",{\"name\":2}]}",
                           "{\"formulae\":[],\"casks\":[]}"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(parse_brew_outdated_json(text).empty());
  }
}

// --- the scan with fake tools ------------------------------------------------------------------------

TEST(PatchScan, ReportsPatchesOrTheJoinedErrorsOnlyWhenNothingWasFound) {
  // The tools' own line breaks are kept in the message, trailing ones included. When both tools
  // fail, the "; " separator therefore follows a newline.
  const std::string update_failed =
      "softwareupdate failed: Cannot connect to the update server.\n\nSoftware Update Tool\n\nFinding available "
      "software\n";
  const std::string brew_failed =
      "brew outdated failed: Error: Running Homebrew as root is extremely dangerous and no longer supported.\n"
      "As Homebrew does not drop privileges on installation you would be giving all\n"
      "build scripts full access to your system.\n\n";
  // One row describes which tools exist, how each behaves and what the merged scan should hold.
  // The mode of a tool that is not present has no effect.
  struct Case {
    const char* name;
    bool softwareupdate_present, brew_present;
    const char* softwareupdate_mode;
    const char* brew_mode;
    std::size_t patches;
    std::optional<std::string> error;  // exact text; "Failed to launch" texts are checked by prefix
  };
  // The full count of 9 is 3 macOS updates plus 6 Homebrew packages, so losing one tool leaves 6
  // or 3. Those two rows expect no error: a failure is reported only when the patch list is empty.
  // With an empty list, one failure is enough to give an error, even if the other tool succeeded.
  const std::vector<Case> cases = {
      {"both succeed", true, true, "list", "ok", 9, std::nullopt},
      {"softwareupdate fails, brew lists updates", true, true, "fail", "ok", 6, std::nullopt},
      {"brew fails, softwareupdate lists updates", true, true, "list", "fail", 3, std::nullopt},
      {"nothing pending and brew prints nothing", true, true, "none", "empty", 0, std::nullopt},
      {"both fail", true, true, "fail", "fail", 0, update_failed + "; " + brew_failed},
      {"no updates and brew missing", true, false, "none", "ok", 0, "Failed to launch brew: "},
      {"both missing", false, false, "list", "ok", 0, "Failed to launch softwareupdate: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with no tools, so that a row can leave one out and make its launch fail.
    FakeTools tools({});
    if (c.softwareupdate_present) tools.add("softwareupdate");
    if (c.brew_present) tools.add("brew");
    // The modes must be in place before the scan starts, because the tools are run inside it. Both
    // variables are scoped to the loop body, so a row does not inherit the previous row's mode.
    ScopedEnv su_mode("JORV_FAKE_SOFTWAREUPDATE", std::string(c.softwareupdate_mode));
    ScopedEnv brew_mode("JORV_FAKE_BREW", std::string(c.brew_mode));

    const PatchScanSnapshot scan = collect_patch_scan();

    EXPECT_EQ(scan.patches.size(), c.patches);
    EXPECT_EQ(scan.os, OsFamily::Macos);
    EXPECT_EQ(scan.agent_version, "0.1.0");
    // The error is dereferenced further down, so a mismatch has to stop the test here.
    ASSERT_EQ(scan.error.has_value(), c.error.has_value());
    if (!c.error) continue;
    // The tools' output is carried inside the message, and the separate stream fields stay unset.
    EXPECT_FALSE(scan.error->stdout_text);
    EXPECT_FALSE(scan.error->stderr_text);
    const std::string& message = scan.error->message;
    // The rest of a launch failure is the system's wording, so only its beginning is compared.
    if (c.error->starts_with("Failed to launch")) {
      EXPECT_TRUE(message.starts_with(*c.error)) << message;
      EXPECT_EQ(message.find("spawning"), std::string::npos) << message;  // the system's text only
      // With both tools missing, the two launch failures are joined, softwareupdate first. With
      // brew alone missing there is one failure and so no separator.
      if (!c.softwareupdate_present) {
        const auto sep = message.find("; Failed to launch brew: ");
        EXPECT_NE(sep, std::string::npos) << message;
      } else {
        EXPECT_EQ(message.find("; "), std::string::npos) << message;
      }
    } else {
      EXPECT_EQ(message, *c.error);
    }
  }
}

// A failing tool's output is quoted in the scan's error: a few KiB of each stream say what went
// wrong, where the whole of it made a report that took minutes to encode.
TEST(PatchScan, FailureQuotesOnlyAFewKiBOfAFloodingTool) {
  FakeTools tools({"softwareupdate", "brew"});
  // softwareupdate succeeds with no updates here. If it listed any, the brew failure would not be
  // reported and there would be no message to measure.
  ScopedEnv su_mode("JORV_FAKE_SOFTWAREUPDATE", std::string("none"));
  ScopedEnv brew_mode("JORV_FAKE_BREW", std::string("flood"));
  const PatchScanSnapshot scan = collect_patch_scan();
  ASSERT_TRUE(scan.error);
  const std::string& message = scan.error->message;
  // Two streams cut at 2048 bytes come to 4096 bytes. The limit of 8192 leaves room for the prefix
  // and the cut marks without letting a whole flood through.
  EXPECT_LE(message.size(), 8u * 1024) << message.substr(0, 200);
  EXPECT_TRUE(message.starts_with("brew outdated failed: Warning: the cache is still locked\n")) << message.substr(0, 200);
  const std::string cut = "\u2026 (output cut at 2048 bytes)";
  // The first stream's cut mark is followed directly by the start of the second stream, which
  // shows that the streams are cut separately. A single cut over the joined text would lose the
  // second one.
  EXPECT_NE(message.find(cut + "\nError: Homebrew could not read its cache, retrying\n"), std::string::npos);
  EXPECT_TRUE(message.ends_with(cut));
}

TEST(PatchScan, RunsEachToolOnceWithItsArguments) {
  FakeTools tools({"softwareupdate", "brew"});
  const auto result = scan_macos_patches();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->size(), 9u);
  EXPECT_EQ(result->front().categories, Strings{"macOS Update"});  // macOS updates come first
  EXPECT_EQ(result->back().categories, Strings{"Homebrew Cask"});
  // The recorded calls fix the order as well as the arguments, and a repeated run of either tool
  // would add an entry and fail the comparison.
  EXPECT_EQ(tools.calls(), (Strings{"softwareupdate --list", "brew outdated --json=v2"}));
}

TEST(PatchScan, TaskQueuesOneReportThatSurvivesTheWire) {
  FakeTools tools({"softwareupdate", "brew"});
  std::vector<AgentMessage> sent;
  // The callback stands in for the outgoing queue: it takes ownership of the message, and its
  // return value tells the task whether the message was accepted.
  patch_scan_task("device-7", [&](AgentMessage m) {
    sent.push_back(std::move(m));
    return true;
  });
  ASSERT_EQ(sent.size(), 1u);
  // The message is a variant, so get_if gives null if the task queued another kind.
  const auto* report = std::get_if<agent_msg::PatchScan>(&sent.front());
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->device_id, "device-7");
  EXPECT_EQ(report->scan.patches.size(), 9u);
  EXPECT_FALSE(report->scan.error);

  const std::string text = encode_agent_message(sent.front());
  auto back = decode_agent_message(text);
  ASSERT_TRUE(back) << back.error().text();
  // Equality covers the whole message, so a field left out by either the encoder or the decoder
  // shows up here.
  EXPECT_EQ(*back, sent.front());

  // A closed queue drops the report; the task still ends normally.
  patch_scan_task("device-7", [](AgentMessage) { return false; });
}

TEST(PatchScan, AFailedScanSurvivesTheWireWithItsError) {
  FakeTools tools({});
  // With no tools both launches fail, which gives an empty patch list and a joined error. The
  // envelope is made from the current time and is compared after decoding too, so encoding must
  // not lose any of its precision.
  agent_msg::PatchScan report{"device-7", collect_patch_scan(), Envelope::now()};
  ASSERT_TRUE(report.scan.error);
  const AgentMessage msg(report);
  auto back = decode_agent_message(encode_agent_message(msg));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, msg);
}

}  // namespace
}  // namespace jorv::patch_scan
