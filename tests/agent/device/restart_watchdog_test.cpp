// The restart watchdog: its script text, the script run under dash against recording tools, and
// its submission.

#include "agent/device/restart_watchdog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "agent/process/command_runner.h"
#include "platform/system_paths.h"
#include "tests/agent/support/log_capture.h"
#include "tests/agent/support/install_root.h"

namespace jorv {
namespace {

namespace fs = std::filesystem;
using testing::file_text;
using testing::InstallRoot;

// The values are chosen to strain the quoting: the executable's path contains an apostrophe and
// the backup's path a blank.
device::WatchdogScript mac_values() {
  device::WatchdogScript v;
  v.pid = 4242;
  v.log = "/var/log/jorv-agent-update.log";
  v.plist = "/Library/LaunchDaemons/com.jorv.agent.plist";
  v.app = "/Applications/JorvAgent.app";
  v.bundle_binary = "/Applications/JorvAgent.app/Contents/MacOS/jorv-agent";
  v.entitlements = "/Applications/JorvAgent.app/Contents/Resources/jorv-agent.entitlements";
  v.exe = "/Users/o'neil/jorv-agent";
  v.backup = "/Library/Application Support/jorv/jorv-agent.old";
  v.build = "b-7";
  v.update_label = "com.jorv.agent.update.4242";
  return v;
}

TEST(WatchdogScript, QuotesValuesAndKeepsTheFixedText) {
  const std::string script = device::restart_watchdog_script(mac_values());
  // An apostrophe inside single quotes is written by closing the quotes, adding an escaped one and
  // opening them again, so o'neil becomes 'o'\''neil'. EXE, BACKUP, BUILD and UPDATE_LABEL are
  // quoted even where the value is plain, as 'b-7' shows, while LOG and PLIST stand bare.
  EXPECT_TRUE(script.starts_with("#!/bin/sh\n"
                                 "LOG=/var/log/jorv-agent-update.log\n"
                                 "PID=4242\n"
                                 "LABEL=system/com.jorv.agent\n"
                                 "PLIST=/Library/LaunchDaemons/com.jorv.agent.plist\n"
                                 "EXE='/Users/o'\\''neil/jorv-agent'\n"
                                 "BACKUP='/Library/Application Support/jorv/jorv-agent.old'\n"
                                 "BUILD='b-7'\n"
                                 "UPDATE_LABEL='com.jorv.agent.update.4242'\n"
                                 "{\n"))
      << script;
  // The awk program prints the third field of the first SHA-1 line and stops, so the identity is
  // one hash even if several certificates carry the name. The hash, not the name, is then handed
  // to codesign.
  EXPECT_NE(script.find("    xattr -cr /Applications/JorvAgent.app || true\n"
                        "    SIGNING_IDENTITY=\"$(security find-certificate -a -Z -c 'Jorv RMM Local Code Signing' "
                        "/Library/Keychains/System.keychain 2>/dev/null | awk '/SHA-1 hash:/ {print $3; exit}')\"\n"),
            std::string::npos);
  EXPECT_NE(script.find("      codesign --force --sign \"$SIGNING_IDENTITY\" --entitlements "
                        "/Applications/JorvAgent.app/Contents/Resources/jorv-agent.entitlements "
                        "/Applications/JorvAgent.app/Contents/MacOS/jorv-agent || true\n"),
            std::string::npos);
  // The closing lines stand outside the braces, so their output does not go to the log. The script
  // deletes its file first and removes its launchd job last, since removing the job can end the
  // script itself.
  EXPECT_TRUE(script.ends_with("} >> \"$LOG\" 2>&1\nrm -f \"$0\"\n"
                               "launchctl remove \"$UPDATE_LABEL\" >/dev/null 2>&1 || true\n"));
  // The total number of lines guards the parts that are not compared above: a line added or lost
  // there changes the count.
  EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), 46);

  // dash reads the quoted executable back exactly.
  const std::string head = script.substr(0, script.find("{\n"));
  // The head stops before the opening brace, so the shell runs only the assignments and then
  // prints two of them; no part of the watchdog's work is carried out.
  auto out = run_output("/bin/sh", std::vector<std::string>{"-c", head + "printf '%s|%s' \"$EXE\" \"$BACKUP\""});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->stdout_text, "/Users/o'neil/jorv-agent|/Library/Application Support/jorv/jorv-agent.old");
}

