// The whole WebRTC path with a real browser: the development server and its test page, an enrolled
// `jorv-agent run` as root, the remote helper it starts as the console user `nobody`, and headless
// Chromium playing the page, all inside a network namespace that has only `lo`, the agent with the
// demo's environment (a temporary directory only root may write). Checked: the answer with its
// stream and track ids, candidates both ways, "peer_connected", pictures at 1280x720 read back from
// the stand-in screen's frame numbers, a bitrate change that changes the played size, and the
// close with the helper gone; on a still screen, a session that stays connected well past the
// peer-liveness timeout and ends once the browser is killed. Waits are on what the server printed,
// with generous limits.

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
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

void run_browser_cases(const std::string& filter) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: unshare --net, and the helper started as nobody";
  if (!chromium()) GTEST_SKIP() << "Chromium is not installed (apt-get install chromium): no browser to play the page";
  const auto run = testing::run_in_net_namespace(filter);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("[  PASSED  ]"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("SKIPPED"), std::string::npos) << run.output;
}

TEST(WebrtcBrowser, RunsTheWholePathInANetworkNamespaceWithOnlyLoopback) {
  run_browser_cases("WebrtcBrowserInNamespace.*");
}

// Minutes long: its ctest TIMEOUT is set in tests/CMakeLists.txt.
TEST(WebrtcBrowserStill, AStillScreenStaysConnectedInANetworkNamespaceWithOnlyLoopback) {
  run_browser_cases("WebrtcBrowserStillInNamespace.*");
}

// One "webrtc page SESSION: STATE, WxH, N frames/s, M frames read, D decoded, ..." line.
struct PageReport {
  std::string state;
  unsigned width = 0, height = 0, fps = 0, frames = 0, decoded = 0;
};

