// Self-update against a loopback HTTP server under a stand-in root: download, verification,
// preflight, swap, re-signing and the watchdog, and every way it fails.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "agent/async/blocking_pool.h"
#include "agent/device/download.h"
#include "agent/device/update.h"
#include "tests/agent/support/http_test_server.h"
#include "tests/agent/support/log_capture.h"
#include "tests/agent/support/run_io.h"
#include "tests/agent/support/install_root.h"

namespace jorv {
namespace {

namespace fs = std::filesystem;
using testing::file_text;
using testing::HttpTestServer;
using testing::InstallRoot;

// A shell script stands in for the program because the staged file is really run in the preflight:
// this one prints a line and exits with 0, so it passes.
constexpr std::string_view kNewBuild = "#!/bin/sh\necho 'jorv-agent 9.9.9'\n";

std::string http_ok(std::string_view body) {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", body.size(), body);
}

// The cast matters because toupper is undefined for a negative char other than EOF. Digits stay as
// they are: 3fa becomes 3FA.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// An installed agent under a stand-in root and a server offering `body` at /agent.
struct UpdateFixture {
  // Declared first because the paths below are built from it; it is also destroyed last, after the
  // server, the pool and the io_context.
  InstallRoot r;
  std::string exe = r.path("/Applications/JorvAgent.app/Contents/MacOS/jorv-agent");
  std::string backup = r.path("/Library/Application Support/jorv/jorv-agent.old");
  std::string body = std::string(kNewBuild);
  // The handler reads body at each request, so a test can replace it after construction. The space
  // after /agent makes the match exact: /agent2 gets the 404.
  HttpTestServer server{{.handler = [this](const std::string& request) -> HttpTestServer::Reply {
    if (request.starts_with("GET /agent ")) return {http_ok(body)};
    return {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"};
  }}};
  async::BlockingPool pool;
  boost::asio::io_context io;

  UpdateFixture() {
    fs::create_directories(fs::path(exe).parent_path());
    testing::put_file(exe, "old build", 0755);
    testing::put_file(r.state("loaded"), "");
  }
  // Runs before the members are destroyed, so work left in the pool ends while the root and the
  // server still exist.
  ~UpdateFixture() { pool.join(); }
  std::string url(const std::string& path = "/agent") const { return server.base_url() + path; }

  // An empty url_text means the server's /agent. The exe member is read at the call, so a test may
  // point it elsewhere first.
  Result<Unit> update(std::string sha, std::string url_text = {}, std::string build = "b-42") {
    device::UpdateRequest request{url_text.empty() ? url() : url_text, build, std::move(sha), exe};
    device::DownloadSettings settings;
    settings.timeout = std::chrono::seconds(20);
    return testing::run_io(io, device::apply_self_update(std::move(request), settings, pool.priority_executor()));
  }
  void expect_untouched(const std::string& why) {
    EXPECT_EQ(file_text(exe), "old build") << why;
    EXPECT_FALSE(fs::exists(exe + ".new")) << why;
    EXPECT_FALSE(fs::exists(backup)) << why;
    EXPECT_TRUE(r.calls_of("launchctl submit").empty()) << why;
    // Listing the folder also finds leftovers under names not tested above, such as a partly
    // written download.
    for (auto& entry : fs::directory_iterator(fs::path(exe).parent_path()))
      EXPECT_EQ(entry.path().filename(), "jorv-agent") << why << ": nothing left beside the executable";
  }
};

TEST(SelfUpdate, SwapsInTheVerifiedBuildReSignsAndSubmitsTheWatchdog) {
  // The digest is accepted in either letter case. Each pass needs its own fixture, as the swap has
  // already replaced the files of the one before.
  for (bool upper_case : {false, true}) {
    UpdateFixture f;
    testing::LogCapture logs;
    const std::string sha = device::sha256_hex(f.body);
    auto updated = f.update(upper_case ? upper(sha) : sha);
    ASSERT_TRUE(updated.has_value()) << updated.error().full();
    EXPECT_EQ(file_text(f.exe), kNewBuild);
    EXPECT_EQ(file_text(f.backup), "old build");
    struct stat st {};
    ASSERT_EQ(::stat(f.exe.c_str(), &st), 0);
    // 07777 drops the file type and keeps the permission bits. The HTTP reply carries no mode, so
    // the updater has to set 0755 itself.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // One forced signing for the binary and one for the bundle, the pair listed in the signing
    // test; a --verify call is not counted.
    EXPECT_EQ(f.r.calls_of("codesign --force").size(), 2u) << "the bundle is re-signed";
    EXPECT_EQ(f.r.calls_of("launchctl submit").size(), 1u);
    for (const char* line : {"downloaded and verified update binary", "staged binary is executable",
                             "old Linux update artifact moved aside", "new Linux update artifact in place",
                             "re-signed .app bundle after update with persistent endpoint identity",
                             "submitted independent macOS restart watchdog"})
      EXPECT_TRUE(logs.contains(line)) << line;
  }
}

TEST(SelfUpdate, FailuresBeforeTheSwapLeaveTheRunningProgramAlone) {
  // The placeholders exist because the port and digest are known only once a fixture runs. {good}
  // plus 0 has 65 characters, so a comparison of just the first 64 would wrongly accept it. In the
  // preflight cases stderr comes before stdout, joined by a semicolon, giving "err; out".
  struct Case {
    std::string name;
    std::string sha;  // "{good}": the body's digest
    std::string path;
    std::string body;
    std::string build;
    std::string error;  // "{url}" and "{got}" filled in
  } cases[] = {
      {"wrong digest", std::string(64, 'a'), "/agent", std::string(kNewBuild), "b",
       "update sha256 mismatch: expected " + std::string(64, 'a') + ", got {got}"},
      {"digest of another length", "{good}0", "/agent", std::string(kNewBuild), "b",
       "update sha256 mismatch: expected {good}0, got {got}"},
      {"not found", "{good}", "/missing", std::string(kNewBuild), "b",
       "update download returned an error status for {url}: 404 Not Found"},
      {"preflight fails", "{good}", "/agent", "#!/bin/sh\necho 'bad  build'\nexit 1\n", "b",
       "staged Unix agent failed preflight (status exit status: 1): bad  build"},
      {"preflight with both streams", "{good}", "/agent", "#!/bin/sh\necho out\necho err >&2\nexit 3\n", "b",
       "staged Unix agent failed preflight (status exit status: 3): err; out"},
      {"control character in the build id", "{good}", "/agent", std::string(kNewBuild), "b\n1",
       "update build_id contains a control character"},
  };
  for (const auto& c : cases) {
    UpdateFixture f;
    f.body = c.body;
    // The server sends the body unchanged, so {good} and {got} are both this digest, even where
    // the expected one is wrong.
    const std::string good = device::sha256_hex(c.body);
    auto fill = [&](std::string text) {
      for (auto [key, value] : {std::pair<std::string, std::string>{"{good}", good}, {"{got}", good},
                                {"{url}", f.url(c.path)}})
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) text.replace(at, key.size(), value);
      return text;
    };
    auto updated = f.update(fill(c.sha), f.url(c.path), c.build);
    ASSERT_FALSE(updated.has_value()) << c.name;
    EXPECT_EQ(updated.error().full(), fill(c.error)) << c.name;
    // The case name selects this branch, so renaming a preflight case changes what is checked.
    if (c.name.starts_with("preflight")) {
      // The staged file stays until the next start, as the start-up clean-up expects.
      EXPECT_TRUE(fs::exists(f.exe + ".new")) << c.name;
      // Removed here so that the shared check, which allows no .new file, can cover the rest.
      fs::remove(f.exe + ".new");
    }
    f.expect_untouched(c.name);
  }
}

TEST(SelfUpdate, RefusedForAnExecutableOutsideTheStandinRoot) {
  testing::TempDir elsewhere;  // before the root sets TMPDIR inside itself
  UpdateFixture f;
  const std::string dev_build = elsewhere.file("jorv-agent");
  testing::put_file(dev_build, "developer build", 0755);
  f.exe = dev_build;
  auto updated = f.update(device::sha256_hex(f.body));
  ASSERT_FALSE(updated.has_value());
  EXPECT_NE(updated.error().full().find("JORV_STANDIN_ROOT"), std::string::npos) << updated.error().full();
  EXPECT_EQ(file_text(dev_build), "developer build");
  EXPECT_TRUE(f.server.requests().empty()) << "refused before the download";
}

TEST(SelfUpdate, AWatchdogThatCannotBeSubmittedPutsTheOldProgramBack) {
  UpdateFixture f;
  // This marker makes the root's launchctl refuse the submission, which comes after the swap, so
  // the update has to be undone.
  testing::put_file(f.r.state("submit-fails"), "");
  auto updated = f.update(device::sha256_hex(f.body));
  ASSERT_FALSE(updated.has_value());
  EXPECT_TRUE(updated.error().full().starts_with("launchctl submit failed for macOS update watchdog: "));
  EXPECT_EQ(file_text(f.exe), "old build");
  EXPECT_FALSE(fs::exists(f.backup));
}

TEST(SelfUpdate, ABodyOverItsCapFailsWhileStreaming) {
  UpdateFixture f;
  // 4096 bytes against a cap of 1000, with a correct digest, so the cap alone can refuse it.
  f.body = std::string(4096, 'x');
  device::UpdateRequest request{f.url(), "b", device::sha256_hex(f.body), f.exe};
  device::DownloadSettings settings;
  settings.max_bytes = 1000;
  auto updated =
      testing::run_io(f.io, device::apply_self_update(std::move(request), settings, f.pool.priority_executor()));
  ASSERT_FALSE(updated.has_value());
  EXPECT_TRUE(updated.error().full().starts_with("reading update body: ")) << updated.error().full();
  f.expect_untouched("over the cap");
}

TEST(SwapUpdateArtifacts, RenamesReplacesAnEarlierBackupAndRestoresItWhenTheSecondMoveFails) {
  testing::TempDir d;
  const std::string cur = d.file("agent"), staged = d.file("agent.new"), backup = d.file("agent.old");
  // The contents old, older and new show which file ended where. In the last case old is renamed
  // over older, the move of the missing staged file fails, and old is renamed back: the earlier
  // backup is lost and at_backup is empty.
  struct Case {
    std::string name;
    bool current, earlier_backup, staged_file;
    bool ok;
    std::string at_current, at_backup;  // "" = absent
  } cases[] = {
      {"no backup yet", true, false, true, true, "new", "old"},
      {"earlier backup replaced", true, true, true, true, "new", "old"},
      {"no running file", false, false, true, true, "new", ""},
      {"staged file missing: the old program goes back", true, true, false, false, "old", ""},
  };
  for (const auto& c : cases) {
    // All cases share one folder, so each starts by clearing it; removing an absent file is no
    // error.
    for (const auto& p : {cur, staged, backup}) fs::remove(p);
    if (c.current) testing::put_file(cur, "old");
    if (c.earlier_backup) testing::put_file(backup, "older");
    if (c.staged_file) testing::put_file(staged, "new");
    auto swapped = device::swap_update_artifacts(cur, staged, backup, "b", "agent");
    EXPECT_EQ(swapped.has_value(), c.ok) << c.name;
    // An absent file reads as the empty text; no case writes an empty file, so the two cannot be
    // confused.
    EXPECT_EQ(fs::exists(cur) ? file_text(cur) : "", c.at_current) << c.name;
    EXPECT_EQ(fs::exists(backup) ? file_text(backup) : "", c.at_backup) << c.name;
  }
}

}  // namespace
}  // namespace jorv