// A stand-in install after an update: the new program at the executable path, the old one at the
// backup, the service loaded.
struct UpdatedInstall {
  // Must stay the first member: the initialisers of the paths below call it, and members are
  // initialised in the order they are declared.
  InstallRoot r;
  std::string exe = r.path("/Applications/JorvAgent.app/Contents/MacOS/jorv-agent");
  std::string backup = r.path("/Library/Application Support/jorv/jorv-agent.old");
  std::string log = r.path("/var/log/jorv-agent-update.log");
  std::string script_path = r.path("/tmp/watchdog.sh");

  UpdatedInstall() {
    fs::create_directories(fs::path(exe).parent_path());
    fs::create_directories(fs::path(backup).parent_path());
    // The contents serve as labels. After a run, "new" or "old" at the executable path tells
    // whether the update was kept or rolled back.
    testing::put_file(exe, "new", 0755);
    testing::put_file(backup, "old", 0755);
    // Files under state() steer the recording tools by their presence; later tests add
    // "not-running", "identity" and "submit-fails" in the same way.
    testing::put_file(r.state("loaded"), "");
    device::WatchdogScript v;
    v.pid = 999999;  // long gone
    v.log = log;
    v.plist = r.path("/Library/LaunchDaemons/com.jorv.agent.plist");
    v.app = r.path("/Applications/JorvAgent.app");
    // The installed program and the bundle's binary are the same file here, so a rollback of one
    // also changes what has to be signed in the bundle.
    v.bundle_binary = exe;
    v.entitlements = r.path("/Applications/JorvAgent.app/Contents/Resources/jorv-agent.entitlements");
    v.exe = exe;
    v.backup = backup;
    v.build = "b-9";
    v.update_label = "com.jorv.agent.update.999999";
    testing::put_file(script_path, device::restart_watchdog_script(v), 0700);
  }
  void run() {
    auto path = platform::machine_script_path();
    ASSERT_TRUE(path.has_value());
    RunOptions options;
    // The script looks up its tools by name, so the PATH given here decides which launchctl and
    // codesign it runs. It is taken from the platform code instead of being spelled out in the
    // test.
    options.env_set.emplace_back("PATH", *path);
    auto out = run_output("/bin/dash", std::vector<std::string>{script_path}, options);
    ASSERT_TRUE(out.has_value());
    // A rollback also ends with status 0. The exit status therefore says only that the script got
    // through; which way it went has to be read from the files and the log.
    EXPECT_TRUE(out->status.success()) << out->stderr_text;
    EXPECT_FALSE(fs::exists(script_path)) << "the script deletes itself";
    // The script's deletion and the removal of its job are checked here because they must happen
    // on both paths, after a kept update and after a rollback.
    EXPECT_EQ(r.calls_of("launchctl remove"), std::vector<std::string>{"launchctl remove com.jorv.agent.update.999999"});
  }
};

TEST(WatchdogRun, ServiceRunningDeletesTheBackupAndKeepsTheNewProgram) {
  UpdatedInstall u;
  u.run();
  EXPECT_FALSE(fs::exists(u.backup));
  EXPECT_EQ(file_text(u.exe), "new");
  EXPECT_NE(file_text(u.log).find("update b-9 verified running"), std::string::npos) << file_text(u.log);
  // The new program stays as it was installed, so there is nothing to sign again.
  EXPECT_TRUE(u.r.calls_of("codesign").empty());
}

TEST(WatchdogRun, ServiceNotRunningRollsBackAndReSignsWithTheIdentity) {
  UpdatedInstall u;
  testing::put_file(u.r.state("not-running"), "");
  // The hash stored here must come out as the argument of --sign below, which ties the lookup of
  // the identity to its use.
  testing::put_file(u.r.state("identity"), "0123456789ABCDEF0123456789ABCDEF01234567\n");
  u.run();
  EXPECT_EQ(file_text(u.exe), "old");
  EXPECT_FALSE(fs::exists(u.backup));
  // The failed program is set aside under this name during the rollback, and must be cleared away
  // once the old one is back in place.
  EXPECT_FALSE(fs::exists(u.exe + ".failed"));
  const std::string log = file_text(u.log);
  EXPECT_NE(log.find("update b-9 failed startup; rolling back"), std::string::npos) << log;
  const auto signs = u.r.calls_of("codesign");
  // The order matters: a bundle's signature covers its contents, so the binary is signed first,
  // with its entitlements, and the bundle after it. The other way round, signing the binary would
  // break the bundle's seal.
  ASSERT_EQ(signs.size(), 2u);
  EXPECT_EQ(signs[0], "codesign --force --sign 0123456789ABCDEF0123456789ABCDEF01234567 --entitlements " +
                          u.r.path("/Applications/JorvAgent.app/Contents/Resources/jorv-agent.entitlements") + " " +
                          u.exe);
  EXPECT_EQ(signs[1], "codesign --force --sign 0123456789ABCDEF0123456789ABCDEF01234567 " +
                          u.r.path("/Applications/JorvAgent.app"));
  // One start is for the new program and one for the restored one.
  EXPECT_EQ(u.r.calls_of("launchctl kickstart").size(), 2u);
}

