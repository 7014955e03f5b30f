// The test runner's guard (tests/agent/support/power_program_guard.cpp) is installed for this whole
// binary; these cases prove it refuses this machine's power programs and lets the stand-in's run.
// Every program here is a fake in a temporary directory, so even a broken guard reaches nothing real.

#include <sys/stat.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "agent/process/child.h"
#include "platform/standin/settings.h"
#include "tests/agent/support/fake_tools.h"
#include "tests/agent/support/temp_dir.h"

namespace jorv::process {
namespace {

namespace fs = std::filesystem;

// A fake that leaves a mark when it runs.
void write_fake(const fs::path& path, const fs::path& mark) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\ntouch '" << mark.string() << "'\n";
  ::chmod(path.c_str(), 0755);
}

TEST(PowerProgramGuard, RefusesThisMachinesPowerProgramsAndAllowsTheStandinRoots) {
  testing::TempDir dir;
  const fs::path outside = fs::path(dir.path()) / "bin";
  const fs::path root = fs::path(dir.path()) / "root";
  const fs::path mark = fs::path(dir.path()) / "ran";
  for (const char* name : {"shutdown", "reboot", "halt", "poweroff", "systemctl"}) write_fake(outside / name, mark);
  fs::create_symlink(outside / "systemctl", outside / "innocent-name");
  write_fake(root / "sbin/shutdown", mark);
  fs::create_directories(root / "usr/sbin");
  fs::create_symlink(outside / "halt", root / "usr/sbin/halt");  // inside the root, yet this machine's

  struct Case {
    std::string program;
    bool root_set;
    bool runs;
  };
  const std::vector<Case> cases = {
      {"shutdown", true, false},  // found on PATH, outside the root
      {(outside / "reboot").string(), true, false},
      {"halt", true, false},
      {"poweroff", false, false},
      {(outside / "systemctl").string(), true, false},
      {(outside / "innocent-name").string(), true, false},  // its real file is systemctl
      {(root / "usr/sbin/halt").string(), true, false},
      {(root / "sbin/shutdown").string(), false, false},
      {(root / "sbin/shutdown").string(), true, true},
      {"true", false, true},
  };
  testing::ScopedEnv path("PATH", outside.string() + ":/usr/bin:/bin");
  for (const auto& c : cases) {
    testing::ScopedEnv standin(std::string(platform::standin::kRootEnv),
                               c.root_set ? std::optional<std::string>(root.string()) : std::nullopt);
    fs::remove(mark);
    Result<Child> child = fail("not started");
    if (c.runs) {
      child = spawn(c.program, {});
    } else {
      EXPECT_NONFATAL_FAILURE(child = spawn(c.program, {}), "the test runner refuses to start");
    }
    ASSERT_EQ(child.has_value(), c.runs) << c.program;
    if (c.runs) {
      auto status = child->wait();
      ASSERT_TRUE(status && status->success()) << c.program;
    } else {
      EXPECT_NE(child.error().full().find("this machine's own power programs never run in tests"), std::string::npos);
    }
    EXPECT_EQ(fs::exists(mark), c.runs && c.program != "true") << c.program;
  }
}

}  // namespace
}  // namespace jorv::process
