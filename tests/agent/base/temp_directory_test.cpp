/*
 * Checks which folder temporary_directory picks as the environment changes: TMPDIR first, then the
 * per-user folder, then /tmp. Both settings are environment variables, so the cases run one after
 * another in one process.
 */
#include "agent/base/temp_directory.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/agent/support/fake_tools.h"

namespace jorv {
namespace {

TEST(TemporaryDirectory, TmpdirThenThePerUserDirectoryThenTmp) {
  struct Case {
    std::optional<std::string> tmpdir;
    std::optional<std::string> per_user;  // what the system reports (the stand-in's setting)
    std::string script_path;              // where a file named jorv-script-a.sh goes
  };
  // An empty setting counts as an unset one: "" with a per-user folder gives that folder, and ""
  // for both gives /tmp. A trailing slash must not be doubled in the joined path.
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

}  // namespace
}  // namespace jorv
