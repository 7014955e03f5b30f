// The whole WebRTC path with a real browser: the development server and its test page, an enrolled
// `jorv-agent run` as root, the remote helper it starts as the console user `nobody`, and headless
// Chromium playing the page, all inside a network namespace that has only `lo`. Checked: the answer,
// candidates both ways, "peer_connected", pictures at 1280x720 read back from the stand-in
// screen's frame numbers, a bitrate change that changes the played size, and the close with the
// helper gone. Waits are on what the server printed, with generous limits.

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/process/child.h"
#include "agent/process/command_runner.h"
#include "tests/agent/support/dev_server.h"
#include "tests/agent/support/net_namespace.h"
#include "tests/agent/support/temp_dir.h"

namespace jorv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPageSession = "wb1";
constexpr auto kPatience = 60s;  // CI is two cores under the sanitizers

std::optional<std::string> chromium() {
  for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (::access(path, X_OK) == 0) return path;
  return std::nullopt;
}

TEST(WebrtcBrowser, RunsTheWholePathInANetworkNamespaceWithOnlyLoopback) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: unshare --net, and the helper started as nobody";
  if (!chromium()) GTEST_SKIP() << "Chromium is not installed (apt-get install chromium): no browser to play the page";
  const auto run = testing::run_in_net_namespace("WebrtcBrowserInNamespace.*");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("[  PASSED  ]"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("SKIPPED"), std::string::npos) << run.output;
}

// One "webrtc page SESSION: STATE, WxH, N frames/s, M frames read, ..." line.
struct PageReport {
  std::string state;
  unsigned width = 0, height = 0, fps = 0, frames = 0;
};

std::optional<PageReport> page_report(const std::string& line) {
  const std::string prefix = "webrtc page " + std::string(kPageSession) + ": ";
  if (!line.starts_with(prefix)) return std::nullopt;
  PageReport r;
  char state[32] = {};
  if (std::sscanf(line.c_str() + prefix.size(), "%31[^,], %ux%u, %u frames/s, %u frames read", state, &r.width,
                  &r.height, &r.fps, &r.frames) != 5)
    return std::nullopt;
  r.state = state;
  return r;
}

bool has(const std::vector<std::string>& lines, std::string_view a, std::string_view b = {}) {
  for (const auto& l : lines)
    if (l.find(a) != std::string::npos && l.find(b) != std::string::npos) return true;
  return false;
}

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The remote helpers the daemon `parent` started (setpriv execs the helper in the same process).
std::vector<pid_t> helpers_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = file_text(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != parent || state == 'Z') continue;
    std::string cmdline = file_text(entry.path() / "cmdline");
    if (cmdline.find("remote-helper") != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

uid_t real_uid_of(pid_t pid) {
  std::istringstream status(file_text("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Uid:")) return static_cast<uid_t>(std::stoul(line.substr(4)));
  }
  return static_cast<uid_t>(-1);
}

void put_file(const std::string& path, const std::string& text, unsigned mode) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

// Started in a process group of its own, its output in `log`; the group is killed (by its id) and
// reaped when this goes.
class Started {
 public:
  Started(std::string program, std::vector<std::string> args, const std::string& log) {
    process::SpawnOptions options;
    options.new_process_group = true;
    options.stdin_mode = process::Stdio::Null;
    std::vector<std::string> sh{"-c", "exec \"$0\" \"$@\" >>\"$LOG\" 2>&1", std::move(program)};
    sh.insert(sh.end(), args.begin(), args.end());
    options.env_set.emplace_back("LOG", log);
    auto child = process::spawn("/bin/sh", sh, options);
    EXPECT_TRUE(child) << (child ? "" : child.error().full());
    if (child) child_.emplace(std::move(*child));
  }
  ~Started() { stop(SIGKILL); }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  pid_t pid() const { return child_ ? child_->pid() : -1; }

  // `signal` to the group, then up to 20 s for the leader's exit before SIGKILL.
  void stop(int signal) {
    if (!child_) return;
    (void)child_->kill_group(signal);
    for (int i = 0; i < 200 && signal != SIGKILL; ++i) {
      auto done = child_->try_wait();
      if (!done || *done) break;
      std::this_thread::sleep_for(100ms);
    }
    (void)child_->kill_group(SIGKILL);
    (void)child_->wait();
    child_.reset();
  }

 private:
  std::optional<process::Child> child_;
};

