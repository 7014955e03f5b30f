// The whole agent keeps its connection serving while the tools it runs misbehave: a tool that
// prints without end, and a tool whose end another process holds (it traces it). An enrolled agent
// runs as its own process against the development server, with fake tools on its PATH and under
// its stand-in root; the test watches what the server receives and when, and the agent's memory.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/process/child.h"
#include "tests/agent/support/dev_server.h"
#include "tests/agent/support/proc_state.h"
#include "tests/agent/support/standin_root.h"
#include "tests/agent/support/temp_dir.h"
#include "tests/agent/support/trace_holder.h"

namespace jorv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace serving {

// The heartbeat period the test asks for, and how late a heartbeat or an answer may come.
constexpr auto kHeartbeatPeriod = 1s;
constexpr auto kHeartbeatSlack = 2s;
constexpr auto kAnswerWithin = 3s;
constexpr auto kWatchFor = 8s;
constexpr long kMemoryAllowanceKb = 64 * 1024;

bool has(const std::vector<std::string>& lines, std::string_view a, std::string_view b = {}) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(a) != std::string::npos && l.find(b) != std::string::npos;
  });
}

std::string text_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_script(const std::string& path, const std::string& body) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms(0755));
}

// Resident memory of a process in KiB; 0 once it is gone.
long resident_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// The pid of a child of `parent` that runs `command`, waiting 30 s at most; 0 when none came.
pid_t child_running(pid_t parent, const std::string& command) {
  for (int i = 0; i < 3000; ++i) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string text;
      if (!std::getline(stat, text) || text.find('(' + command + ')') == std::string::npos) continue;
      std::istringstream rest(text.substr(text.rfind(')') + 1));
      char state = 0;
      pid_t ppid = 0;
      if (rest >> state >> ppid && ppid == parent) return std::stoi(name);
    }
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

// Every line the server prints, with the time the test saw it.
class TimedLines {
 public:
  explicit TimedLines(testing::DevServer& server)
      : reader_([this, &server] {
          while (!stop_) {
            std::string line = server.read_line(100ms);
            if (line.empty()) continue;
            std::lock_guard lock(mutex_);
            lines_.push_back({Clock::now(), std::move(line)});
          }
        }) {}
  ~TimedLines() {
    stop_ = true;
    reader_.join();
  }

  std::vector<Clock::time_point> times_of(std::string_view text) const {
    std::lock_guard lock(mutex_);
    std::vector<Clock::time_point> out;
    for (const auto& [at, line] : lines_)
      if (line.find(text) != std::string::npos) out.push_back(at);
    return out;
  }
  bool seen(std::string_view a, std::string_view b) const {
    std::lock_guard lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const auto& l) {
      return l.second.find(a) != std::string::npos && l.second.find(b) != std::string::npos;
    });
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<Clock::time_point, std::string>> lines_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// What a watch of the agent saw.
struct Serving {
  Clock::duration longest_heartbeat_gap{};
  int commands = 0;
  int answered_in_time = 0;
  long peak_kb = 0;
};

// An agent enrolled with a development server and running as its own process, with the fake
// tools of a stand-in root, `bin` first on its PATH and a heartbeat every second.
struct RunningAgent {
  testing::StandinRoot standin;
  testing::TempDir work;
  std::string bin = work.file("bin");
  std::string config = work.file("agent.toml");
  std::unique_ptr<testing::DevServer> server;
  std::optional<TimedLines> lines;
  std::optional<process::Child> agent;

