// The start-up clean-up of a replacement executable left staged by an interrupted update.

#include "agent/device/update.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/agent/support/log_capture.h"
#include "tests/agent/support/temp_dir.h"

namespace jorv {
namespace {

using testing::LogCapture;

TEST(StaleUpdateArtifacts, RemovesTheStagedFileBesideTheExecutableOnly) {
  testing::TempDir dir;
  const std::string exe = dir.file("jorv-agent");
  std::ofstream(exe) << "running";
  std::ofstream(exe + ".new") << "staged";
  std::ofstream(exe + ".bak") << "backup";
  LogCapture log;
  remove_stale_update_artifacts_beside(exe);
  EXPECT_NE(::access((exe + ".new").c_str(), F_OK), 0);
  EXPECT_EQ(::access(exe.c_str(), F_OK), 0);
  EXPECT_EQ(::access((exe + ".bak").c_str(), F_OK), 0) << "the backup belongs to the restart watchdog";
  EXPECT_TRUE(log.contains("removed stale update artifact", exe + ".new"));

  // Nothing staged: nothing happens and nothing is logged.
  LogCapture quiet;
  remove_stale_update_artifacts_beside(exe);
  EXPECT_TRUE(quiet.lines().empty());
}

TEST(StaleUpdateArtifacts, AnArtifactThatCannotBeRemovedIsReportedAndLeft) {
  testing::TempDir dir;
  const std::string exe = dir.file("jorv-agent");
  // A directory cannot be unlinked: the removal fails whatever user runs the test.
  ASSERT_EQ(::mkdir((exe + ".new").c_str(), 0700), 0);
  LogCapture log;
  remove_stale_update_artifacts_beside(exe);
  EXPECT_EQ(::access((exe + ".new").c_str(), F_OK), 0);
  EXPECT_TRUE(log.contains("failed to remove stale update artifact", exe + ".new"));
}

}  // namespace
}  // namespace jorv
