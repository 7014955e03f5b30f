// The handler's device arms in a live session against a loopback server: power actions, patch
// commands, notifications and keep-awake, with the recording fakes of a stand-in root.

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/async/blocking_pool.h"
#include "agent/connection/connection.h"
#include "agent/device/mouse_jiggler.h"
#include "tests/agent/support/quick_services.h"
#include "tests/agent/support/run_io.h"
#include "tests/agent/support/standin_root.h"
#include "tests/agent/support/ws_test_server.h"

namespace jorv {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Scans for the first `"type":"` rather than parsing, so it needs compact JSON and a type that
// comes before any nested one. The 8 is the length of that marker: in `{"type":"pong"}` it sits at
// 1, the value starts at 9, the closing quote is at 13, and 13 - 1 - 8 gives the four characters.
// Without a marker the result is "?", which matches none of the types the tests ask for.
std::string message_type(const std::string& json) {
  auto at = json.find("\"type\":\"");
  if (at == std::string::npos) return "?";
  auto end = json.find('"', at + 8);
  return json.substr(at + 8, end - at - 8);
}

bool has(const std::string& json, const std::string& part) { return json.find(part) != std::string::npos; }

// A session on a thread of its own against a TLS test server, with a small blocking pool so that
// a job holding pool threads would show.
struct DeviceSession {
  // Declared before `server`, whose initializer reads it; members are built in declaration order.
  testing::TestCert cert = testing::make_self_signed_cert({"localhost"}, {"127.0.0.1"});
  testing::WsTestServer server{{.tls = true, .cert = cert}};
  AgentServices services = testing::quick_services();
  ConnectionTimings timings;
  async::BlockingPool pool{async::BlockingPoolLimits{.max_threads = 4, .priority_reserve = 2}};
  std::thread thread;
  asio::io_context io;

  DeviceSession() {
    // The server's certificate is self-signed, so the session can verify it only with that
    // certificate as an added trust anchor.
    services.ws.extra_anchors_pem = {cert.cert_pem};
    ConnectionInputs in;
    in.config_path = "/nonexistent/agent.toml";
    in.config.server_url = "https://localhost:" + std::to_string(server.port()) + "/";
    in.config.device_id = "dev-1";
    in.config.device_token = SecretString("tok-secret");
    // The session borrows these members by pointer, so they must outlive its thread; the
    // destructor joins before any of them is destroyed.
    in.services = &services;
    in.timings = &timings;
    in.pool = &pool;
    // `mutable` lets the captured inputs be moved on into the coroutine. That inner lambda
    // captures nothing and takes them as a parameter, because a parameter lives in the coroutine
    // frame while a capture would die with the temporary lambda.
    thread = std::thread([this, in = std::move(in)]() mutable {
      (void)testing::run_io(io, [](ConnectionInputs in) -> asio::awaitable<SessionResult> {
        co_return co_await run_connection(std::move(in));
      }(std::move(in)));
    });
    server.wait_for_messages(4);  // the greeting
  }
  // The order matters: dropping the connection lets the session come to its end, without which
  // joining its thread could block. The pool is joined last, when the session can no longer hand
  // it work.
  ~DeviceSession() {
    server.drop();
    if (thread.joinable()) thread.join();
    pool.join();
  }

  // The messages of `type` received so far, waiting (`limit` at most) until there are `n`.
  Strings of_type(const std::string& type, std::size_t n, std::chrono::milliseconds limit = 20s) {
    // Each pass filters the whole list again, so the result counts from the start of the session,
    // not from the last call. On timeout it is shorter than `n`, which is why callers check the
    // size. With `n` of 0 it returns at once with what has arrived.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      Strings found;
      auto all = server.messages();
      for (auto& m : all)
        if (message_type(m) == type) found.push_back(m);
      if (found.size() >= n || std::chrono::steady_clock::now() >= deadline) return found;
      // Wakes on one more message of any type, or after 50ms, so that the deadline is checked
      // again even when the server stays quiet.
      server.wait_for_messages(all.size() + 1, 50ms);
    }
  }
  // Every frame sent before has been handled once the answer to this one is back.
  void round_trip() {
    // Counting the earlier answers first keeps an old one from passing for the new: on a second
    // call `before` is 1 and the wait is for 2.
    const std::size_t before = of_type("remote_desktop_logs_response", 0).size();
    server.send_text(R"({"type":"remote_desktop_logs_request","request_id":"sync"})");
    ASSERT_EQ(of_type("remote_desktop_logs_response", before + 1).size(), before + 1);
  }
};

