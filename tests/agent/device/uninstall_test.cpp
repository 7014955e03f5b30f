// The server's uninstall: the clean-up script, and the removal under a stand-in root.

#include "agent/device/uninstall.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tests/agent/support/keychain_fake.h"
#include "tests/agent/support/install_root.h"

namespace jorv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// kill -0 sends no signal and only tests whether the process exists, so the loop ends when it has
// gone or after 25 checks about a second apart. The command -v tests let one script serve both
// systemd and launchd machines.
constexpr std::string_view kScriptBody =
    "#!/bin/sh\n"
    "for i in $(seq 1 25); do\n"
    "    kill -0 4242 2>/dev/null || break\n"
    "    sleep 1\n"
    "done\n"
    "if command -v systemctl >/dev/null 2>&1; then\n"
    "    systemctl stop jorv-agent >/dev/null 2>&1 || true\n"
    "    systemctl disable jorv-agent >/dev/null 2>&1 || true\n"
    "    rm -f /etc/systemd/system/jorv-agent.service\n"
    "    systemctl daemon-reload >/dev/null 2>&1 || true\n"
    "fi\n"
    "if command -v launchctl >/dev/null 2>&1; then\n"
    "    launchctl bootout system/com.jorv.agent >/dev/null 2>&1 || true\n"
    "    rm -f /Library/LaunchDaemons/com.jorv.agent.plist\n"
    "fi\n";

TEST(CleanupScript, ExactTextWithAndWithoutNotification) {
  device::CleanupScript v;
  v.pid = 4242;
  v.unit_file = "/etc/systemd/system/jorv-agent.service";
  v.plist = "/Library/LaunchDaemons/com.jorv.agent.plist";
  // Without a notification the script still ends in a blank line.
  EXPECT_EQ(device::uninstall_cleanup_script(v), std::string(kScriptBody) + "\n");
  // The other values stay the same, so the notification line is the only difference. Its || true
  // lets the script succeed where notify-send is missing.
  v.notify = true;
  EXPECT_EQ(device::uninstall_cleanup_script(v),
            std::string(kScriptBody) +
                "command -v notify-send >/dev/null 2>&1 && notify-send \"Jorv\" \"Disconnected from the matrix\" || "
                "true\n");
}

struct Installed {
  testing::InstallRoot r;
  testing::FakeKeychain keychain;
  std::string exe = r.path("/Applications/JorvAgent.app/Contents/MacOS/jorv-agent");
  std::string config = r.path("/Library/Application Support/jorv/agent.toml");
  std::string plist = r.path("/Library/LaunchDaemons/com.jorv.agent.plist");
  boost::asio::io_context io;
  Installed() {
    fs::create_directories(fs::path(exe).parent_path());
    fs::create_directories(fs::path(config).parent_path());
    testing::put_file(exe, "agent", 0755);
    testing::put_file(config, "device_id = \"d\"\n");
    testing::put_file(plist, "plist");
    testing::put_file(r.state("loaded"), "");
    // The key is stored under d, the device id that the config holds and the tests pass, so a
    // removal has something to find.
    keychain.items()["d"] = {1, 2, 3};
  }
};

TEST(UninstallSelf, RemovesConfigAndProgramAndTheCleanupUnloadsTheService) {
  Installed i;
  ASSERT_TRUE(device::uninstall_self(false, i.config, "d", i.exe, i.io.get_executor()).has_value());
  // The key, config and program are gone as soon as the call returns; the plist goes later, by the
  // separate clean-up.
  EXPECT_TRUE(i.keychain.items().empty());
  EXPECT_FALSE(fs::exists(i.config));
  EXPECT_FALSE(fs::exists(i.exe));
  // This process is alive, so the clean-up waits out its 25 checks (shortened by the root's sleep).
  for (int n = 0; n < 300 && fs::exists(i.plist); ++n) std::this_thread::sleep_for(50ms);
  // The loop gives up after 300 waits of 50 ms, about 15 s, so a clean-up that never runs fails
  // here instead of hanging.
  EXPECT_FALSE(fs::exists(i.plist));
  // The script removes the plist after its systemctl and bootout calls, so once the plist is gone
  // those calls have been made and can be counted.
  EXPECT_EQ(i.r.calls_of("launchctl"), std::vector<std::string>{"launchctl bootout system/com.jorv.agent"});
  // The three are stop, disable and daemon-reload.
  EXPECT_EQ(i.r.calls_of("systemctl").size(), 3u) << "the root's systemctl, never this machine's";
  i.io.run_for(2s);  // reaps the clean-up shell
}

TEST(UninstallSelf, AMissingConfigStopsBeforeTheProgramAndTheCleanup) {
  Installed i;
  fs::remove(i.config);
  auto removed = device::uninstall_self(false, i.config, "d", i.exe, i.io.get_executor());
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().full(),
            "removing agent config at " + i.config + ": No such file or directory (os error 2)");
  EXPECT_TRUE(fs::exists(i.exe));
  // The clean-up is a separate process, so a wrongly started one needs a moment to leave a
  // recorded call.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(i.r.calls().empty());
  EXPECT_TRUE(fs::exists(i.plist));
}

TEST(UninstallSelf, AnExecutableOutsideTheStandinRootRemovesNothing) {
  testing::TempDir elsewhere;  // before the root sets TMPDIR inside itself
  Installed i;
  const std::string dev_build = elsewhere.file("jorv-agent");
  testing::put_file(dev_build, "dev", 0755);
  // The config, key and device id are all valid here, so only the program's path can cause the
  // refusal; that the key and config survive shows the check comes before the first removal.
  auto removed = device::uninstall_self(false, i.config, "d", dev_build, i.io.get_executor());
  ASSERT_FALSE(removed.has_value());
  EXPECT_NE(removed.error().full().find("JORV_STANDIN_ROOT"), std::string::npos);
  EXPECT_TRUE(fs::exists(dev_build));
  EXPECT_TRUE(fs::exists(i.config));
  EXPECT_EQ(i.keychain.items().size(), 1u);
}

}  // namespace
}  // namespace jorv