TEST(WebrtcBrowserInNamespace, ChromiumPlaysTheHelpersScreenFollowsTheBitrateAndEndsCleanly) {
  if (std::getenv(testing::kInNetNamespaceEnv) == nullptr) GTEST_SKIP() << "runs inside the namespace case above";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  testing::TempDir work;
  ::chmod(work.path().c_str(), 0755);  // the helper, as nobody, reads its fixture here
  put_file(work.file("fixture"), "accessibility=1\nscreen_recording=1\n", 0644);
  fs::create_directories(work.file("keychain"));
  fs::create_directories(work.file("conf"));
  ::chmod(work.file("keychain").c_str(), 0700);
  ::chmod(work.file("conf").c_str(), 0700);
  // The desktop helper runs as nobody and opens its socket here; sticky, as /tmp is.
  fs::create_directories(work.file("run"));
  ::chmod(work.file("run").c_str(), 01777);

  testing::DevServer server({"--tls", "--cert-out", work.file("server.pem"), "--code", "wb-code",
                             "--commands-from-stdin", "--page-port", "0"});
  std::string page;
  ASSERT_TRUE(server.wait_for_output([&](const auto& lines) {
    for (const auto& l : lines)
      if (l.starts_with("dev-server page on ") && l.ends_with("/webrtc")) page = l.substr(19);
    return !page.empty();
  }));

  // This process runs in the namespace for this case alone: its environment is the agent's.
  ::setenv("JORV_EXTRA_CA_FILE", work.file("server.pem").c_str(), 1);
  ::setenv("JORV_KEYCHAIN_DIR", work.file("keychain").c_str(), 1);
  ::setenv("JORV_STANDIN_CONSOLE_USER", "nobody", 1);
  ::setenv("JORV_STANDIN_FIXTURE", work.file("fixture").c_str(), 1);
  ::setenv("JORV_STANDIN_DISPLAYS", "1280x720", 1);
  ::setenv("JORV_STANDIN_ICE_LOOPBACK", "1", 1);
  ::setenv("JORV_MACOS_HELPER_SOCKET", work.file("run/desktop-helper.sock").c_str(), 1);
  const std::string config = work.file("conf/agent.toml");
  const std::vector<std::string> enroll{"enroll", "--server", server.url(), "--code", "wb-code", "--config", config};
  auto enrolled = run_output(JORV_AGENT_BINARY, enroll);
  ASSERT_TRUE(enrolled && enrolled->status.success()) << (enrolled ? enrolled->stderr_text : enrolled.error().full());

  Started agent(JORV_AGENT_BINARY, {"run", "--config", config}, work.file("agent.log"));
  ASSERT_TRUE(server.wait_for_output([](const auto& lines) { return has(lines, "\"type\":\"hello\""); }, kPatience))
      << file_text(work.file("agent.log"));

  fs::create_directories(work.file("chromium"));
  Started browser(*chromium(),
                  {"--headless=new", "--no-sandbox", "--disable-gpu", "--autoplay-policy=no-user-gesture-required",
                   "--allow-loopback-in-peer-connection", "--disable-features=WebRtcHideLocalIpsWithMdns",
                   "--user-data-dir=" + work.file("chromium"), page + "?session=" + std::string(kPageSession)},
                  work.file("chromium.log"));
  auto diagnostics = [&] {
    std::string all;
    for (const auto& l : server.output()) all += l.substr(0, 400) + "\n";
    return all + "--- agent log\n" + file_text(work.file("agent.log")) + "--- chromium\n" +
           file_text(work.file("chromium.log"));
  };

  // Answer, candidates both ways, the connection, then the picture as requested.
  std::string played;
  const auto playing = [&played](const std::vector<std::string>& lines) {
    for (const auto& l : lines)
      if (auto r = page_report(l); r && r->state == "connected" && r->width == 1280 && r->height == 720 && r->fps >= 10 &&
                                   r->frames >= 30)
        played = l;
    return !played.empty();
  };
  ASSERT_TRUE(server.wait_for_output(playing, kPatience)) << diagnostics();
  std::printf("%s\n", played.c_str());
  const auto lines = server.output();
  const std::string session_field = "\"session_id\":\"" + std::string(kPageSession) + "\"";
  EXPECT_TRUE(has(lines, "webrtc page wb1: offer sent to 1 agent(s)"));
  EXPECT_TRUE(has(lines, "\"type\":\"remote_desktop_answer\"", session_field));
  EXPECT_TRUE(has(lines, "\"type\":\"remote_desktop_ice\"", "127.0.0.1"));
  EXPECT_TRUE(has(lines, "webrtc page wb1: candidate for the agent") || has(lines, "webrtc page wb1: end of candidates"));
  EXPECT_TRUE(has(lines, "\"code\":\"peer_connected\"", session_field));
  EXPECT_FALSE(has(lines, "kept back"));

  // The helper is the console user's process, a child of the daemon.
  const auto helpers = helpers_of(agent.pid());
  ASSERT_EQ(helpers.size(), 1U) << diagnostics();
  EXPECT_EQ(real_uid_of(helpers[0]), nobody->pw_uid);

  // 500 kbit/s is the half-size tier.
  const std::size_t before = server.output().size();
  const auto asked = Clock::now();
  ASSERT_TRUE(server.write_line(R"({"type":"remote_desktop_control","session_id":"wb1","max_bitrate_kbps":500})"));
  ASSERT_TRUE(server.wait_for_output(
      [&](const std::vector<std::string>& all) {
        for (std::size_t i = before; i < all.size(); ++i)
          if (auto r = page_report(all[i]); r && r->width == 640 && r->height == 360 && r->fps > 0) return true;
        return false;
      },
      kPatience))
      << diagnostics();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
  std::printf("the played size followed the bitrate within %lld ms (reports come once a second)\n",
              static_cast<long long>(took.count()));
  EXPECT_LT(took, 15s);

  ASSERT_TRUE(server.write_line(R"({"type":"remote_desktop_close","session_id":"wb1","reason":"operator_closed"})"));
  ASSERT_TRUE(server.wait_for_output(
      [&](const auto& all) { return has(all, "\"type\":\"remote_desktop_closed\"", session_field); }, kPatience))
      << diagnostics();
  const auto give_up = Clock::now() + 30s;
  while (Clock::now() < give_up && !helpers_of(agent.pid()).empty()) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(helpers_of(agent.pid()).empty()) << "the helper is still running after the close";

  browser.stop(SIGKILL);
  agent.stop(SIGTERM);
}

}  // namespace
}  // namespace jorv
