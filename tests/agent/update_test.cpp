// The start-up clean-up of a replacement executable left staged by an interrupted update.

#include "agent/update.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/log.h"
#include "tests/agent/temp_dir.h"

namespace jorv {
namespace {

// Collects log lines while it lives. The sink captures `this`, so the destructor must uninstall it
// before the members go.
struct Captured {
  Captured() {
    log::set_test_sink([this](log::Level, std::string_view, std::string_view line) {
      std::lock_guard l(mutex);
      // The sink receives a view, so the text is copied into a string that can outlast the call.
      lines.emplace_back(line);
    });
  }
  ~Captured() { log::set_test_sink({}); }
  std::string all() {
    std::lock_guard l(mutex);
    std::string out;
    for (auto& l : lines) out += l + "\n";
    return out;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

// Three files sit side by side, and only the `.new` one may go. `access` returns 0 for a path that
// exists, so a nonzero result shows the removal.
TEST(StaleUpdateArtifacts, RemovesTheStagedFileBesideTheExecutableOnly) {
  testing::TempDir dir;
  const std::string exe = dir.file("jorv-agent");
  std::ofstream(exe) << "running";
  std::ofstream(exe + ".new") << "staged";
  std::ofstream(exe + ".bak") << "backup";
  Captured log;
  remove_stale_update_artifacts_beside(exe);
  EXPECT_NE(::access((exe + ".new").c_str(), F_OK), 0);
  EXPECT_EQ(::access(exe.c_str(), F_OK), 0);
  EXPECT_EQ(::access((exe + ".bak").c_str(), F_OK), 0) << "the backup belongs to the restart watchdog";
  EXPECT_NE(log.all().find("removed stale update artifact"), std::string::npos) << log.all();
  EXPECT_NE(log.all().find(exe + ".new"), std::string::npos) << log.all();

  // Nothing staged: nothing happens and nothing is logged.
  Captured quiet;
  // The second capture has replaced the first one's sink, so `quiet` sees the lines of this call
  // alone. The staged file is already gone, which makes this the case with nothing to do.
  remove_stale_update_artifacts_beside(exe);
  EXPECT_EQ(quiet.all(), "");
}

TEST(StaleUpdateArtifacts, AnArtifactThatCannotBeRemovedIsReportedAndLeft) {
  testing::TempDir dir;
  const std::string exe = dir.file("jorv-agent");
  // A directory cannot be unlinked: the removal fails whatever user runs the test.
  ASSERT_EQ(::mkdir((exe + ".new").c_str(), 0700), 0);
  Captured log;
  remove_stale_update_artifacts_beside(exe);
  // The path must still exist: a failed removal is logged and leaves the entry in place.
  EXPECT_EQ(::access((exe + ".new").c_str(), F_OK), 0);
  EXPECT_NE(log.all().find("failed to remove stale update artifact"), std::string::npos) << log.all();
}

}  // namespace
}  // namespace jorv
