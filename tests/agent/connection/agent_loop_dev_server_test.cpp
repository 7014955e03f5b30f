// The reconnect loop against the real development server over TLS: greeting, the server closing
// or resetting the connection, the server killed and started again on its port, and a server
// that rejects the agent. Waits are on what the server printed and what the agent logged, with
// generous limits; no assertion depends on how fast anything happens.

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "agent/async/blocking_pool.h"
#include "agent/connection/run.h"
#include "agent/logging/log.h"
#include "tests/agent/support/dev_server.h"
#include "tests/agent/support/log_capture.h"
#include "tests/agent/support/quick_services.h"
#include "tests/agent/support/temp_dir.h"

namespace jorv {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::DevServer;
using testing::LogCapture;
using testing::quick_services;
using testing::TempDir;

constexpr auto kPatience = 30s;
constexpr std::string_view kFailedPrefix = "agent run failed, retrying in ";
constexpr std::string_view kRejectedPrefix =
    "server rejected this agent's credentials (auth failure, not a transport problem); retrying in ";
constexpr std::string_view kCleanEnd = "connection closed cleanly, reconnecting";

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The "type" of a JSON line the server printed for a message it received; empty for its own lines.
std::string printed_type(const std::string& line) {
  if (line.empty() || line.front() != '{') return {};
  const auto at = line.find("\"type\":\"");
  if (at == std::string::npos) return {};
  const auto end = line.find('"', at + 8);
  return line.substr(at + 8, end - at - 8);
}

std::vector<std::string> message_types(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (auto t = printed_type(l); !t.empty()) out.push_back(t);
  return out;
}

std::size_t count_printed(const std::vector<std::string>& lines, std::string_view type) {
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](auto& l) { return printed_type(l) == type; }));
}

bool printed(const std::vector<std::string>& lines, std::string_view text) {
  return std::any_of(lines.begin(), lines.end(), [&](auto& l) { return l.find(text) != std::string::npos; });
}

// What the loop did after each session, in order: "clean", or the wait it logged after a
// failure ("50ms") or a rejection ("rejected 50ms").
std::vector<std::string> session_ends(const LogCapture& logs) {
  auto wait_after = [](const std::string& text, std::size_t from) { return text.substr(from, text.find(' ', from) - from); };
  std::vector<std::string> out;
  for (const auto& line : logs.lines()) {
    if (line.text.find(kCleanEnd) != std::string::npos) out.push_back("clean");
    if (auto at = line.text.find(kFailedPrefix); at != std::string::npos) out.push_back(wait_after(line.text, at + kFailedPrefix.size()));
    if (auto at = line.text.find(kRejectedPrefix); at != std::string::npos)
      out.push_back("rejected " + wait_after(line.text, at + kRejectedPrefix.size()));
  }
  return out;
}

// A TLS dev-server whose certificate and key stay in one folder, so a restart on the same port
// keeps the identity the agent trusts, and `run_agent_loop` against it on a thread and
// io_context of its own. After every session (and its wait) the loop passes a checkpoint where
// a test may hold it while it changes the server.
class LoopAgainstDevServer {
 public:
  ~LoopAgainstDevServer() {
    {
      std::lock_guard l(m_);
      stop_ = true;
      changed_.notify_all();
    }
    server.reset();  // ends the running session; the loop stops at its next checkpoint
    if (thread_.joinable()) {
      std::unique_lock l(m_);
      if (!changed_.wait_for(l, 60s, [&] { return finished_; })) {
        ADD_FAILURE() << "the agent loop did not stop";
        io_.stop();
      }
      l.unlock();
      thread_.join();
    }
    pool_.join();
    if (escaped_) ADD_FAILURE() << "the agent loop threw";
    if (result_ && !result_->has_value()) ADD_FAILURE() << "the agent loop failed: " << result_->error().full();
  }

