// The server's update and uninstall end to end: the real development server (serving the new
// build under /files/), an agent enrolled with it and run from its bundle under a stand-in root,
// commands typed to the server. Waits are on what the server printed and on the agent's exit, with
// generous limits.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "agent/device/download.h"
#include "agent/process/child.h"
#include "tests/agent/support/dev_server.h"
#include "tests/agent/support/http_test_server.h"
#include "tests/agent/support/install_root.h"

namespace jorv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::file_text;

constexpr std::string_view kNextAgentBuild = "#!/bin/sh\necho 'jorv-agent 9.9.9'\n";

bool has(const std::vector<std::string>& lines, std::string_view a, std::string_view b = {}) {
  for (const auto& l : lines)
    if (l.find(a) != std::string::npos && l.find(b) != std::string::npos) return true;
  return false;
}

// An enrolled agent installed in its bundle under R, and the server it talks to.
struct EnrolledAgent {
  testing::InstallRoot r;
  testing::TempDir work;
  std::string bundle_bin = r.path("/Applications/JorvAgent.app/Contents/MacOS/jorv-agent");
  std::string config = r.path("/Library/Application Support/jorv/agent.toml");
  std::optional<testing::ScopedEnv> ca, keychain;
  std::unique_ptr<testing::DevServer> server;

  EnrolledAgent() {
    fs::create_directories(work.file("files"));
    testing::put_file(work.file("files/next-agent"), std::string(kNextAgentBuild));
    server = std::make_unique<testing::DevServer>(std::vector<std::string>{
        "--tls", "--cert-out", work.file("server.pem"), "--code", "e2e-code", "--commands-from-stdin", "--files",
        work.file("files")});
    ca.emplace("JORV_EXTRA_CA_FILE", work.file("server.pem"));
    fs::create_directories(work.file("keychain"));
    ::chmod(work.file("keychain").c_str(), 0700);
    keychain.emplace("JORV_KEYCHAIN_DIR", work.file("keychain"));
    fs::create_directories(fs::path(bundle_bin).parent_path());
    fs::create_directories(fs::path(config).parent_path());
    fs::copy_file(JORV_AGENT_BINARY, bundle_bin);
    auto enrolled = run_output(bundle_bin, std::vector<std::string>{"enroll", "--server", server->url(), "--code",
                                                                    "e2e-code", "--config", config});
    EXPECT_TRUE(enrolled && enrolled->status.success()) << (enrolled ? enrolled->stderr_text : "");
  }

  // Runs the agent in a process group of its own, its output in a file.
  process::Child start() {
    process::SpawnOptions options;
    options.new_process_group = true;
    options.stdin_mode = process::Stdio::Null;
    const std::vector<std::string> args{"-c", "exec \"$0\" run --config \"$1\" >>\"$2\" 2>&1", bundle_bin, config,
                                        work.file("agent.log")};
    auto child = process::spawn("/bin/sh", args, options);
    EXPECT_TRUE(child.has_value());
    // The greeting ends with the patch scan.
    EXPECT_TRUE(server->wait_for_output([](auto& lines) { return has(lines, "\"type\":\"patch_scan\""); }, 30s));
    return std::move(*child);
  }

