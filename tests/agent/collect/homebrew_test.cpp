// Who runs `brew` under root, against a fake Homebrew whose files and folders belong to another
// account (nobody): the recording fakes note the uid they ran as, the fake sudo drops to the
// account it is given.

#include "agent/collect/homebrew.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "agent/collect/inventory.h"
#include "agent/collect/patch_scan.h"
#include "agent/device/patch_install.h"
#include "tests/agent/support/run_io.h"
#include "tests/agent/support/standin_root.h"

namespace jorv::homebrew {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

void give_to_nobody(const fs::path& path) { ASSERT_EQ(::lchown(path.c_str(), kNobody, kNogroup), 0) << path; }

// A stand-in Mac whose brew is at Homebrew's Apple silicon place, with the fake sudo on PATH.
struct BrewFixture {
  testing::StandinRoot standin;
  fs::path brew = standin.path_of("/opt/homebrew/bin/brew");
  BrewFixture() {
    const fs::path bin = standin.scratch() / "bin";
    fs::create_directories(bin);
    fs::copy_file(testing::fake_bin_dir() / "sudo", bin / "sudo");
    standin.set_env("PATH", bin.string() + ":" + standin.path_of("/usr/sbin").string() + ":/usr/bin:/bin");
  }
};

TEST(Homebrew, UnderRootTheAccountThatCanChangeBrewRunsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another account";
  struct Case {
    const char* name;
    std::function<void(BrewFixture&)> arrange;
    std::optional<uid_t> ran_as;  // none: refused, nothing runs
    std::string found = "/opt/homebrew/bin/brew";
    std::string writable = {};  // with a refusal: the item named
  };
  const auto path_of = [](BrewFixture& f, const char* p) { return f.standin.path_of(p); };
  // Intel's layout: the file in Homebrew's repository, the link to it in the prefix's bin.
  const auto intel_link = [&](BrewFixture& f) {
    const fs::path file = path_of(f, "/usr/local/Homebrew/bin/brew");
    const fs::path link = path_of(f, "/usr/local/bin/brew");
    fs::create_directories(file.parent_path());
    fs::rename(f.brew, file);
    fs::create_directories(link.parent_path());
    fs::create_symlink(file, link);
    return link;
  };
  const std::vector<Case> cases = {
      {"root's alone", [](BrewFixture&) {}, 0},
      {"the file is another's", [](BrewFixture& f) { give_to_nobody(f.brew); }, kNobody},
      {"its folder is another's", [&](BrewFixture& f) { give_to_nobody(path_of(f, "/opt/homebrew/bin")); }, kNobody},
      {"the prefix is another's", [&](BrewFixture& f) { give_to_nobody(path_of(f, "/opt/homebrew")); }, kNobody},
      {"a folder further up is another's", [&](BrewFixture& f) { give_to_nobody(path_of(f, "/opt")); }, kNobody},
      {"another's writable folder: still that account",
       [&](BrewFixture& f) {
         give_to_nobody(path_of(f, "/opt/homebrew/bin"));
         fs::permissions(path_of(f, "/opt/homebrew/bin"), fs::perms(0777));
       },
       kNobody},
      {"a root file named by another's link",
       [&](BrewFixture& f) { give_to_nobody(intel_link(f)); }, kNobody, "/usr/local/bin/brew"},
      {"a root file found through another's folder",
       [&](BrewFixture& f) { give_to_nobody(intel_link(f).parent_path()); }, kNobody, "/usr/local/bin/brew"},
      {"root's folder writable by all",
       [&](BrewFixture& f) { fs::permissions(path_of(f, "/opt/homebrew/bin"), fs::perms(0777)); }, std::nullopt,
       "/opt/homebrew/bin/brew", "/opt/homebrew/bin"},
      {"root's folder writable by its group",
       [&](BrewFixture& f) { fs::permissions(path_of(f, "/opt/homebrew"), fs::perms(0775)); }, std::nullopt,
       "/opt/homebrew/bin/brew", "/opt/homebrew"},
      {"root's file writable by all", [](BrewFixture& f) { fs::permissions(f.brew, fs::perms(0777)); }, std::nullopt,
       "/opt/homebrew/bin/brew", "/opt/homebrew/bin/brew"},
      {"a sticky folder writable by all holds root's file safely",
       [&](BrewFixture& f) { fs::permissions(path_of(f, "/opt/homebrew/bin"), fs::perms(01777)); }, 0},
  };
  const Strings args = {"list", "--versions"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrewFixture f;
    c.arrange(f);
    const std::string found = f.standin.path_of(c.found).string();
    const std::string file = fs::canonical(found).string();

    const auto out = run_brew(args);

    if (!c.ran_as) {
      ASSERT_FALSE(out.has_value());
      const std::string why = "not running " + file + " as root: " + f.standin.path_of(c.writable).string() +
                              " is writable by other accounts";
      EXPECT_EQ(out.error().full(), "spawning brew: " + why);
      EXPECT_TRUE(f.standin.calls().empty());
      // The scan reports it as brew's start failure.
      const auto scan = patch_scan::scan_macos_patches();
      ASSERT_FALSE(scan.has_value());
      EXPECT_EQ(scan.error().message, "Failed to launch brew: " + why);
      continue;
    }
    ASSERT_TRUE(out.has_value()) << out.error().full();
    EXPECT_TRUE(out->status.success()) << out->stderr_text;
    const std::string ran = "brew uid=" + std::to_string(*c.ran_as) + " [list] [--versions]";
    if (*c.ran_as == 0) EXPECT_EQ(f.standin.calls(), (Strings{ran}));
    else EXPECT_EQ(f.standin.calls(), (Strings{"sudo -u nobody -H -- " + found + " list --versions", ran}));
  }
}

// The account that owns the Homebrew prefix flips bin/brew between a link to a program of root's and
// a link to a script of its own while the inventory, the patch scan and patch installs run brew:
// its script never runs as root.
TEST(Homebrew, AnAccountFlippingItsBrewNeverHasItsScriptRunAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the Homebrew prefix to another account";
  BrewFixture f;
  const fs::path prefix = f.standin.path_of("/opt/homebrew");
  // Both programs only note whose they are and whom they ran as.
  const auto program = [](const fs::path& path, std::string_view whose) {
    std::ofstream(path) << "#!/bin/sh\necho \"" << whose << " uid=$(id -ru)\" >> \"$JORV_FAKE_LOG\"\n";
    fs::permissions(path, fs::perms(0755));
  };
  const fs::path roots_program = f.standin.scratch() / "root-bin/brew";
  fs::create_directories(roots_program.parent_path());
  program(roots_program, "root's");
  const fs::path own_script = prefix / "own-brew";
  program(own_script, "own");
  fs::remove(f.brew);
  fs::create_symlink("../own-brew", f.brew);
  for (const fs::path& p : {prefix, prefix / "bin", own_script, f.brew}) give_to_nobody(p);

  // She flips until told to stop, and always stops on her own script.
  const fs::path stop = f.standin.scratch() / "stop-flipping";
  const std::string flips = "cd " + (prefix / "bin").string() + " && while [ ! -e " + stop.string() + " ]; do ln -sfn " +
                            roots_program.string() + " next && mv -Tf next brew && ln -sfn ../own-brew next && " +
                            "mv -Tf next brew; done";
  const std::string command = "setpriv --reuid=" + std::to_string(kNobody) + " --regid=" + std::to_string(kNogroup) +
                              " --clear-groups sh -c '" + flips + "'";
  int flipper_status = -1;
  std::thread flipper([&] { flipper_status = std::system(command.c_str()); });
  // The three callers now and then, brew itself in between: root's side of the race.
  const auto run_callers = [] {
    (void)inventory::collect_software_snapshot();
    (void)patch_scan::scan_macos_patches();
    boost::asio::io_context io;
    (void)testing::run_io(io, patch_install::install_patch("3pp:jq"));
  };
  const Strings args = {"list", "--versions"};
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    if (round % 30 == 0) run_callers();
    else (void)run_brew(args);
  }
  std::ofstream(stop).flush();
  flipper.join();
  ASSERT_EQ(flipper_status, 0);
  // The flips ended on the account's own script: one more round of the callers runs it for certain.
  run_callers();

  int own_runs = 0, own_runs_as_root = 0, roots_runs = 0;
  for (const std::string& line : f.standin.calls()) {
    roots_runs += line.starts_with("root's uid=");
    own_runs += line.starts_with("own uid=");
    own_runs_as_root += line == "own uid=0";
  }
  EXPECT_EQ(own_runs_as_root, 0) << "root ran her script";
  EXPECT_GE(own_runs, 3) << "the script of the account never ran";
  std::cout << "while she flipped, her script ran " << own_runs << " times, root's program " << roots_runs << " times\n";
}

}  // namespace
}  // namespace jorv::homebrew