  RunningAgent() {
    fs::create_directories(bin);
    fs::create_directories(work.file("keychain"));
    fs::permissions(work.file("keychain"), fs::perms(0700));
    standin.set_env("JORV_EXTRA_CA_FILE", work.file("server.pem"));
    standin.set_env("JORV_KEYCHAIN_DIR", work.file("keychain"));
    standin.set_env("JORV_STANDIN_CONSOLE_USER", std::nullopt);  // no desktop helper to start
    standin.set_env("JORV_STANDIN_FIXTURE", std::nullopt);
    server = std::make_unique<testing::DevServer>(std::vector<std::string>{
        "--tls", "--cert-out", work.file("server.pem"), "--code", "serving-code", "--commands-from-stdin"});
    auto enrolled = run_output(JORV_AGENT_BINARY, std::vector<std::string>{"enroll", "--server", server->url(),
                                                                           "--code", "serving-code", "--config", config});
    EXPECT_TRUE(enrolled && enrolled->status.success()) << (enrolled ? enrolled->stderr_text : enrolled.error().full());
  }
  ~RunningAgent() {
    if (agent) (void)agent->kill_group(SIGKILL);
  }

  // The tool `name` as the agent finds it: first on its PATH and, for brew, where Homebrew lives.
  void put_tool(const std::string& name, const std::string& body) {
    write_script(bin + "/" + name, body);
    if (name == "brew") write_script(standin.path_of("/opt/homebrew/bin/brew"), body);
  }

  // Starts the agent in a process group of its own and waits for its greeting and a faster heartbeat.
  void start() {
    process::SpawnOptions options;
    options.new_process_group = true;
    options.stdin_mode = process::Stdio::Null;
    options.env_set = {{"PATH", bin + ":/usr/bin:/bin"}};
    lines.emplace(*server);
    const std::vector<std::string> args{"-c", "exec \"$0\" run --config \"$1\" >>\"$2\" 2>&1", JORV_AGENT_BINARY,
                                        config, work.file("agent.log")};
    auto child = process::spawn("/bin/sh", args, options);
    ASSERT_TRUE(child) << child.error().full();
    agent.emplace(std::move(*child));
    ASSERT_TRUE(server->wait_for_output([](auto& l) { return has(l, "\"type\":\"patch_scan\""); }, 60s)) << log();
    ASSERT_TRUE(server->write_line(R"({"type":"config","heartbeat_interval_secs":1})"));
    const auto asked = Clock::now();
    for (int i = 0; i < 600 && std::ranges::count_if(lines->times_of("\"type\":\"heartbeat\""),
                                                     [&](auto at) { return at > asked; }) < 3;
         ++i) {
      std::this_thread::sleep_for(50ms);
    }
  }

  pid_t pid() const { return agent->pid(); }
  std::string log() const { return text_of(work.file("agent.log")); }

  // The agent's resident memory at rest: the most of a few samples.
  long idle_kb() const {
    long most = 0;
    for (int i = 0; i < 10; ++i) {
      most = std::max(most, resident_kb(pid()));
      std::this_thread::sleep_for(100ms);
    }
    return most;
  }

  // Watches the agent for a while: its heartbeats, a command every two seconds and how long its
  // answer takes, and its memory, stopping early once that passes `memory_limit_kb`.
  Serving watch(long memory_limit_kb) {
    Serving seen;
    const auto start = Clock::now();
    const auto end = start + kWatchFor;
    std::optional<std::pair<std::string, Clock::time_point>> asked;
    Clock::time_point next_command = start;
    for (auto now = start; now < end; now = Clock::now()) {
      seen.peak_kb = std::max(seen.peak_kb, resident_kb(pid()));
      if (seen.peak_kb > memory_limit_kb) break;
      if (asked && lines->seen("\"type\":\"remote_fs_roots_result\"", asked->first)) {
        if (now - asked->second <= kAnswerWithin) ++seen.answered_in_time;
        asked.reset();
      }
      if (!asked && now >= next_command) {
        const std::string session = fmt::format("probe-{}", ++seen.commands);
        EXPECT_TRUE(server->write_line(
            fmt::format(R"({{"type":"remote_files_request","session_id":"{}","operator_name":"test"}})", session)));
        asked.emplace("\"" + session + "\"", Clock::now());
        next_command = Clock::now() + 2s;
      }
      std::this_thread::sleep_for(50ms);
    }
    std::vector<Clock::time_point> beats{start};
    for (auto at : lines->times_of("\"type\":\"heartbeat\""))
      if (at > start) beats.push_back(at);
    beats.push_back(std::max(Clock::now(), end));
    for (std::size_t i = 1; i < beats.size(); ++i)
      seen.longest_heartbeat_gap = std::max(seen.longest_heartbeat_gap, beats[i] - beats[i - 1]);
    return seen;
  }
};

