#pragma once

// An enrolled `jorv-agent run` (as root) against the development server, with the stand-in Mac's
// console user `nobody`, so the remote helpers it starts are real `remote-helper` processes of
// another user against the stand-in screen. Commands are typed to the server; what the agent sent
// is read from the server's lines. The agent runs in a process group of its own, its output in
// `log()`, and is ended (by its own pid) when the object goes; its helpers end with their
// connections.
//
// Used from the test's thread. Needs root (the helper drops to nobody).

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/process/child.h"
#include "agent/process/command_runner.h"
#include "shared/agent_message.h"
#include "tests/agent/support/dev_server.h"
#include "tests/agent/support/fake_tools.h"
#include "tests/agent/support/install_root.h"
#include "tests/agent/support/temp_dir.h"

namespace jorv::testing {

class ConsoleAgent {
 public:
  static constexpr auto kPatience = std::chrono::seconds(60);  // two cores under the sanitizers

  ConsoleAgent() {
    namespace fs = std::filesystem;
    ::chmod(work_.path().c_str(), 0755);  // the helper, as nobody, reads its fixture here
    put_file(work_.file("fixture"), "accessibility=1\nscreen_recording=1\n");
    for (const char* dir : {"keychain", "conf", "run"}) fs::create_directories(work_.file(dir));
    ::chmod(work_.file("keychain").c_str(), 0700);
    ::chmod(work_.file("conf").c_str(), 0700);
    ::chmod(work_.file("run").c_str(), 01777);  // the desktop helper's socket, as nobody
    server_.emplace(std::vector<std::string>{"--tls", "--cert-out", work_.file("server.pem"), "--code", "ca-code",
                                             "--commands-from-stdin"});
    env_.emplace_back("JORV_EXTRA_CA_FILE", work_.file("server.pem"));
    env_.emplace_back("JORV_KEYCHAIN_DIR", work_.file("keychain"));
    env_.emplace_back("JORV_STANDIN_CONSOLE_USER", "nobody");
    env_.emplace_back("JORV_STANDIN_FIXTURE", work_.file("fixture"));
    env_.emplace_back("JORV_STANDIN_DISPLAYS", "320x180");
    env_.emplace_back("JORV_MACOS_HELPER_SOCKET", work_.file("run/desktop-helper.sock"));
    const std::string config = work_.file("conf/agent.toml");
    const std::vector<std::string> enroll{"enroll", "--server", server_->url(), "--code", "ca-code", "--config", config};
    RunOptions options;
    options.env_set = env_;
    auto enrolled = run_output(JORV_AGENT_BINARY, enroll, options);
    EXPECT_TRUE(enrolled && enrolled->status.success()) << (enrolled ? enrolled->stderr_text : enrolled.error().full());

    process::SpawnOptions spawn;
    spawn.new_process_group = true;
    spawn.stdin_mode = process::Stdio::Null;
    spawn.env_set = env_;
    const std::vector<std::string> sh{"-c", "exec \"$0\" run --config \"$1\" >>\"$2\" 2>&1", JORV_AGENT_BINARY, config,
                                      work_.file("agent.log")};
    auto child = process::spawn("/bin/sh", sh, spawn);
    EXPECT_TRUE(child) << (child ? "" : child.error().full());
    if (child) agent_.emplace(std::move(*child));
    // The greeting ends with the patch scan.
    EXPECT_TRUE(server_->wait_for_output([](const auto& lines) { return count(lines, "patch_scan") > 0; }, kPatience))
        << log();
  }

  ~ConsoleAgent() {
    if (!agent_) return;
    // SIGTERM first: the agent's ending closes its helpers.
    (void)agent_->kill_group(SIGTERM);
    for (int i = 0; i < 200; ++i) {
      auto done = agent_->try_wait();
      if (!done || *done) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    (void)agent_->kill_group(SIGKILL);
    (void)agent_->wait();
  }
  ConsoleAgent(const ConsoleAgent&) = delete;
  ConsoleAgent& operator=(const ConsoleAgent&) = delete;

  DevServer& server() { return *server_; }
  pid_t pid() const { return agent_ ? agent_->pid() : -1; }
  const TempDir& work() const { return work_; }
  std::string log() const { return file_text(work_.file("agent.log")); }

  // One command line to the agent, through the server.
  void type(std::string_view json) { EXPECT_TRUE(server_->write_line(json)); }

  // The messages of `type` the agent sent so far about `session` (any session when empty), decoded.
  std::vector<AgentMessage> sent(std::string_view type, std::string_view session = {}) const {
    std::vector<AgentMessage> out;
    for (const auto& line : server_->output()) {
      if (!is(line, type, session)) continue;
      if (auto m = decode_agent_message(line)) out.push_back(std::move(*m));
    }
    return out;
  }

  // Waits until the agent has sent `n` messages of `type` about `session`; false if it never did.
  bool wait_sent(std::string_view type, std::string_view session, std::size_t n,
                 std::chrono::milliseconds limit = kPatience) const {
    return server_->wait_for_output(
        [&](const std::vector<std::string>& lines) {
          std::size_t seen = 0;
          for (const auto& l : lines) seen += is(l, type, session) ? 1 : 0;
          return seen >= n;
        },
        limit);
  }

  // The remote helpers the agent started that still run (setpriv execs the helper in its process).
  std::vector<pid_t> helpers() const {
    std::vector<pid_t> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = file_text(entry.path() / "stat");
      const auto close = stat.rfind(')');
      char state = 0;
      int ppid = 0;
      if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 ||
          ppid != pid() || state == 'Z')
        continue;
      if (file_text(entry.path() / "cmdline").find("remote-helper") != std::string::npos) out.push_back(std::stoi(name));
    }
    return out;
  }

  static std::size_t count(const std::vector<std::string>& lines, std::string_view type, std::string_view session = {}) {
    std::size_t n = 0;
    for (const auto& l : lines) n += is(l, type, session) ? 1 : 0;
    return n;
  }

 private:
  // Whether the server printed `line` for a message of `type` the agent sent about `session`.
  static bool is(const std::string& line, std::string_view type, std::string_view session) {
    if (!line.starts_with("{\"type\":\"" + std::string(type) + "\"")) return false;
    return session.empty() || line.find("\"session_id\":\"" + std::string(session) + "\"") != std::string::npos;
  }

  TempDir work_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::optional<DevServer> server_;
  std::optional<process::Child> agent_;
};

}  // namespace jorv::testing
