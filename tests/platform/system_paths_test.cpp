/*
 * Checks how macOS paths and program names are mapped to files below the directory in
 * JORV_STANDIN_ROOT, and how they are refused when that root is missing, relative or the machine's
 * own. system_path and machine_program yield a location or an error, which answer() flattens into
 * one string so a single table column can state either; check_machine_file yields only consent or
 * an error. Each test puts the root in place with a ScopedEnv before it calls them. The last test
 * also runs the program that was found.
 */
#include "platform/system_paths.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "agent/process/command_runner.h"
#include "platform/standin/settings.h"
#include "tests/agent/support/fake_tools.h"
#include "tests/agent/support/temp_dir.h"

namespace jorv::platform {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

// The path contains a space ("Menu Extras"), and the expected result is the root followed by
// exactly this text, with no quoting or escaping.
constexpr std::string_view kCgSession = "/System/Library/CoreServices/Menu Extras/User.menu/Contents/Resources/CGSession";
constexpr std::string_view kNotSet =
    "JORV_STANDIN_ROOT is not set, and this machine's own files and programs never stand in for the Mac's";

// Locations in these tables begin with "/", so the "error: " prefix keeps a refusal from being
// taken for a location.
std::string answer(const Result<std::string>& r) { return r ? *r : "error: " + r.error().full(); }

// A bare name gets its directory from the table of machine programs, and a listed absolute path
// gives the same answer: "launchctl" and "/bin/launchctl" both end at r + "/bin/launchctl". A root
// written with a closing slash must not double it. Names outside the table, relative paths and
// paths with ".." are refused even when the root is good.
TEST(StandinSystemPaths, PlacesMacPathsAndMachineProgramsUnderTheRootOnly) {
  testing::TempDir dir;
  const std::string r = dir.path();
  enum Kind { Path, Program };
  struct Case {
    // An empty string and nullopt must lead to the same "is not set" refusal.
    std::optional<std::string> root;
    Kind kind;
    std::string name;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {r, Path, "/Library/LaunchDaemons/com.jorv.agent.plist", r + "/Library/LaunchDaemons/com.jorv.agent.plist"},
      {r + "/", Path, "/Applications/JorvAgent.app", r + "/Applications/JorvAgent.app"},
      {r, Program, "shutdown", r + "/sbin/shutdown"},
      {r, Program, "osascript", r + "/usr/bin/osascript"},
      {r, Program, "launchctl", r + "/bin/launchctl"},
      {r, Program, "/bin/launchctl", r + "/bin/launchctl"},
      {r, Program, "/usr/bin/caffeinate", r + "/usr/bin/caffeinate"},
      {r, Program, "codesign", r + "/usr/bin/codesign"},
      {r, Program, "xattr", r + "/usr/bin/xattr"},
      {r, Program, "chmod", r + "/bin/chmod"},
      {r, Program, "chown", r + "/usr/sbin/chown"},
      {r, Program, std::string(kCgSession), r + std::string(kCgSession)},
      {r, Program, "rm", "error: refusing to run rm: it is not in the table of machine programs"},
      {r, Path, "Library/x", "error: refusing to use Library/x: not an absolute macOS path"},
      {r, Path, "/x/../../etc/passwd", "error: refusing to use /x/../../etc/passwd: a macOS path must not contain '..'"},
      {std::nullopt, Program, "shutdown", "error: refusing to run shutdown: " + std::string(kNotSet)},
      {"", Program, "/usr/bin/caffeinate", "error: refusing to run /usr/bin/caffeinate: " + std::string(kNotSet)},
      {std::nullopt, Path, "/Library/x", "error: refusing to use /Library/x: " + std::string(kNotSet)},
      {"relative/root", Program, "shutdown",
       "error: refusing to run shutdown: JORV_STANDIN_ROOT must be an absolute path: relative/root"},
      {"/", Program, "shutdown", "error: refusing to run shutdown: JORV_STANDIN_ROOT names this machine's own root: /"},
      {r + "/../../../../../../..", Path, "/etc/passwd",
       "error: refusing to use /etc/passwd: JORV_STANDIN_ROOT names this machine's own root: " + r +
           "/../../../../../../.."},
  };
  // A `shutdown` first on PATH must never be the answer.
  testing::FakeTools path_tools({});
  std::ofstream(path_tools.bin() / "shutdown") << "#!/bin/sh\nexit 0\n";
  for (const auto& c : cases) {
    ScopedEnv root(std::string(standin::kRootEnv), c.root);
    const auto got = c.kind == Path ? system_path(c.name) : machine_program(c.name);
    EXPECT_EQ(answer(got), c.expected) << c.name << " with root " << c.root.value_or("(unset)");
  }
}

// The root's text here is not "/", so comparing strings would let it through; the link has to be
// followed to see where it leads. The error still quotes the link as it was given, not its target.
TEST(StandinSystemPaths, RootThatIsALinkToThisMachinesRootIsRefused) {
  testing::TempDir dir;
  const std::string link = dir.file("slash");
  fs::create_directory_symlink("/", link);
  ScopedEnv root(std::string(standin::kRootEnv), link);
  EXPECT_EQ(answer(machine_program("shutdown")),
            "error: refusing to run shutdown: JORV_STANDIN_ROOT names this machine's own root: " + link);
}

TEST(StandinSystemPaths, OnlyFilesUnderTheRootMayBeChanged) {
  testing::TempDir dir;
  testing::TempDir outside;
  const std::string r = dir.path();
  fs::create_directories(r + "/Applications/JorvAgent.app/Contents/MacOS");
  std::ofstream(r + "/Applications/JorvAgent.app/Contents/MacOS/jorv-agent") << "x";
  std::ofstream(outside.file("jorv-agent")) << "x";
  // This name lies inside the root while the file it leads to lies outside, so it has to be
  // refused by its target.
  fs::create_symlink(outside.file("jorv-agent"), r + "/planted");
  struct Case {
    std::optional<std::string> root;
    std::string path;
    std::string expected;  // empty: allowed
  };
  // The root itself is refused with this same reason: only what lies below it may be changed. A
  // file that does not exist yet is allowed, so the check cannot depend on the file being there.
  const std::string outside_root = "it lies outside JORV_STANDIN_ROOT (" + r + ")";
  const std::vector<Case> cases = {
      {r, r + "/Applications/JorvAgent.app/Contents/MacOS/jorv-agent", ""},
      {r, r + "/Library/not-yet-there", ""},
      {r, outside.file("jorv-agent"), "refusing to change " + outside.file("jorv-agent") + ": " + outside_root},
      {r, r + "/planted", "refusing to change " + r + "/planted: " + outside_root},
      {r, r + "/../" + fs::path(outside.path()).filename().string() + "/jorv-agent",
       "refusing to change " + r + "/../" + fs::path(outside.path()).filename().string() + "/jorv-agent: " + outside_root},
      {r, r, "refusing to change " + r + ": " + outside_root},
      {std::nullopt, r + "/Applications/JorvAgent.app/Contents/MacOS/jorv-agent",
       "refusing to change " + r + "/Applications/JorvAgent.app/Contents/MacOS/jorv-agent: " + std::string(kNotSet)},
  };
  for (const auto& c : cases) {
    ScopedEnv root(std::string(standin::kRootEnv), c.root);
    const auto got = check_machine_file(c.path);
    EXPECT_EQ(got ? "" : got.error().full(), c.expected) << c.path;
  }
}

TEST(StandinSystemPaths, MachineProgramRunsFromTheRoot) {
  testing::TempDir dir;
  const std::string r = dir.path();
  fs::create_directories(r + "/sbin");
  const std::string fake = r + "/sbin/shutdown";
  std::ofstream(fake) << "#!/bin/sh\necho \"$@\" >> \"" << r << "/calls\"\n";
  ::chmod(fake.c_str(), 0755);
  ScopedEnv root(std::string(standin::kRootEnv), r);

  auto program = machine_program("shutdown");
  ASSERT_TRUE(program) << program.error().full();
  // The arguments travel as two separate items; the script's echo joins them with one space, which
  // gives the line "-r now" read back below.
  const std::vector<std::string> args = {"-r", "now"};
  auto ran = run_checked(*program, args);
  ASSERT_TRUE(ran) << ran.error().full();
  std::ifstream calls(r + "/calls");
  std::string line;
  ASSERT_TRUE(std::getline(calls, line));
  EXPECT_EQ(line, "-r now");
}

}  // namespace
}  // namespace jorv::platform