TEST(WatchdogRun, RollbackWithoutIdentityRefusesAdHocSigning) {
  UpdatedInstall u;
  testing::put_file(u.r.state("not-running"), "");
  // No identity file is set up, so the lookup yields nothing. The old program is still put back;
  // only the signing is left out, and the log says why.
  u.run();
  EXPECT_EQ(file_text(u.exe), "old");
  EXPECT_NE(file_text(u.log).find("persistent Jorv code-signing identity missing during rollback; refusing ad-hoc "
                                  "fallback"),
            std::string::npos);
  EXPECT_TRUE(u.r.calls_of("codesign").empty());
}

TEST(WatchdogSubmit, WritesAPrivateScriptBesideAPlantedLinkAndSubmitsIt) {
  InstallRoot r;
  const std::string exe = r.path("/Applications/JorvAgent.app/Contents/MacOS/jorv-agent");
  // A link at the name a guessable scheme would use must be left alone.
  const std::string planted = r.path(fmt::format("/tmp/jorv-agent-restart-{}.sh", ::getpid()));
  const std::string victim = r.path("/victim");
  testing::put_file(victim, "keep");
  // Writing through this link would overwrite the file it points to, so the unchanged "keep" below
  // shows that the script went elsewhere.
  fs::create_symlink(victim, planted);

  testing::LogCapture logs;
  ASSERT_TRUE(device::submit_restart_watchdog("b-1", exe).has_value());
  EXPECT_EQ(file_text(victim), "keep");
  const auto submits = r.calls_of("launchctl submit");
  ASSERT_EQ(submits.size(), 1u);
  // The job label carries the submitting process's id. Everything after this prefix is the
  // script's path, which is how the test learns a name it cannot predict.
  const std::string prefix = fmt::format("launchctl submit -l com.jorv.agent.update.{} -- /bin/sh ", ::getpid());
  ASSERT_TRUE(submits[0].starts_with(prefix)) << submits[0];
  const std::string script = submits[0].substr(prefix.size());
  EXPECT_EQ(fs::path(script).parent_path(), fs::path(r.path("/tmp")));
  EXPECT_NE(script, planted);
  struct stat st {};
  // lstat does not follow links, so the check for a regular file applies to the path itself and
  // not to something it might point to.
  ASSERT_EQ(::lstat(script.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask keeps the set-id and sticky bits as well, so the mode must be exactly 0700: the owner
  // can read, write and run the script and nobody else has access.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const std::string text = file_text(script);
  // The executable is the path passed in, whereas the log and the backup come from the install
  // root's own layout without being passed.
  EXPECT_NE(text.find("EXE='" + exe + "'\n"), std::string::npos);
  EXPECT_NE(text.find("LOG=" + r.path("/var/log/jorv-agent-update.log") + "\n"), std::string::npos);
  EXPECT_NE(text.find("BACKUP='" + r.path("/Library/Application Support/jorv/jorv-agent.old") + "'\n"),
            std::string::npos);
  EXPECT_TRUE(logs.contains("submitted independent macOS restart watchdog", script));
}

TEST(WatchdogSubmit, ARefusedSubmissionIsTheErrorAndLeavesNoScript) {
  InstallRoot r;
  testing::put_file(r.state("submit-fails"), "");
  auto submitted = device::submit_restart_watchdog("b-1", r.path("/exe"));
  ASSERT_FALSE(submitted.has_value());
  // The tool's own message is appended unchanged, down to its final newline.
  EXPECT_EQ(submitted.error().full(),
            "launchctl submit failed for macOS update watchdog: launchctl submit: job label already in use\n");
  // The script is written before launchctl is asked to run it, so after a refusal it has to be
  // deleted again; it would otherwise stay behind, because only a script that runs can remove
  // itself.
  EXPECT_TRUE(fs::is_empty(r.path("/tmp")));
}

}  // namespace
}  // namespace jorv