std::optional<PageReport> page_report(const std::string& line) {
  const std::string prefix = "webrtc page " + std::string(kPageSession) + ": ";
  if (!line.starts_with(prefix)) return std::nullopt;
  PageReport r;
  char state[32] = {};
  if (std::sscanf(line.c_str() + prefix.size(), "%31[^,], %ux%u, %u frames/s, %u frames read, %u decoded", state,
                  &r.width, &r.height, &r.fps, &r.frames, &r.decoded) != 6)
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

// The whole set-up: the development server with its page, the enrolled agent as root with the
// demo's environment, and Chromium playing the page. Run inside the namespace only.
class BrowserRun {
 public:
  // Fatal failures end the calling test (the caller checks HasFatalFailure).
  void start(bool still_screen) {
    ::chmod(work_.path().c_str(), 0755);  // the helper, as nobody, reads its fixture here
    put_file(work_.file("fixture"), "accessibility=1\nscreen_recording=1\n", 0644);
    for (const char* folder : {"keychain", "conf", "root-tmp"}) {
      fs::create_directories(work_.file(folder));
      ::chmod(work_.file(folder).c_str(), 0700);
    }
    ::chmod(work_.file("root-tmp").c_str(), 0755);  // as the demo's: root's, nobody else may write
    // The desktop helper runs as nobody and opens its socket here; sticky, as /tmp is.
    fs::create_directories(work_.file("run"));
    ::chmod(work_.file("run").c_str(), 01777);

    server_.emplace(std::vector<std::string>{"--tls", "--cert-out", work_.file("server.pem"), "--code", "wb-code",
                                             "--commands-from-stdin", "--page-port", "0"});
    ASSERT_TRUE(server_->wait_for_output([&](const auto& lines) {
      for (const auto& l : lines)
        if (l.starts_with("dev-server page on ") && l.ends_with("/webrtc")) page_ = l.substr(19);
      return !page_.empty();
    }));

    // This process runs in the namespace for its case alone: its environment is the agent's.
    ::setenv("JORV_EXTRA_CA_FILE", work_.file("server.pem").c_str(), 1);
    ::setenv("JORV_KEYCHAIN_DIR", work_.file("keychain").c_str(), 1);
    ::setenv("JORV_STANDIN_CONSOLE_USER", "nobody", 1);
    ::setenv("JORV_STANDIN_FIXTURE", work_.file("fixture").c_str(), 1);
    ::setenv("JORV_STANDIN_DISPLAYS", "1280x720", 1);
    ::setenv("JORV_STANDIN_ICE_LOOPBACK", "1", 1);
    ::setenv("JORV_MACOS_HELPER_SOCKET", work_.file("run/desktop-helper.sock").c_str(), 1);
    ::setenv("TMPDIR", work_.file("root-tmp").c_str(), 1);
    if (still_screen) ::setenv("JORV_STANDIN_STILL", "1", 1);
    else ::unsetenv("JORV_STANDIN_STILL");
    const std::string config = work_.file("conf/agent.toml");
    const std::vector<std::string> enroll{"enroll", "--server", server_->url(), "--code", "wb-code", "--config", config};
    auto enrolled = run_output(JORV_AGENT_BINARY, enroll);
    ASSERT_TRUE(enrolled && enrolled->status.success()) << (enrolled ? enrolled->stderr_text : enrolled.error().full());

    agent_.emplace(JORV_AGENT_BINARY, std::vector<std::string>{"run", "--config", config}, work_.file("agent.log"));
    ASSERT_TRUE(server_->wait_for_output([](const auto& lines) { return has(lines, "\"type\":\"hello\""); }, kPatience))
        << file_text(work_.file("agent.log"));

    fs::create_directories(work_.file("chromium"));
    browser_.emplace(*chromium(),
                     std::vector<std::string>{"--headless=new", "--no-sandbox", "--disable-gpu",
                                              "--autoplay-policy=no-user-gesture-required",
                                              "--allow-loopback-in-peer-connection",
                                              "--disable-features=WebRtcHideLocalIpsWithMdns",
                                              "--user-data-dir=" + work_.file("chromium"),
                                              page_ + "?session=" + std::string(kPageSession)},
                     work_.file("chromium.log"));
  }

  testing::DevServer& server() { return *server_; }
  pid_t agent_pid() const { return agent_->pid(); }
  void kill_browser() { browser_->stop(SIGKILL); }
  void stop_agent() { agent_->stop(SIGTERM); }

  std::string diagnostics() const {
    std::string all;
    for (const auto& l : server_->output()) all += l.substr(0, 400) + "\n";
    return all + "--- agent log\n" + file_text(work_.file("agent.log")) + "--- chromium\n" +
           file_text(work_.file("chromium.log"));
  }

  // The first page report after line `from` that `wanted` accepts.
  std::optional<PageReport> wait_for_report(std::size_t from, const std::function<bool(const PageReport&)>& wanted,
                                            std::chrono::seconds patience = kPatience) {
    std::optional<PageReport> found;
    server_->wait_for_output(
        [&](const std::vector<std::string>& all) {
          for (std::size_t i = from; i < all.size() && !found; ++i)
            if (auto r = page_report(all[i]); r && wanted(*r)) found = r;
          return found.has_value();
        },
        patience);
    return found;
  }

  bool wait_for_close(std::chrono::seconds patience = kPatience) {
    return server_->wait_for_output([](const auto& all) { return has(all, "\"type\":\"remote_desktop_closed\"", kSessionField); },
                                    patience);
  }

  // Whether the helper is gone within `patience`.
  bool helper_gone_within(std::chrono::milliseconds patience) const {
    const auto give_up = Clock::now() + patience;
    while (Clock::now() < give_up && !helpers_of(agent_->pid()).empty()) std::this_thread::sleep_for(100ms);
    return helpers_of(agent_->pid()).empty();
  }

  static constexpr std::string_view kSessionField = "\"session_id\":\"wb1\"";

 private:
  testing::TempDir work_;
  std::optional<testing::DevServer> server_;
  std::string page_;
  std::optional<Started> agent_;
  std::optional<Started> browser_;
};

TEST(WebrtcBrowserInNamespace, ChromiumPlaysTheHelpersScreenFollowsTheBitrateAndEndsCleanly) {
  if (std::getenv(testing::kInNetNamespaceEnv) == nullptr) GTEST_SKIP() << "runs inside the namespace case above";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  BrowserRun run;
  run.start(false);
  if (::testing::Test::HasFatalFailure()) return;

  // Answer, candidates both ways, the connection, then the picture as requested.
  const auto played = run.wait_for_report(0, [](const PageReport& r) {
    return r.state == "connected" && r.width == 1280 && r.height == 720 && r.fps >= 10 && r.frames >= 30;
  });
  ASSERT_TRUE(played) << run.diagnostics();
  std::printf("played %ux%u, %u frames/s, %u frames read\n", played->width, played->height, played->fps, played->frames);
  const auto lines = run.server().output();
  const std::string session_field(BrowserRun::kSessionField);
  EXPECT_TRUE(has(lines, "webrtc page wb1: offer sent to 1 agent(s)"));
  EXPECT_TRUE(has(lines, "\"type\":\"remote_desktop_answer\"", session_field));
  // The browser names the stream and track as the agent does, not at random.
  EXPECT_TRUE(has(lines, "\"type\":\"remote_desktop_answer\"", "a=msid:jorv-remote-desktop video\\r\\n"))
      << run.diagnostics();
  EXPECT_TRUE(has(lines, "\"type\":\"remote_desktop_ice\"", "127.0.0.1"));
  EXPECT_TRUE(has(lines, "webrtc page wb1: candidate for the agent") || has(lines, "webrtc page wb1: end of candidates"));
  EXPECT_TRUE(has(lines, "\"code\":\"peer_connected\"", session_field));
  EXPECT_FALSE(has(lines, "kept back"));

  // The helper is the console user's process, a child of the daemon.
  const auto helpers = helpers_of(run.agent_pid());
  ASSERT_EQ(helpers.size(), 1U) << run.diagnostics();
  EXPECT_EQ(real_uid_of(helpers[0]), nobody->pw_uid);

  // 500 kbit/s is the half-size tier.
  const std::size_t before = run.server().output().size();
  const auto asked = Clock::now();
  ASSERT_TRUE(run.server().write_line(R"({"type":"remote_desktop_control","session_id":"wb1","max_bitrate_kbps":500})"));
  ASSERT_TRUE(run.wait_for_report(before, [](const PageReport& r) { return r.width == 640 && r.height == 360 && r.fps > 0; }))
      << run.diagnostics();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
  std::printf("the played size followed the bitrate within %lld ms (reports come once a second)\n",
              static_cast<long long>(took.count()));
  EXPECT_LT(took, 15s);

  ASSERT_TRUE(run.server().write_line(R"({"type":"remote_desktop_close","session_id":"wb1","reason":"operator_closed"})"));
  ASSERT_TRUE(run.wait_for_close()) << run.diagnostics();
  EXPECT_TRUE(run.helper_gone_within(30s)) << "the helper is still running after the close";

  run.kill_browser();
  run.stop_agent();
}

// A still screen sends no frames; the browser then stops putting report blocks into its RTCP after
// some seconds, but goes on sending RTCP. The session must hold with no operator action, the page
// must go on getting pictures (the last one, sent again), and a killed browser must still be noticed.
TEST(WebrtcBrowserStillInNamespace, AStillScreenHoldsTheSessionAndAKilledBrowserEndsIt) {
  if (std::getenv(testing::kInNetNamespaceEnv) == nullptr) GTEST_SKIP() << "runs inside the namespace case above";
  constexpr auto kStill = 75s;  // the session used to end 20 s after connecting
  BrowserRun run;
  run.start(true);
  if (::testing::Test::HasFatalFailure()) return;

  const auto shown = run.wait_for_report(0, [](const PageReport& r) {
    return r.state == "connected" && r.width == 1280 && r.height == 720 && r.decoded >= 1;
  });
  ASSERT_TRUE(shown) << run.diagnostics();
  const std::size_t from = run.server().output().size();
  std::this_thread::sleep_for(kStill);

  const auto lines = run.server().output();
  EXPECT_FALSE(has(lines, "\"type\":\"remote_desktop_closed\"")) << run.diagnostics();
  std::optional<PageReport> last;
  unsigned reports = 0;
  for (std::size_t i = from; i < lines.size(); ++i) {
    auto r = page_report(lines[i]);
    if (!r) continue;
    ++reports;
    EXPECT_EQ(r->state, "connected") << lines[i];
    last = r;
  }
  ASSERT_TRUE(last) << run.diagnostics();
  EXPECT_GE(reports, 30U) << "the page reports once a second while it plays";
  EXPECT_EQ(last->width, 1280U);
  EXPECT_EQ(last->height, 720U);
  EXPECT_EQ(last->frames, shown->frames) << "a still screen: the same frame number all along";
  // The last picture comes again every couple of seconds.
  EXPECT_GE(last->decoded, shown->decoded + 10) << run.diagnostics();
  std::printf("still for %lld s: %u pictures decoded, %u reports, all connected\n",
              static_cast<long long>(kStill.count()), last->decoded, reports);

  const auto killed = Clock::now();
  run.kill_browser();
  ASSERT_TRUE(run.wait_for_close(30s)) << run.diagnostics();
  const auto noticed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed);
  std::printf("the killed browser was noticed after %lld ms\n", static_cast<long long>(noticed.count()));
  EXPECT_TRUE(run.helper_gone_within(30s - std::min<std::chrono::milliseconds>(noticed, 30s)))
      << "the helper is still running 30 s after the browser was killed";
  run.stop_agent();
}

}  // namespace
}  // namespace jorv
