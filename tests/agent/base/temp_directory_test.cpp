#include "agent/base/temp_directory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/base/code_pages.h"

#include "tests/agent/support/fake_tools.h"

namespace jorv {
namespace {

TEST(TemporaryDirectory, TmpdirThenThePerUserDirectoryThenTmp) {
  struct Case {
    std::optional<std::string> tmpdir;
    std::optional<std::string> per_user;  // what the system reports (the stand-in's setting)
    std::string script_path;              // where a file named jorv-script-a.sh goes
  };
  const std::vector<Case> cases = {
      {"/var/tmp/agent", "/var/folders/zz/abc/T/", "/var/tmp/agent/jorv-script-a.sh"},
      {"/var/tmp/agent/", std::nullopt, "/var/tmp/agent/jorv-script-a.sh"},
      {std::nullopt, "/var/folders/zz/abc/T/", "/var/folders/zz/abc/T/jorv-script-a.sh"},
      {"", "/var/folders/zz/abc/T/", "/var/folders/zz/abc/T/jorv-script-a.sh"},
      {std::nullopt, std::nullopt, "/tmp/jorv-script-a.sh"},
      {"", "", "/tmp/jorv-script-a.sh"},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv tmpdir("TMPDIR", c.tmpdir);
    testing::ScopedEnv per_user("JORV_STANDIN_USER_TEMP_DIR", c.per_user);
    EXPECT_EQ((temporary_directory() / "jorv-script-a.sh").string(), c.script_path)
        << "TMPDIR=" << c.tmpdir.value_or("(unset)") << " per-user=" << c.per_user.value_or("(none)");
  }
}


// Resident KiB of this executable's code mappings, from /proc/self/smaps.
long resident_code_kib() {
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::ifstream smaps("/proc/self/smaps");
  long kib = 0;
  bool ours = false;
  for (std::string line; std::getline(smaps, line);) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    if (fields >> range >> perms >> offset >> device >> inode && range.find('-') != std::string::npos) {
      std::getline(fields >> std::ws, path);
      ours = path == exe && perms.find('x') != std::string::npos;
    } else if (ours && line.rfind("Rss:", 0) == 0) {
      kib += std::stol(line.substr(4));
    }
  }
  return kib;
}

// The executable's code pages given back leave the resident set; the code runs on, its pages
// mapped again as it runs.
TEST(CodePages, GivenBackCodeLeavesTheResidentSetAndRunsAgainWhenCalled) {
  const long before = resident_code_kib();
  ASSERT_GT(before, 0);
  code_pages::return_code_pages();
  const long after = resident_code_kib();  // reading it runs some of the code again
  EXPECT_LT(after, before / 2) << "before " << before << " KiB, after " << after << " KiB";

  std::vector<int> numbers{3, 1, 2};
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace jorv