TEST(DeviceArms, PowerActionsAnswerWithTheirResult) {
  // Declared before the session so that it is destroyed after it, when the session thread has
  // already been joined.
  testing::StandinRoot standin;
  DeviceSession s;
  struct Case {
    std::string action;
    std::string reply;  // a part of the power_action_result
    Strings calls;
  };
  const std::vector<Case> cases = {
      {"reboot", R"("action":"reboot","success":true,"message":"ok")", {"shutdown uid=0 [-r] [now]"}},
      {"lock", R"("action":"lock","success":true,"message":"ok")", {"CGSession uid=0 [-suspend]"}},
      {"sas", R"("action":"sas","success":false,"message":"Ctrl+Alt+Del has no macOS equivalent")", {}},
      {"restart_service",
       R"("action":"restart_service","success":false,"message":"service self-restart is not yet implemented on macOS")",
       {}},
  };
  // Results pile up over the loop, so the third case waits for three of them and reads its own
  // from the back.
  std::size_t answered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    // Clears the calls of the case before, so that the comparison below sees this case's alone.
    std::filesystem::remove(standin.log_path());
    s.server.send_text(R"({"type":"power_action","action":")" + c.action + R"("})");
    const Strings results = s.of_type("power_action_result", ++answered);
    ASSERT_EQ(results.size(), answered);
    EXPECT_TRUE(has(results.back(), c.reply)) << results.back();
    EXPECT_EQ(standin.calls(), c.calls);
  }
  // Without a stand-in root the machine's own `shutdown` is never reached.
  standin.set_env("JORV_STANDIN_ROOT", std::nullopt);
  s.server.send_text(R"({"type":"power_action","action":"shutdown"})");
  const Strings results = s.of_type("power_action_result", answered + 1);
  ASSERT_EQ(results.size(), answered + 1);
  EXPECT_TRUE(has(results.back(), R"("success":false,"message":"refusing to run shutdown: JORV_STANDIN_ROOT)"))
      << results.back();
}

