// The install and uninstall subcommands under a stand-in root, and the property lists they write.

#include "agent/device/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "agent/device/bundle.h"
#include "agent/process/command_runner.h"
#include "tests/agent/support/install_root.h"

namespace jorv {
namespace {

namespace fs = std::filesystem;
using testing::file_text;
using testing::InstallRoot;

constexpr std::string_view kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n<dict>\n";

// Runs the built agent and waits for its output. A non-zero exit still gives a value, so callers
// check the status themselves; a failed start is recorded as a test failure and yields an empty
// output, which lets the caller go on without reading an empty result.
CommandOutput agent(const std::vector<std::string>& args) {
  auto out = run_output(JORV_AGENT_BINARY, args);
  EXPECT_TRUE(out.has_value());
  return out ? *out : CommandOutput{};
}

TEST(BundleFiles, InfoPlistAndEntitlementsAreTheExactBytes) {
  const std::string info = std::string(kHead) +
                           "    <key>CFBundleName</key><string>JorvAgent</string>\n"
                           "    <key>CFBundleDisplayName</key><string>Jorv Agent</string>\n"
                           "    <key>CFBundleIdentifier</key><string>com.jorv.agent</string>\n"
                           "    <key>CFBundleVersion</key><string>1</string>\n"
                           "    <key>CFBundleShortVersionString</key><string>1.0</string>\n"
                           "    <key>CFBundlePackageType</key><string>APPL</string>\n"
                           "    <key>CFBundleExecutable</key><string>jorv-agent</string>\n"
                           "    <key>LSUIElement</key><true/>\n"
                           "    <key>NSScreenCaptureDescription</key><string>Jorv RMM needs Screen Recording access "
                           "to stream your desktop to remote operators.</string>\n"
                           "</dict>\n</plist>\n";
  EXPECT_EQ(install::info_plist(), info);
  // The byte count is a second check: an edit made to both texts alike still fails here if it
  // changes the length.
  EXPECT_EQ(install::info_plist().size(), 772u);
  const std::string entitlements = std::string(kHead) +
                                   "    <key>com.apple.security.cs.disable-library-validation</key>\n"
                                   "    <true/>\n</dict>\n</plist>\n";
  EXPECT_EQ(install::entitlements_plist(), entitlements);
  EXPECT_EQ(install::entitlements_plist().size(), 264u);
}

// Builds the expected text by plain concatenation and escapes nothing, so callers pass the binary
// and the config lines already escaped. The config lines go in straight after the "run" argument
// and each must end in a line feed; an empty string leaves "run" as the last argument.
std::string daemon_plist(const std::string& binary, const std::string& config_lines) {
  return std::string(kHead) +
         "    <key>Label</key>\n    <string>com.jorv.agent</string>\n"
         "    <key>ProgramArguments</key>\n    <array>\n"
         "        <string>" + binary + "</string>\n        <string>run</string>\n" + config_lines +
         "    </array>\n"
         "    <key>RunAtLoad</key>\n    <true/>\n    <key>KeepAlive</key>\n    <true/>\n"
         "    <key>StandardOutPath</key>\n    <string>/var/log/jorv-agent.log</string>\n"
         "    <key>StandardErrorPath</key>\n    <string>/var/log/jorv-agent.err</string>\n"
         "</dict>\n</plist>\n";
}

// A config adds two separate arguments, the flag and the path, so the space in "/etc/jorv dir"
// needs no quoting. In the last case the ampersand and the angle brackets must come out as
// entities in both the binary and the config path.
TEST(LaunchDaemonPlist, LineByLineWithAndWithoutConfigAndEscapesMarkup) {
  const std::string bin = "/Applications/JorvAgent.app/Contents/MacOS/jorv-agent";
  struct Case {
    std::string binary;
    std::optional<std::string> config;
    std::string expected;
  } cases[] = {
      {bin, std::nullopt, daemon_plist(bin, "")},
      {bin, "/etc/jorv dir/agent.toml",
       daemon_plist(bin, "        <string>--config</string>\n        <string>/etc/jorv dir/agent.toml</string>\n")},
      {"/opt/a&b/<x>", "c>d", daemon_plist("/opt/a&amp;b/&lt;x&gt;",
                                           "        <string>--config</string>\n        <string>c&gt;d</string>\n")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(install::launchdaemon_plist(c.binary, c.config ? std::optional<std::string_view>(*c.config)
                                                             : std::nullopt),
              c.expected);
  }
}

// The plist names the fixed bundle path, not the path of the binary that was run. Comparing the
// whole of stdout also means that no log line may get into it, since the output has to be usable
// as a plist as it stands.
TEST(LaunchDaemonPlist, PrintSubcommandWritesTheBundlePlistAndNothingElse) {
  auto out = agent({"print-launchdaemon-plist"});
  EXPECT_TRUE(out.status.success());
  EXPECT_EQ(out.stdout_text, install::launchdaemon_plist(bundle::kBinary, std::nullopt));
  EXPECT_EQ(out.stderr_text, "");
}

// A doubled slash names the same file, so a plain string comparison would wrongly reject the
// second spelling.
TEST(IsAppBundleBinary, ComparesAsPaths) {
  const std::string bin = "/Applications/JorvAgent.app/Contents/MacOS/jorv-agent";
  EXPECT_TRUE(install::is_app_bundle_binary(bin, bin));
  EXPECT_TRUE(install::is_app_bundle_binary("/Applications//JorvAgent.app/Contents/MacOS/jorv-agent", bin));
  EXPECT_FALSE(install::is_app_bundle_binary("/usr/local/bin/jorv-agent", bin));
}

TEST(Install, FirstCreatesTheIdentityAndBootstrapsThenASecondKickstartsAndUninstallRemovesTwice) {
  InstallRoot r;
  const std::string src = r.path("/src-agent");
  testing::put_file(src, "#!/bin/sh\necho agent\n", 0600);

  auto first = agent({"install", "--binary", src, "--config", "/etc/jorv/agent.toml"});
  ASSERT_TRUE(first.status.success()) << first.stderr_text;
  const std::string bin = r.path(std::string(bundle::kBinary));
  EXPECT_EQ(file_text(bin), "#!/bin/sh\necho agent\n");
  EXPECT_EQ(file_text(r.path(std::string(bundle::kInfoPlist))), install::info_plist());
  EXPECT_EQ(file_text(r.path(std::string(bundle::kEntitlements))), install::entitlements_plist());
  EXPECT_EQ(file_text(r.path(std::string(bundle::kDaemonPlist))),
            install::launchdaemon_plist(bundle::kBinary, "/etc/jorv/agent.toml"));
  EXPECT_EQ(fs::read_symlink(r.path(std::string(bundle::kLink))), bin);
  const std::string identity = file_text(r.state("identity"));
  ASSERT_EQ(identity.size(), 41u) << "a SHA-1 fingerprint from the imported PKCS#12";
  // The file holds 40 hex digits and a line feed; only the digits are passed to codesign.
  const std::string fp = identity.substr(0, 40);
  const std::string app = r.path("/Applications/JorvAgent.app");
  const std::string plist = r.path("/Library/LaunchDaemons/com.jorv.agent.plist");
  // The order matters as much as the calls. Extended attributes are cleared before signing because
  // codesign refuses some of them, and the inner binary is signed before the bundle, whose
  // signature covers it. The plist gets its mode and owner before bootstrap, as launchd turns down
  // a daemon plist that others could write to or that root does not own.
  const std::vector<std::string> expected{
      "chmod 755 " + bin,
      "xattr -cr " + app,
      "codesign --force --sign " + fp + " --entitlements " + r.path(std::string(bundle::kEntitlements)) + " " + bin,
      "codesign --force --sign " + fp + " " + app,
      "codesign --verify --deep --strict " + app,
      "chmod 644 " + plist,
      "chown root:wheel " + plist,
      "launchctl bootstrap system " + plist,
  };
  // Calls to security are left out of the ordered comparison, so their number and place are not
  // fixed here; only the single import is checked, on its own.
  std::vector<std::string> calls;
  for (auto& c : r.calls())
    if (c.rfind("security ", 0) != 0) calls.push_back(c);
  EXPECT_EQ(calls, expected);
  EXPECT_EQ(r.calls_of("security import").size(), 1u);
  EXPECT_NE(first.stdout_text.find("Jorv Agent installed as a LaunchDaemon (system/com.jorv.agent).\nApp bundle: " +
                                   app + "\nBinary:     " + bin + "\nPlist:      " + plist +
                                   "\n\n⚠️  IMPORTANT: Open System Settings → Privacy & Security →\n"),
            std::string::npos)
      << first.stdout_text;
  EXPECT_NE(first.stdout_text.find("   sudo launchctl kickstart -k system/com.jorv.agent\n"), std::string::npos);

  // Again, through the compatibility link: nothing copied, the identity reused, the service kickstarted.
  r.clear_calls();
  // The link resolves to the installed binary, so source and destination are one file and a copy
  // would write it onto itself.
  auto second = agent({"install", "--binary", r.path(std::string(bundle::kLink))});
  ASSERT_TRUE(second.status.success()) << second.stderr_text;
  EXPECT_NE(second.stdout_text.find("binary already in place, skipping copy"), std::string::npos);
  EXPECT_TRUE(r.calls_of("chmod 755").empty());
  EXPECT_TRUE(r.calls_of("security import").empty());
  // Signing is repeated even though nothing was copied: once for the binary, once for the bundle.
  // The verify call does not match this prefix.
  EXPECT_EQ(r.calls_of("codesign --force").size(), 2u);
  // Only the last launchctl call is fixed, which leaves room for others before the kickstart.
  EXPECT_EQ(r.calls_of("launchctl").back(), "launchctl kickstart -k system/com.jorv.agent");
  // This install was given no config, so the arguments from the first one are gone: the plist is
  // written anew, not merged with the old one.
  EXPECT_EQ(file_text(r.path(std::string(bundle::kDaemonPlist))), install::launchdaemon_plist(bundle::kBinary, {}));

  // The second round finds nothing left to remove and must still succeed with the same closing
  // lines. Only the log lines before them tell the rounds apart.
  for (int round = 0; round < 2; ++round) {
    auto removed = agent({"uninstall"});
    ASSERT_TRUE(removed.status.success()) << removed.stderr_text;
    // The log lines come first on the same stream.
    EXPECT_TRUE(removed.stdout_text.ends_with("\nJorv Agent LaunchDaemon uninstalled.\nRemoved: " + app +
                                              "\nRemoved: " + plist + "\n"))
        << removed.stdout_text;
    // symlink_status looks at the link itself. The compatibility link points into the bundle, so
    // once the bundle is gone a plain exists would follow the dangling link and report it absent
    // even if it had been left behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(app)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(plist)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(r.path(std::string(bundle::kLink)))));
    const auto absent = removed.stdout_text.find("already absent");
    if (round == 0) {
      EXPECT_EQ(absent, std::string::npos) << removed.stdout_text;
    } else {
      EXPECT_NE(removed.stdout_text.find("LaunchDaemon was not loaded; nothing to boot out"), std::string::npos);
      EXPECT_NE(absent, std::string::npos);
    }
  }
  // An install that finds this identity signs with it and imports no new one, as the second
  // install above did.
  EXPECT_TRUE(fs::exists(r.state("identity"))) << "the identity stays in the keychain";
}

// The bundle path may be a link to a folder that holds other things. Uninstall has to remove the
// link alone; following it would delete the file kept in the target.
TEST(Uninstall, UnlinksABundleLinkWithoutFollowingIt) {
  InstallRoot r;
  const std::string elsewhere = r.path("/elsewhere");
  fs::create_directories(elsewhere + "/Contents");
  testing::put_file(elsewhere + "/Contents/keep", "x");
  fs::create_directories(r.path("/Applications"));
  fs::create_directory_symlink(elsewhere, r.path("/Applications/JorvAgent.app"));
  auto out = agent({"uninstall"});
  ASSERT_TRUE(out.status.success()) << out.stderr_text;
  EXPECT_FALSE(fs::exists(fs::symlink_status(r.path("/Applications/JorvAgent.app"))));
  EXPECT_EQ(file_text(elsewhere + "/Contents/keep"), "x");
}

TEST(Install, RefusedWithoutRootOrWithoutAStandinRoot) {
  {
    testing::ScopedEnv no_root("JORV_STANDIN_ROOT", std::nullopt);
    for (const char* command : {"install", "uninstall"}) {
      auto out = agent({command});
      EXPECT_EQ(out.status.code, 1);
      EXPECT_NE(out.stderr_text.find("JORV_STANDIN_ROOT"), std::string::npos) << out.stderr_text;
    }
  }
  InstallRoot r;
  for (const char* command : {"install", "uninstall"}) {
    // setpriv runs the agent as nobody with no supplementary groups. Changing ids takes
    // privileges, so the test itself has to run as root.
    auto out = run_output("/usr/bin/setpriv", std::vector<std::string>{"--reuid=nobody", "--regid=nogroup",
                                                                       "--clear-groups", JORV_AGENT_BINARY, command});
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->status.code, 1);
    EXPECT_NE(out->stderr_text.find(fmt::format("Error: jorv-agent {0} requires root (LaunchDaemon {0} touches "
                                                "/Library/LaunchDaemons and /usr/local/bin). Re-run with sudo.",
                                                command)),
              std::string::npos)
        << out->stderr_text;
  }
  // The refusal comes before any side effect: neither command called a tool or created a folder
  // under the root.
  EXPECT_TRUE(r.calls().empty());
  EXPECT_FALSE(fs::exists(r.path("/Applications")));
}

TEST(Install, ABootstrapFailureOtherThanAlreadyLoadedIsTheError) {
  InstallRoot r;
  // Replaces launchctl with a script that fails only for bootstrap and succeeds for everything
  // else. It still logs its calls, so the check at the end means something: a kickstart tried
  // after the failure would succeed and show up in the log.
  testing::put_file(r.path("/bin/launchctl"),
                    "#!/bin/sh\necho \"launchctl $*\" >> \"$JORV_FAKE_LOG\"\n"
                    "[ \"$1\" = bootstrap ] && { echo 'Bootstrap failed: 5: Input/output error' >&2; exit 5; }\nexit 0\n",
                    0755);
  const std::string src = r.path("/src-agent");
  testing::put_file(src, "bin", 0755);
  auto out = agent({"install", "--binary", src});
  EXPECT_EQ(out.status.code, 1);
  // The message joins the full command line with what the tool wrote to stderr, so the cause
  // reaches the user unchanged.
  EXPECT_NE(out.stderr_text.find("Error: launchctl bootstrap system " + r.path("/Library/LaunchDaemons/com.jorv.agent.plist") +
                                 " failed: Bootstrap failed: 5: Input/output error\n"),
            std::string::npos)
      << out.stderr_text;
  EXPECT_TRUE(r.calls_of("launchctl kickstart").empty());
}

}  // namespace
}  // namespace jorv
