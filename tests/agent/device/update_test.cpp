// The start-up clean-up of a replacement executable left staged by an interrupted update.

#include "agent/device/update.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/agent/support/install_root.h"
#include "tests/agent/support/log_capture.h"
#include "tests/agent/support/other_user.h"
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

// What a download of the update, an install's copy of the program or a package download leaves when
// the agent is killed part-way, beside decoys of other names, of other users and links.
TEST(StaleUpdateArtifacts, PartFilesOfTheAgentsOwnNamingAreRemovedAndNothingElse) {
  testing::TempDir bundle, tmp, outside;
  const std::string exe = bundle.file("jorv-agent");
  const std::string hex(32, 'c');
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  testing::put_file(outside.file("victim"), "keep");
  const auto other = testing::OtherUserLoop::account();
  struct Case {
    std::string file;  // in bundle/ or tmp/
    enum Kind { Mine, Others, Link } kind;
    bool removed;
  } cases[] = {
      {"bundle/.jorv-agent.new." + hex + ".part", Case::Mine, true},
      {"bundle/jorv-agent." + hex + ".part", Case::Mine, true},
      {"tmp/.jorv-package-" + uuid + "-Tool_1.2.pkg." + hex + ".part", Case::Mine, true},
      {"tmp/jorv-package-" + uuid + "-Tool_1.2.pkg", Case::Mine, true},
      {"bundle/jorv-agent", Case::Mine, false},
      {"bundle/.jorv-agent.new." + std::string(31, 'c') + ".part", Case::Mine, false},
      {"bundle/.jorv-agent.new." + std::string(32, 'C') + ".part", Case::Mine, false},
      {"bundle/.other.new." + hex + ".part", Case::Mine, false},
      {"bundle/Info." + hex + ".part", Case::Mine, false},
      {"bundle/.jorv-agent.old." + hex + ".part", Case::Mine, false},
      {"tmp/.jorv-agent.new." + hex + ".part", Case::Mine, false},
      {"tmp/jorv-package-not-a-uuid-x.pkg", Case::Mine, false},
      {"tmp/jorv-script-" + hex + ".sh", Case::Mine, false},
      {"tmp/.jorv-package-" + uuid + "-x.pkg.1" + hex.substr(1) + ".part", Case::Others, false},
      {"tmp/jorv-package-" + uuid + "-other.pkg", Case::Link, false},
      {"bundle/.jorv-agent.new." + std::string(32, 'd') + ".part", Case::Link, false},
  };
  auto place = [&](const std::string& file) {
    return (file.starts_with("bundle/") ? bundle : tmp).file(file.substr(file.find('/') + 1));
  };
  for (const auto& c : cases) {
    const std::string path = place(c.file);
    if (c.kind == Case::Link) {
      ASSERT_EQ(::symlink(outside.file("victim").c_str(), path.c_str()), 0);
      continue;
    }
    testing::put_file(path, "left", 0600);
    // Another user's file in a shared temporary folder; as root the test can make one.
    if (c.kind == Case::Others && other) ASSERT_EQ(::chown(path.c_str(), other->uid, other->gid), 0);
  }
  LogCapture log;
  remove_stale_update_artifacts_beside(exe);
  remove_stale_package_downloads(tmp.path());
  for (const auto& c : cases) {
    if (c.kind == Case::Others && !other) continue;
    struct stat st {};
    EXPECT_EQ(::lstat(place(c.file).c_str(), &st) != 0, c.removed) << c.file;
    if (c.removed) EXPECT_TRUE(log.contains("removed stale update artifact", place(c.file))) << c.file;
  }
  EXPECT_EQ(testing::file_text(outside.file("victim")), "keep");
}

}  // namespace
}  // namespace jorv