  // Its exit status; reaped at once, so a waiting clean-up sees it gone.
  std::optional<ExitStatus> wait_exit(process::Child& child) {
    for (int i = 0; i < 600; ++i) {
      auto status = child.try_wait();
      if (status && *status) return **status;
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }
};

TEST(LifecycleEndToEnd, UpdateSwapsTheBundleBinarySubmitsTheWatchdogAndExitsWith75) {
  EnrolledAgent a;
  auto agent = a.start();
  const std::string sha = device::sha256_hex(kNextAgentBuild);
  ASSERT_TRUE(a.server->wait_for_output([&](auto& lines) { return has(lines, "serving /files/next-agent sha256 " + sha); }));
  ASSERT_TRUE(a.server->write_line(fmt::format(
      R"({{"type":"update","attempt_id":"att-1","url":"{}/files/next-agent","build_id":"b-77","sha256":"{}"}})",
      a.server->url(), sha)));
  auto status = a.wait_exit(agent);
  ASSERT_TRUE(status.has_value()) << file_text(a.work.file("agent.log"));
  EXPECT_EQ(*status, (ExitStatus{true, 75, 0})) << file_text(a.work.file("agent.log"));
  EXPECT_EQ(file_text(a.bundle_bin), kNextAgentBuild);
  EXPECT_TRUE(testing::same_bytes(a.r.path("/Library/Application Support/jorv/jorv-agent.old"), JORV_AGENT_BINARY));
  ASSERT_EQ(a.r.calls_of("launchctl submit").size(), 1u);
  EXPECT_NE(a.r.calls_of("launchctl submit")[0].find(fmt::format("-l com.jorv.agent.update.{} -- /bin/sh ", agent.pid())),
            std::string::npos);
  const auto lines = a.server->output();
  EXPECT_TRUE(has(lines, "\"step\":\"accepted\"", "\"progress_percent\":5"));
  EXPECT_TRUE(has(lines, "\"step\":\"downloading\"", "\"progress_percent\":20"));
  EXPECT_TRUE(has(lines, "\"step\":\"restarting\"", "\"progress_percent\":85"));
  EXPECT_TRUE(has(lines, "\"type\":\"update_result\"", "update helper launched; exiting for replacement"));
}

TEST(LifecycleEndToEnd, AFailedUpdateReportsRecoveryAndTheAgentStaysConnected) {
  EnrolledAgent a;
  auto agent = a.start();
  ASSERT_TRUE(a.server->write_line(fmt::format(
      R"({{"type":"update","url":"{}/files/next-agent","build_id":"b-78","sha256":"{}"}})", a.server->url(),
      std::string(64, 'f'))));
  ASSERT_TRUE(a.server->wait_for_output([](auto& lines) { return has(lines, "\"type\":\"update_result\""); }, 30s));
  const auto lines = a.server->output();
  EXPECT_TRUE(has(lines, "\"step\":\"recovery\"", "update sha256 mismatch: expected ffff"));
  EXPECT_TRUE(has(lines, "\"type\":\"update_result\"", "\"success\":false"));
  EXPECT_FALSE(agent.try_wait().value().has_value()) << "the agent keeps running";
  EXPECT_TRUE(testing::same_bytes(a.bundle_bin, JORV_AGENT_BINARY));
  // The connection keeps serving: the next command is answered.
  ASSERT_TRUE(a.server->write_line(fmt::format(R"({{"type":"update","url":"{}/files/none","build_id":"b-79","sha256":"ab"}})",
                                               a.server->url())));
  EXPECT_TRUE(a.server->wait_for_output(
      [](auto& lines) { return has(lines, "\"type\":\"update_result\"", "update download returned an error status"); }, 30s));
  (void)agent.kill_group(SIGKILL);
  a.wait_exit(agent);
}

// An agent killed while it downloads an update: the next start removes the part file the download
// left beside the program (the server's commands are handled one at a time, so one download).
TEST(LifecycleEndToEnd, AnUpdateDownloadKilledPartWayLeavesNothingAfterTheNextStart) {
  EnrolledAgent a;
  // A body that starts and never ends.
  testing::HttpTestServer stalls{{.handler = [](const std::string&) -> testing::HttpTestServer::Reply {
    return {"HTTP/1.1 200 OK\r\nContent-Length: 4194304\r\nConnection: close\r\n\r\n" + std::string(65536, 'x'), true};
  }}};
  auto part_files = [&] {
    std::vector<std::string> found;
    for (auto& entry : fs::directory_iterator(fs::path(a.bundle_bin).parent_path()))
      if (entry.path().extension() == ".part") found.push_back(entry.path().string());
    return found;
  };
  auto agent = a.start();
  ASSERT_TRUE(a.server->write_line(fmt::format(
      R"({{"type":"update","attempt_id":"att-9","url":"{}/agent","build_id":"b-90","sha256":"{}"}})",
      stalls.base_url(), std::string(64, 'a'))));
  std::vector<std::string> left;
  for (int i = 0; i < 1200 && (left = part_files()).empty(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(left.size(), 1u) << file_text(a.work.file("agent.log"));
  (void)agent.kill_group(SIGKILL);
  ASSERT_TRUE(a.wait_exit(agent).has_value());
  ASSERT_EQ(part_files(), left) << "the kill left it";

  auto restarted = a.start();
  // The agent logs a removal after the file has gone: the test waits for both.
  auto removal_logged = [&] {
    return file_text(a.work.file("agent.log")).find("removed stale update artifact") != std::string::npos;
  };
  for (int i = 0; i < 1200 && (!part_files().empty() || !removal_logged()); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(part_files().empty());
  const std::string log = file_text(a.work.file("agent.log"));
  for (const auto& path : left) EXPECT_NE(log.find(path), std::string::npos) << path << " not in\n" << log;
  EXPECT_NE(log.find("removed stale update artifact"), std::string::npos);
  (void)restarted.kill_group(SIGKILL);
  a.wait_exit(restarted);
}

TEST(LifecycleEndToEnd, UninstallAcksExitsZeroAndTheCleanupOutlivesTheProcessGroup) {
  EnrolledAgent a;
  testing::put_file(a.r.path("/Library/LaunchDaemons/com.jorv.agent.plist"), "plist");
  testing::put_file(a.r.state("loaded"), "");
  ASSERT_FALSE(fs::is_empty(a.work.file("keychain")));
  auto agent = a.start();
  ASSERT_TRUE(a.server->write_line(R"({"type":"uninstall","reason":"offboarding"})"));
  auto status = a.wait_exit(agent);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (ExitStatus{true, 0, 0}));
  // What launchd does to the job's group when the daemon ends.
  ::kill(-agent.pid(), SIGKILL);
  EXPECT_TRUE(has(a.server->output(), "\"type\":\"uninstall_ack\"", "uninstall cleanup started"));
  EXPECT_FALSE(fs::exists(a.config));
  EXPECT_FALSE(fs::exists(a.bundle_bin));
  EXPECT_TRUE(fs::is_empty(a.work.file("keychain"))) << "the device token is gone";
  const std::string plist = a.r.path("/Library/LaunchDaemons/com.jorv.agent.plist");
  for (int i = 0; i < 600 && fs::exists(plist); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(fs::exists(plist));
  EXPECT_EQ(a.r.calls_of("launchctl bootout"), std::vector<std::string>{"launchctl bootout system/com.jorv.agent"});
}

TEST(LifecycleEndToEnd, UninstallWithoutConfigAcksFailureRemovesNothingAndStillExitsZero) {
  EnrolledAgent a;
  auto agent = a.start();
  fs::rename(a.config, a.config + ".moved");  // loaded already; gone when the uninstall looks
  ASSERT_TRUE(a.server->write_line(R"({"type":"uninstall","reason":"x"})"));
  auto status = a.wait_exit(agent);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (ExitStatus{true, 0, 0}));
  EXPECT_TRUE(has(a.server->output(), "\"success\":false", "removing agent config at " + a.config));
  EXPECT_TRUE(fs::exists(a.bundle_bin));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(a.r.calls_of("launchctl").empty());
}

}  // namespace
}  // namespace jorv