std::string millis(Clock::duration d) {
  return fmt::format("{} ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace serving

using serving::RunningAgent;

TEST(AgentServing, ThroughABrewThatPrintsWithoutEnd) {
  RunningAgent a;
  const std::string flood = a.work.file("flood");
  // Lists nothing until the switch file exists; then `outdated` prints without end.
  a.put_tool("brew", fmt::format("case \"$1\" in\n"
                                 "  outdated)\n"
                                 "    if [ -e '{0}' ]; then touch '{0}.started'; exec yes 'Error: a broken tap'; fi\n"
                                 "    echo '{{\"formulae\":[],\"casks\":[]}}' ;;\n"
                                 "esac\n",
                                 flood));
  a.start();
  const long idle = a.idle_kb();
  std::ofstream(flood).flush();
  ASSERT_TRUE(a.server->write_line(R"({"type":"command","id":"scan-1","kind":"patch.scan","payload":null})"));
  for (int i = 0; i < 3000 && !fs::exists(flood + ".started"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(flood + ".started")) << a.log();

  const serving::Serving seen = a.watch(idle + serving::kMemoryAllowanceKb);
  EXPECT_LE(seen.peak_kb, idle + serving::kMemoryAllowanceKb) << "idle " << idle << " KiB";
  EXPECT_LE(seen.longest_heartbeat_gap, serving::kHeartbeatPeriod + serving::kHeartbeatSlack)
      << serving::millis(seen.longest_heartbeat_gap);
  EXPECT_EQ(seen.answered_in_time, seen.commands);
}

TEST(AgentServing, ThroughAToolWhoseEndAnotherProcessHolds) {
  if (::geteuid() != 0) GTEST_SKIP() << "tracing the agent's child from the test needs root here";
  RunningAgent a;
  a.put_tool("softwareupdate", "case \"$1\" in\n"
                               "  --list) printf 'Software Update Tool\\n\\nFinding available software\\n' ;;\n"
                               "  --install) exec sleep 60 ;;\n"
                               "esac\n");
  a.start();
  ASSERT_TRUE(a.server->write_line(
      R"({"type":"command","id":"patch-1","kind":"patch.install","payload":{"patch_id":"Safari18.1-18.1"}})"));
  const pid_t tool = serving::child_running(a.pid(), "sleep");
  ASSERT_GT(tool, 0) << a.log();
  testing::TraceHolder holder(tool, 60s);
  ASSERT_TRUE(holder.seized());
  ::kill(tool, SIGKILL);  // a child of the agent this test started
  for (int i = 0; i < 3000; ++i) {
    auto state = testing::proc_state(tool);
    if (!state || state->state == 'Z') break;
    std::this_thread::sleep_for(10ms);
  }

  const serving::Serving seen = a.watch(std::numeric_limits<long>::max());
  EXPECT_LE(seen.longest_heartbeat_gap, serving::kHeartbeatPeriod + serving::kHeartbeatSlack)
      << serving::millis(seen.longest_heartbeat_gap);
  EXPECT_EQ(seen.answered_in_time, seen.commands);

  holder.release();
  EXPECT_TRUE(a.server->wait_for_output(
      [](auto& l) { return serving::has(l, "\"type\":\"patch_install_result\"", "\"patch-1\""); }, 30s))
      << "the tool's end never reached the agent once it was let go\n" << a.log();
}

}  // namespace
}  // namespace jorv