TEST(DeviceArms, PatchCommandsTakeThePayloadsValuesOrItsDefaults) {
  testing::StandinRoot standin;
  standin.set_env("PATH", standin.path_of("/usr/sbin").string() + ":/usr/bin:/bin");
  DeviceSession s;
  // Without a usable patch_id nothing starts and nothing is answered.
  s.server.send_text(R"({"type":"command","id":"c0","kind":"patch.install","payload":{"patch_id":""}})");
  s.server.send_text(R"({"type":"command","id":"c0","kind":"patch.install","payload":{"patch_id":7}})");
  s.server.send_text(R"({"type":"command","id":"c0","kind":"patch.uninstall","payload":null})");
  // No answer is expected to wait for, so the round trip shows that the three bad commands have
  // been handled before the good one goes out.
  s.round_trip();
  s.server.send_text(
      R"({"type":"command","id":"c1","kind":"patch.install","payload":{"patch_id":"3pp:homebrew.jq","title":7}})");
  const Strings results = s.of_type("patch_install_result", 1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(has(results[0], R"("attempt_id":"c1","patch_id":"3pp:homebrew.jq","success":true,"outcome":"succeeded")"))
      << results[0];
  const Strings progress = s.of_type("patch_install_progress", 2);
  ASSERT_EQ(progress.size(), 2u);
  // The title was the number 7, not a string, so the patch_id stands in its place.
  EXPECT_TRUE(has(progress[0], R"("message":"Install request accepted for 3pp:homebrew.jq")")) << progress[0];
  // A single call in the log also shows that none of the `c0` commands launched anything.
  EXPECT_EQ(standin.calls(), (Strings{"brew uid=0 [upgrade] [--formula] [jq]"}));
}

TEST(DeviceArms, UnansweredDialogsHoldNoThreadAndDelayNoPowerAction) {
  if (::geteuid() != 0) GTEST_SKIP() << "dialogs run as the console user: needs root to drop to nobody";
  testing::StandinRoot standin;
  const auto answer = standin.scratch() / "answered";
  standin.set_env("JORV_STANDIN_CONSOLE_USER", "nobody");
  // The fake dialogs stay open until this file exists, which lets the test decide when they are
  // answered.
  standin.set_env("JORV_FAKE_OSASCRIPT_WAIT_FILE", answer.string());
  standin.set_env("JORV_FAKE_OSASCRIPT_OUT", "Later");
  DeviceSession s;
  // More open prompts than the pool has threads.
  for (int i = 0; i < 6; ++i) {
    s.server.send_text(R"({"type":"command","id":"p)" + std::to_string(i) +
                       R"(","kind":"user.reboot_prompt","payload":{"title":"Restart","message":"Updates are ready"}})");
  }
  // All six dialogs are open at once although the pool has four threads, so an open dialog cannot
  // be occupying one.
  EXPECT_EQ(standin.wait_for_calls(6).size(), 6u);
  s.server.send_text(R"({"type":"power_action","action":"lock"})");
  const Strings power = s.of_type("power_action_result", 1, 10s);
  ASSERT_EQ(power.size(), 1u);
  EXPECT_TRUE(has(power[0], R"("action":"lock","success":true)")) << power[0];
  // A snapshot without waiting: the lock was answered while all six prompts were still open.
  EXPECT_EQ(s.of_type("user_notification_result", 0).size(), 0u);

  // The temporary stream creates the file and closes it at the end of the statement, releasing all
  // six dialogs together.
  std::ofstream(answer).put('\n');
  const Strings answers = s.of_type("user_notification_result", 6);
  ASSERT_EQ(answers.size(), 6u);
  for (const auto& a : answers) EXPECT_TRUE(has(a, R"("success":true,"message":"User selected Later")")) << a;
  // A null payload: the default title and an empty message, refused as such.
  s.server.send_text(R"({"type":"command","id":"n1","kind":"user.notify","payload":null})");
  // Seven, because the six prompt answers are still in the list; the refusal is the last.
  const Strings refused = s.of_type("user_notification_result", 7);
  ASSERT_EQ(refused.size(), 7u);
  EXPECT_TRUE(has(refused.back(), R"("command_id":"n1","success":false,"message":"notification body is empty")"))
      << refused.back();
}

TEST(DeviceArms, MouseJigglerTakesOnlyABooleanTrue) {
  testing::StandinRoot standin;
  DeviceSession s;
  const std::string inhibit = "caffeinate uid=0 [-i] [-m] [-d] [-u]";
  const std::string pulse = "caffeinate uid=0 [-u] [-t] [1]";
  struct Case {
    std::string payload;
    Strings calls;  // since the case began
    bool running;
  };
  // The order of the rows matters, as the jiggler's state carries over: the string leaves it off,
  // `true` starts it, and the number 1 then counts as not true and stops it.
  const std::vector<Case> cases = {
      {R"({"enabled":"yes"})", {}, false},
      {R"({"enabled":true})", {inhibit, pulse}, true},
      {R"({"enabled":1})", {}, false},
      {R"(null)", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    std::filesystem::remove(standin.log_path());
    s.server.send_text(R"({"type":"command","id":"j","kind":"mouse_jiggler","payload":)" + c.payload + "}");
    // For rows that expect no calls the wait below asks for zero, so it is this round trip that
    // shows the command was handled.
    s.round_trip();
    // The long-lived child records itself while the pulse runs: compare without order.
    Strings calls = standin.wait_for_calls(c.calls.size());
    std::sort(calls.begin(), calls.end());
    Strings expected = c.calls;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(calls, expected);
    // The session runs inside the test process, so the test can ask the jiggler directly whether
    // it holds a child.
    EXPECT_EQ(jiggler::keep_awake_child_pid().has_value(), c.running);
  }
}

}  // namespace
}  // namespace jorv