  std::vector<std::string> server_args(std::vector<std::string> extra, std::string port = "0") const {
    std::vector<std::string> args{"--tls", "--cert-out", cert_file(), "--key-file", key_file(), "--port", port};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  void start_server(std::vector<std::string> extra, std::string port = "0") {
    server = std::make_unique<DevServer>(server_args(std::move(extra), std::move(port)));
  }
  std::string cert_file() const { return dir_.file("dev-server.pem"); }
  std::string key_file() const { return dir_.file("dev-server.key"); }

  // Starts the loop against `server_url` (default: the running server), trusting the server's
  // certificate. `hold_at` lists the checkpoints (1 = after the first session) where it waits for
  // `release`.
  void start_agent(std::set<int> hold_at = {}, std::string server_url = {}) {
    if (server_url.empty()) server_url = server->url();
    holds_ = std::move(hold_at);
    AgentLoopOptions options;
    options.config_path = dir_.file("agent.toml");
    options.pool = &pool_;
    options.services = quick_services();
    options.services.load_config = [server_url](std::string_view) -> Result<AgentConfig> {
      AgentConfig c;
      c.server_url = server_url;
      c.device_id = "dev-loop";
      c.device_token = SecretString("tok-loop-secret");
      return c;
    };
    options.services.ws.extra_anchors_pem = {read_text(cert_file())};
    options.timings.second = 5ms;
    options.timings.retry_initial = 50ms;
    options.timings.retry_max = 400ms;
    options.should_stop = [this] { return checkpoint(); };
    // Everything through parameters: a coroutine lambda's captures go with the lambda object.
    auto loop = [](LoopAgainstDevServer* self, AgentLoopOptions options) -> asio::awaitable<void> {
      auto r = co_await run_agent_loop(std::move(options));
      std::lock_guard l(self->m_);
      self->result_.emplace(std::move(r));
    };
    asio::co_spawn(io_, loop(this, std::move(options)), [this](std::exception_ptr e) {
      std::lock_guard l(m_);
      finished_ = true;
      escaped_ = e;
      changed_.notify_all();
    });
    thread_ = std::thread([this] { io_.run(); });
  }

  // Waits until the loop is held at checkpoint `n`.
  bool wait_held(int n) {
    std::unique_lock l(m_);
    return changed_.wait_for(l, kPatience, [&] { return passed_ >= n || finished_; }) && passed_ == n;
  }
  void release() {
    std::lock_guard l(m_);
    released_ = passed_;
    changed_.notify_all();
  }

  std::unique_ptr<DevServer> server;
  LogCapture logs;

 private:
  bool checkpoint() {
    std::unique_lock l(m_);
    ++passed_;
    changed_.notify_all();
    changed_.wait(l, [&] { return stop_ || !holds_.contains(passed_) || released_ >= passed_; });
    return stop_;
  }

  TempDir dir_;
  async::BlockingPool pool_;
  asio::io_context io_;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable changed_;
  std::set<int> holds_;
  int passed_ = 0;    // guarded by m_
  int released_ = 0;  // guarded by m_
  bool stop_ = false;      // guarded by m_
  bool finished_ = false;  // guarded by m_
  std::exception_ptr escaped_;
  std::optional<Result<Unit>> result_;
};

// The `n`-th session is past its set-up once a heartbeat has followed its hello.
auto session_running(std::size_t n) {
  return [n](const std::vector<std::string>& lines) {
    std::size_t hellos = 0;
    for (const auto& l : lines) {
      const auto type = printed_type(l);
      if (type == "hello") ++hellos;
      if (type == "heartbeat" && hellos == n) return true;
    }
    return false;
  };
}

TEST(AgentLoopAgainstDevServer, GreetsInOrderThenHeartbeats) {
  LoopAgainstDevServer f;
  f.start_server({"--trust-any-agent"});
  f.start_agent();
  ASSERT_TRUE(f.server->wait_for_output([](auto& lines) { return count_printed(lines, "heartbeat") >= 3; }));

  const auto lines = f.server->output();
  const auto types = message_types(lines);
  ASSERT_GE(types.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(types.begin(), types.begin() + 4),
            (std::vector<std::string>{"hello", "inventory", "os_users", "patch_scan"}));
  EXPECT_EQ(count_printed(lines, "hello"), 1u) << "one session only";
  EXPECT_FALSE(printed(lines, "tok-loop-secret")) << "the server prints the hello with its token redacted";
  EXPECT_TRUE(session_ends(f.logs).empty());
  EXPECT_EQ(f.logs.matching("jorv-agent starting").size(), 1u);
}

// A close frame and a reset both end the session cleanly; the agent says hello again at once.
TEST(AgentLoopAgainstDevServer, ServerCloseOrResetEndsTheSessionCleanlyAndTheAgentReconnectsAtOnce) {
  struct Case {
    std::string directive;
    std::string server_says;
    std::size_t close_frames_logged;  // "server closed connection"
    std::size_t read_errors_logged;   // "WS error"
  };
  const Case cases[] = {
      {":close", "dev-server: sending a close frame to 1 agent(s)", 1, 0},
      {":drop", "dev-server: dropped the connection of 1 agent(s)", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directive);
    LoopAgainstDevServer f;
    f.start_server({"--trust-any-agent", "--commands-from-stdin"});
    f.start_agent();
    ASSERT_TRUE(f.server->wait_for_output(session_running(1)));

    ASSERT_TRUE(f.server->write_line(c.directive));
    ASSERT_TRUE(f.server->wait_for_output(session_running(2)));
    ASSERT_TRUE(f.logs.wait_for_count(kCleanEnd, 1));

    EXPECT_TRUE(printed(f.server->output(), c.server_says));
    EXPECT_EQ(session_ends(f.logs), (std::vector<std::string>{"clean"})) << "no wait before the second hello";
    EXPECT_EQ(f.logs.matching("server closed connection").size(), c.close_frames_logged);
    const auto read_errors = f.logs.matching_lines("WS error");
    EXPECT_EQ(read_errors.size(), c.read_errors_logged);
    for (const auto& e : read_errors) EXPECT_EQ(e.level, log::Level::Warn) << e.text;
  }
}

TEST(AgentLoopAgainstDevServer, UnknownDirectiveIsReportedAndNeverReachesTheAgent) {
  LoopAgainstDevServer f;
  f.start_server({"--trust-any-agent", "--commands-from-stdin"});
  f.start_agent();
  ASSERT_TRUE(f.server->wait_for_output(session_running(1)));

  ASSERT_TRUE(f.server->write_line(":shutdown"));
  // Lines reach the agent in the order they were typed: the answer to this command comes after
  // anything the directive could have caused.
  ASSERT_TRUE(f.server->write_line(R"({"type":"remote_desktop_logs_request","request_id":"after-directive"})"));
  ASSERT_TRUE(f.server->wait_for_output([](auto& lines) { return count_printed(lines, "remote_desktop_logs_response") >= 1; }));

  EXPECT_TRUE(printed(f.server->output(), "dev-server: unknown directive \":shutdown\" ignored"));
  EXPECT_TRUE(f.logs.matching("server message handler failed").empty());
  EXPECT_EQ(count_printed(f.server->output(), "hello"), 1u);
}

// Killed mid-session, the server's connection is lost (a clean end); every connect after that
// fails and waits twice as long as the one before, up to the cap. Started again on the same port
// with the same certificate, it gets the agent's hello.
TEST(AgentLoopAgainstDevServer, KilledServerMakesTheWaitsGrowToTheCapAndARestartedOneIsGreeted) {
  LoopAgainstDevServer f;
  f.start_server({"--trust-any-agent"});
  const std::string url = f.server->url();
  const std::string port = f.server->port();
  const std::string cert_before = read_text(f.cert_file());
  f.start_agent();
  ASSERT_TRUE(f.server->wait_for_output(session_running(1)));

  f.server->kill();
  ASSERT_TRUE(f.logs.wait_for_count(kFailedPrefix, 5));
  f.start_server({"--trust-any-agent"}, port);
  EXPECT_EQ(f.server->url(), url);
  EXPECT_TRUE(f.server->wait_for_output(
      [&](auto& lines) { return printed(lines, "dev-server: reusing the certificate in " + f.cert_file()); }));
  EXPECT_EQ(read_text(f.cert_file()), cert_before);
  ASSERT_TRUE(f.server->wait_for_output(session_running(1)));

  auto ends = session_ends(f.logs);
  ASSERT_GE(ends.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(ends.begin(), ends.begin() + 6),
            (std::vector<std::string>{"clean", "50ms", "100ms", "200ms", "400ms", "400ms"}));
  for (std::size_t i = 6; i < ends.size(); ++i) EXPECT_EQ(ends[i], "400ms") << "session end " << i;
  for (const auto& line : f.logs.matching_lines(kFailedPrefix)) {
    EXPECT_EQ(line.level, log::Level::Warn);
    EXPECT_NE(line.text.find("error=\"connecting to " + url + "\""), std::string::npos) << line.text;
  }
}

// Failed, failed, clean end, failed: the clean end resets the wait. The loop is held after the
// second and third sessions while the server is started and killed, so the order is exact.
TEST(AgentLoopAgainstDevServer, CleanSessionResetsTheWaitBetweenFailures) {
  LoopAgainstDevServer f;
  f.start_server({"--trust-any-agent", "--commands-from-stdin"});
  const std::string url = f.server->url();
  const std::string port = f.server->port();
  f.server->kill();  // nothing listens on the port the agent is given

  f.start_agent({2, 3}, url);
  ASSERT_TRUE(f.wait_held(2));
  f.start_server({"--trust-any-agent", "--commands-from-stdin"}, port);
  f.release();
  ASSERT_TRUE(f.server->wait_for_output(session_running(1)));
  ASSERT_TRUE(f.server->write_line(":close"));
  ASSERT_TRUE(f.wait_held(3));
  f.server->kill();
  f.release();
  ASSERT_TRUE(f.logs.wait_for_count(kFailedPrefix, 3));

  auto ends = session_ends(f.logs);
  ASSERT_GE(ends.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(ends.begin(), ends.begin() + 4),
            (std::vector<std::string>{"50ms", "100ms", "clean", "50ms"}));
}

// A server that does not know the device rejects its hello: an ERROR line with the reason, no
// WARN line, and the loop keeps trying with the growing wait.
TEST(AgentLoopAgainstDevServer, RejectedAgentLogsTheAuthFailureAndKeepsRetrying) {
  LoopAgainstDevServer f;
  f.start_server({});
  f.start_agent();
  ASSERT_TRUE(f.logs.wait_for_count(kRejectedPrefix, 3));
  ASSERT_TRUE(f.server->wait_for_output([](auto& lines) { return count_printed(lines, "hello") >= 3; }));

  auto ends = session_ends(f.logs);
  ASSERT_GE(ends.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(ends.begin(), ends.begin() + 3),
            (std::vector<std::string>{"rejected 50ms", "rejected 100ms", "rejected 200ms"}));
  for (const auto& line : f.logs.matching_lines(kRejectedPrefix)) {
    EXPECT_EQ(line.level, log::Level::Error);
    EXPECT_NE(line.text.find("reason=\"unknown device or token\""), std::string::npos) << line.text;
  }
  EXPECT_TRUE(f.logs.matching(kFailedPrefix).empty());
  EXPECT_TRUE(f.logs.matching(kCleanEnd).empty());
}

// --key-file: a fresh pair is written with the key private from its creation; a restart with both
// files reuses them; a missing key means a fresh pair again.
TEST(DevServerKeyFile, KeepsTheIdentityAcrossRestartsAndTheKeyPrivate) {
  TempDir dir;
  const std::vector<std::string> args{"--tls", "--cert-out", dir.file("c.pem"), "--key-file", dir.file("k.pem")};
  auto mode_of = [](const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
  };

  std::string first_cert;
  {
    DevServer server(args);
    EXPECT_EQ(server.read_line(), "dev-server: made a new certificate, written to " + dir.file("c.pem") +
                                      " with its key in " + dir.file("k.pem"));
    first_cert = read_text(dir.file("c.pem"));
    EXPECT_NE(first_cert.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
    EXPECT_EQ(mode_of(dir.file("k.pem")), 0600);
  }
  const std::string first_key = read_text(dir.file("k.pem"));
  {
    DevServer server(args);
    EXPECT_EQ(server.read_line(), "dev-server: reusing the certificate in " + dir.file("c.pem") + " and its key in " +
                                      dir.file("k.pem"));
    EXPECT_EQ(read_text(dir.file("c.pem")), first_cert);
    EXPECT_EQ(read_text(dir.file("k.pem")), first_key);
  }
  std::filesystem::remove(dir.file("k.pem"));
  {
    DevServer server(args);
    EXPECT_NE(server.read_line().find("made a new certificate"), std::string::npos);
    EXPECT_NE(read_text(dir.file("c.pem")), first_cert);
    EXPECT_EQ(mode_of(dir.file("k.pem")), 0600);
  }
  // Only the two files: no temporary left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 2);
}

}  // namespace
}  // namespace jorv
