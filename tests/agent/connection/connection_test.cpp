#include "agent/connection/connection.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stop_token>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "agent/async/blocking_pool.h"
#include "agent/async/bounded_queue.h"
#include "agent/async/spawn.h"
#include "agent/connection/ad_hoc.h"
#include "agent/connection/run.h"
#include "agent/logging/log.h"
#include "agent/logging/logging.h"
#include "shared/wire/base64.h"
#include "tests/agent/support/dev_server.h"
#include "tests/agent/support/fake_tools.h"
#include "tests/agent/support/http_test_server.h"
#include "tests/agent/support/log_capture.h"
#include "tests/agent/support/quick_services.h"
#include "tests/agent/support/run_io.h"
#include "tests/agent/support/temp_dir.h"
#include "tests/agent/support/ws_test_server.h"

namespace jorv {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using jorv::testing::make_self_signed_cert;
using jorv::testing::run_io;
using jorv::testing::WsTestServer;
using jorv::testing::LogCapture;
using jorv::testing::quick_services;

// Lowers the filter so the session's DEBUG lines reach the capture; set before the session starts
// and restored after it ended, while no other thread logs.
struct DebugLogs {
  DebugLogs() { log::set_filter_for_tests(*log::Filter::parse("info,jorv_agent=debug")); }
  ~DebugLogs() { log::set_filter_for_tests(*log::Filter::parse(log::kDefaultFilter)); }
};

std::string type_of(const std::string& json) {
  auto at = json.find("\"type\":\"");
  if (at == std::string::npos) return "?";
  auto end = json.find('"', at + 8);
  return json.substr(at + 8, end - at - 8);
}

std::vector<std::string> types_of(const std::vector<std::string>& messages) {
  std::vector<std::string> out;
  for (auto& m : messages) out.push_back(type_of(m));
  return out;
}

std::size_t count_type(const std::vector<std::string>& messages, std::string_view type) {
  std::size_t n = 0;
  for (auto& m : messages) n += type_of(m) == type;
  return n;
}

// A TLS server with a certificate the agent trusts through its extra anchor, and a session
// against it on a thread of its own.
struct SessionFixture {
  testing::TestCert cert = make_self_signed_cert({"localhost"}, {"127.0.0.1"});
  WsTestServer server;
  AgentServices services = quick_services();
  ConnectionTimings timings;
  async::BlockingPool pool;
  SupportMode support_mode = SupportMode::Persistent;
  std::function<void()> on_upgraded_to_persistent;
  std::optional<SessionResult> result;
  std::thread thread;
  asio::io_context io;
  std::chrono::steady_clock::duration session_limit = testing::kTestLimit;  // past it the session thread throws

  // With a rate, the server reads at most that many bytes a second.
  explicit SessionFixture(std::size_t server_read_rate = 0)
      : server({.tls = true, .cert = cert, .read_bytes_per_second = server_read_rate}) {
    services.ws.extra_anchors_pem = {cert.cert_pem};
    timings.second = 5ms;
  }
  void start(std::string device_id = "dev-1") {
    ConnectionInputs in;
    in.config_path = "/nonexistent/agent.toml";
    in.config.server_url = "https://localhost:" + std::to_string(server.port()) + "/";
    in.config.device_id = std::move(device_id);
    in.config.device_token = SecretString("tok-secret");
    in.config.support_mode = support_mode;
    in.on_upgraded_to_persistent = on_upgraded_to_persistent;
    in.services = &services;
    in.timings = &timings;
    in.pool = &pool;
    thread = std::thread([this, in = std::move(in)]() mutable {
      result.emplace(run_io(io, [](ConnectionInputs in) -> asio::awaitable<SessionResult> {
        co_return co_await run_connection(std::move(in));
      }(std::move(in)), session_limit));
    });
  }
  void join() {
    if (thread.joinable()) thread.join();
  }
  // Waits (30 s at most) until the messages received so far satisfy `done`; returns them.
  std::vector<std::string> messages_until(const std::function<bool(const std::vector<std::string>&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    auto all = server.messages();
    while (!done(all) && std::chrono::steady_clock::now() < deadline) all = server.wait_for_messages(all.size() + 1, 100ms);
    return all;
  }
  // Sends a logs request and waits for its answer: the handler takes frames one at a time, so
  // every frame sent before has been handled once the answer is back.
  std::vector<std::string> round_trip() {
    const std::size_t before = count_type(server.messages(), "remote_desktop_logs_response");
    server.send_text(R"({"type":"remote_desktop_logs_request","request_id":"sync"})");
    return messages_until([&](const auto& all) { return count_type(all, "remote_desktop_logs_response") > before; });
  }
  ~SessionFixture() {
    server.drop();
    join();
    pool.join();
  }
};

TEST(Connection, GreetsInOrderThenHeartbeatsAtThePeriodWelcomeAndConfigSet) {
  SessionFixture f;
  f.start();
  auto greeting = f.server.wait_for_messages(4);
  ASSERT_GE(greeting.size(), 4u);
  EXPECT_EQ(types_of({greeting.begin(), greeting.begin() + 4}),
            (std::vector<std::string>{"hello", "inventory", "os_users", "patch_scan"}));
  EXPECT_NE(greeting[0].find("\"device_token\":\"tok-secret\""), std::string::npos);
  EXPECT_NE(greeting[0].find("\"agent_version\":\"0.1.0\""), std::string::npos);
  EXPECT_NE(greeting[0].find("\"build_id\":\"0.600\""), std::string::npos);

  // welcome: a heartbeat every 2 timer seconds (10 ms here).
  f.server.send_text(R"({"type":"welcome","device_id":"dev-1","server_version":"1","server_time":"2026-01-01T00:00:00Z","heartbeat_interval_secs":2})");
  // Telemetry may come in between: count the heartbeats, not the messages.
  auto beating = f.messages_until([](const auto& m) { return count_type(m, "heartbeat") >= 5; });
  EXPECT_GE(count_type(beating, "heartbeat"), 5u);

  // config: a period far beyond the test; a later command's answer shows the config was applied.
  f.server.send_text(R"({"type":"config","heartbeat_interval_secs":100000})");
  f.server.send_text(R"({"type":"remote_desktop_logs_request","request_id":"r1"})");
  std::vector<std::string> all;
  for (int i = 0; i < 200 && count_type(all, "remote_desktop_logs_response") == 0; ++i) {
    all = f.server.wait_for_messages(all.size() + 1, 100ms);
  }
  ASSERT_EQ(count_type(all, "remote_desktop_logs_response"), 1u);
  const auto beats_then = count_type(all, "heartbeat");
  std::this_thread::sleep_for(300ms);  // thirty old periods
  EXPECT_EQ(count_type(f.server.messages(), "heartbeat"), beats_then);
}

TEST(Connection, RejectedEndsTheSessionWithServerRejected) {
  SessionFixture f;
  f.start();
  f.server.wait_for_messages(4);
  f.server.send_text(R"({"type":"rejected","reason":"token revoked"})");
  f.join();
  ASSERT_TRUE(f.result.has_value());
  ASSERT_FALSE(f.result->has_value());
  ASSERT_NE(f.result->error().rejected(), nullptr);
  EXPECT_EQ(f.result->error().rejected()->reason, "token revoked");
  EXPECT_EQ(f.result->error().message(), "server rejected agent credentials: token revoked");
}

// The token travels in hello: a server address without a scheme, with a scheme that is not
// https or wss, or plain to a host that is not loopback fails the session before any connection,
// and the error the reconnect loop logs (the outermost message) names the address.
TEST(Connection, UnprotectedServerAddressFailsTheSessionBeforeConnectingAndNamesIt) {
  WsTestServer server({});
  const std::string port = std::to_string(server.port());
  AgentServices services = quick_services();
  ConnectionTimings timings;
  async::BlockingPool pool;
  struct Case {
    std::string address, named;
  } cases[] = {
      {"127.0.0.1:" + port, "refusing server address 127.0.0.1:" + port + ": it names no scheme"},
      {"localhost:" + port + "/", "refusing server address localhost:" + port + "/: it names no scheme"},
      {"ftp://127.0.0.1:" + port, "refusing server address ftp://127.0.0.1:" + port + ": unsupported scheme ftp"},
      {"http://192.0.2.10:" + port, "refusing plain http to 192.0.2.10: "},
      {"ws://192.0.2.10:" + port, "refusing plain ws to 192.0.2.10: "},
  };
  for (const auto& [address, named] : cases) {
    SCOPED_TRACE(address);
    ConnectionInputs in;
    in.config_path = "/nonexistent/agent.toml";
    in.config.server_url = address;
    in.config.device_id = "dev-1";
    in.config.device_token = SecretString("tok-secret");
    in.services = &services;
    in.timings = &timings;
    in.pool = &pool;
    asio::io_context io;
    auto result = run_io(io, run_connection(std::move(in)));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message().rfind(named, 0), 0u) << result.error().message();
  }
  EXPECT_EQ(server.handshakes(), 0);
  pool.join();
}

TEST(Connection, ServerCloseAndDroppedConnectionBothEndTheSessionCleanly) {
  for (bool close_frame : {true, false}) {
    SCOPED_TRACE(close_frame ? "close frame" : "dropped");
    LogCapture logs;
    SessionFixture f;
    f.start();
    f.server.wait_for_messages(4);
    if (close_frame) {
      f.server.send_close("going away");
    } else {
      f.server.drop();
    }
    f.join();
    ASSERT_TRUE(f.result.has_value());
    EXPECT_TRUE(f.result->has_value());
    EXPECT_EQ(logs.matching("server closed connection").size(), close_frame ? 1u : 0u);
    EXPECT_EQ(logs.matching("WS error").size(), close_frame ? 0u : 1u);
  }
}

TEST(Connection, UndecodableFrameIsLoggedByTypeAndSizeAndTheSessionGoesOn) {
  LogCapture logs;
  SessionFixture f;
  f.start();
  f.server.wait_for_messages(4);
  f.server.send_text(R"({"type":"terminal_input","session_id":"s","data_base64":"c2VjcmV0IGtleXN0cm9rZXM=","extra":[}")");
  f.server.send_text(R"({"type":"remote_desktop_logs_request","request_id":"r2"})");
  std::vector<std::string> all;
  for (int i = 0; i < 100 && count_type(all, "remote_desktop_logs_response") == 0; ++i)
    all = f.server.wait_for_messages(all.size() + 1, 100ms);
  EXPECT_EQ(count_type(all, "remote_desktop_logs_response"), 1u);
  auto failed = logs.matching("server message handler failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("type \\\"terminal_input\\\""), std::string::npos) << failed[0];
  EXPECT_EQ(failed[0].find("c2VjcmV0"), std::string::npos) << "frame content must not be logged: " << failed[0];
}

TEST(Connection, WakeOnLanSendsTheMagicPacketAndReports) {
  asio::io_context udp_io;
  asio::ip::udp::socket listener(udp_io, {asio::ip::address_v4::loopback(), 0});
  SessionFixture f;
  f.services.wake_on_lan_target = {"127.0.0.1", listener.local_endpoint().port()};
  f.start();
  f.server.wait_for_messages(4);
  f.server.send_text(R"({"type":"wake_on_lan","target_device_id":"pc-7","mac":"00:11:22:AA:bb:cc"})");
  std::array<uint8_t, 200> buf{};
  asio::ip::udp::endpoint from;
  auto n = listener.receive_from(asio::buffer(buf), from);
  ASSERT_EQ(n, 102u);
  EXPECT_EQ(buf[0], 0xFF);
  EXPECT_EQ(buf[6], 0x00);
  EXPECT_EQ(buf[9], 0xAA);
  EXPECT_EQ(buf[101], 0xCC);
  // Heartbeats may come first: wait for the result itself, not for a count of messages.
  auto all = f.messages_until([](const auto& m) { return count_type(m, "wake_on_lan_result") > 0; });
  std::string report;
  for (auto& m : all)
    if (type_of(m) == "wake_on_lan_result") report = m;
  EXPECT_NE(report.find("\"success\":true"), std::string::npos) << report;
  EXPECT_NE(report.find("Magic packet sent to pc-7 (MAC 00:11:22:AA:bb:cc)"), std::string::npos) << report;
}

// The index of the first message of `type` that holds `text`; the size when there is none.
std::size_t index_of(const std::vector<std::string>& messages, std::string_view type, std::string_view text = {}) {
  for (std::size_t i = 0; i < messages.size(); ++i)
    if (type_of(messages[i]) == type && messages[i].find(text) != std::string::npos) return i;
  return messages.size();
}

// An update whose server answers its headers and then nothing: the download runs beside the
// session, so heartbeats keep coming and a command is answered while it waits, the server's pongs
// are read (its idle limit is shorter than the download's), and the failure reaches the server on
// the same connection.
TEST(Connection, StalledUpdateDownloadHoldsUpNoHeartbeatOrReplyAndItsFailureIsReported) {
  testing::HttpTestServer stalled({.handler = [](const std::string&) {
    return testing::HttpTestServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 67108864\r\n\r\nstarted", true};
  }});
  testing::TempDir dir;
  // The agent replaces only a program under the stand-in root.
  testing::ScopedEnv root("JORV_STANDIN_ROOT", dir.path());
  SessionFixture f;
  f.timings.second = 50ms;  // a heartbeat every 500 ms
  f.timings.idle_timeout = 2s;
  f.timings.download_timeout = 6s;
  f.services.executable_path = [&dir]() -> Result<std::string> { return dir.file("jorv-agent"); };
  f.start();
  f.server.wait_for_messages(4);
  f.server.send_text(R"({"type":"update","attempt_id":"att-1","url":")" + stalled.base_url() +
                     R"(/agent","build_id":"b-9","sha256":")" + std::string(64, 'a') + R"("})");
  f.messages_until([](const auto& m) { return index_of(m, "update_progress", "\"step\":\"downloading\"") < m.size(); });
  f.server.send_text(R"({"type":"remote_desktop_logs_request","request_id":"during"})");
  const auto all = f.messages_until([](const auto& m) { return index_of(m, "update_result") < m.size(); });

  const std::size_t downloading = index_of(all, "update_progress", "\"step\":\"downloading\"");
  const std::size_t result = index_of(all, "update_result");
  ASSERT_LT(result, all.size()) << "the failure report was lost";
  EXPECT_NE(all[result].find("\"success\":false"), std::string::npos) << all[result];
  EXPECT_NE(all[result].find("longer than its limit of 6000 ms"), std::string::npos) << "it did not stall: " << all[result];
  EXPECT_LT(index_of(all, "update_progress", "\"step\":\"recovery\""), result);
  EXPECT_LT(index_of(all, "remote_desktop_logs_response"), result) << "the command waited for the download";
  const std::vector<std::string> meanwhile(all.begin() + static_cast<std::ptrdiff_t>(downloading), all.begin() + static_cast<std::ptrdiff_t>(result));
  EXPECT_GE(count_type(meanwhile, "heartbeat"), 4u) << "six seconds of download at one heartbeat each 500 ms";
  EXPECT_EQ(f.server.handshakes(), 1) << "the connection was lost meanwhile";
}

// What the server received, message by message, without the test holding the bulk data: each
// message's type and size. Reads only what is new, so a test that waits through megabytes of
// output does not copy them again and again.
struct Traffic {
  const WsTestServer& server;
  std::vector<std::string> types;
  std::vector<std::size_t> sizes;

  // Takes what arrived since the last call, waiting up to `limit` for something new.
  void take_new(std::chrono::milliseconds limit = 0ms) {
    for (auto& m : server.wait_for_new_messages(types.size(), limit)) {
      types.push_back(type_of(m));
      sizes.push_back(m.size());
    }
  }
  // Waits (60 s at most) until `done` holds for what arrived.
  bool wait_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    take_new();
    while (!done() && std::chrono::steady_clock::now() < deadline) take_new(100ms);
    return done();
  }
  std::size_t count(std::string_view type, std::size_t from = 0) const {
    return static_cast<std::size_t>(std::count(types.begin() + static_cast<std::ptrdiff_t>(from), types.end(), type));
  }
  // The index of the first message of `type` from `from` on; the size when there is none.
  std::size_t find(std::string_view type, std::size_t from) const {
    return static_cast<std::size_t>(std::find(types.begin() + static_cast<std::ptrdiff_t>(from), types.end(), type) -
                                    types.begin());
  }
  // Bytes of terminal output and relay frames among the messages [from, to).
  std::size_t bulk_bytes(std::size_t from, std::size_t to) const {
    std::size_t n = 0;
    for (std::size_t i = from; i < to; ++i)
      if (types[i] == "terminal_output" || types[i] == "remote_desktop_frame") n += sizes[i];
    return n;
  }
};

// Terminals printing, relay sessions whose helpers send frames as fast as their sockets
// take them, and an update of 256 MiB downloading, all at once, to a server that reads 1 MiB a
// second, so the agent's queue stays full of bulk data. What is measured is the bulk data that
// reached the server while a reply was on its way, and between two heartbeats: when control
// messages waited behind the queue (8 MiB), so did every reply, and heartbeats were that far
// apart; now they pass it, and only the frame being written and what the sockets hold come between.
TEST(Connection, BulkDataOfEveryKindHoldsUpNeitherHeartbeatsNorReplies) {
  constexpr int kTerminals = 4, kRelays = 2, kCommands = 5;
  constexpr std::size_t kServerReadRate = 1 << 20;
  // What the sockets hold (Linux grows a send buffer up to 4 MiB) and the frame being written; the
  // queue's 8 MiB of bulk data came on top of that when control messages waited behind it.
  constexpr std::size_t kMostBulkBetween = 6 << 20;
  testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  // The agent replaces only a program under the stand-in root.
  testing::ScopedEnv root("JORV_STANDIN_ROOT", dir.path());
  // A relay helper as the agent starts one: it connects back, gives its token, reads its request
  // and then sends frames of 100 kB of its own session for ever.
  const std::string helper = dir.file("helper.sh");
  std::ofstream(helper) << "#!/bin/bash\nD='" << dir.path() << "'\nport=${3##*:}\n"
                        << "exec 3<>/dev/tcp/127.0.0.1/$port || exit 1\n"
                        << "printf '%s\\n' \"$JORV_HELPER_TOKEN\" >&3\n"
                        << "read -r req <&3\n"
                        << "[[ $req =~ \\\"session_id\\\":\\\"([^\\\"]*) ]] && s=${BASH_REMATCH[1]}\n"
                        << "data=$(head -c 100000 /dev/zero | tr '\\0' A)\n"
                        << "printf '{\"type\":\"remote_desktop_frame\",\"device_id\":\"dev-1\",\"session_id\":\"%s\","
                           "\"width\":640,\"height\":360,\"format\":\"jpeg\",\"data_base64\":\"%s\"}\\n' \"$s\" \"$data\" "
                           "> \"$D/frame-$s\"\n"
                        << "while cat \"$D/frame-$s\" >&3; do :; done\n";
  ::chmod(helper.c_str(), 0755);
  std::filesystem::create_directories(dir.file("files"));
  std::ofstream(dir.file("files/agent")).close();
  std::filesystem::resize_file(dir.file("files/agent"), 256u << 20);
  testing::DevServer files({"--plain", "--files", dir.file("files")});
  testing::ScopedEnv console("JORV_STANDIN_CONSOLE_USER", "nobody");
  // The terminals' shell: without SHELL the agent starts a Mac's default, which Debian lacks.
  testing::ScopedEnv shell("SHELL", "/bin/bash");

  SessionFixture f(kServerReadRate);
  f.session_limit = 120s;    // the programs start, fill the queue and are measured, at a second a reply
  f.timings.second = 100ms;  // a heartbeat every second
  f.services.remote_helper.executable = helper;
  f.services.remote_helper.log_path = dir.file("no-helper-log");
  f.services.executable_path = [&dir]() -> Result<std::string> { return dir.file("jorv-agent"); };
  f.start();
  Traffic traffic{f.server};
  ASSERT_TRUE(traffic.wait_until([&] { return traffic.types.size() >= 4; }));
  for (int i = 0; i < kRelays; ++i)
    f.server.send_text(R"({"type":"remote_desktop_relay_request","session_id":"rd-)" + std::to_string(i) +
                       R"(","target_width":640,"target_height":360,"target_fps":15})");
  const std::string printing = wire::base64_encode("while :; do cat /etc/services; done\n");
  for (int i = 0; i < kTerminals; ++i) {
    const std::string id = "t-" + std::to_string(i);
    f.server.send_text(R"({"type":"terminal_request","session_id":")" + id + R"("})");
    f.server.send_text(R"({"type":"terminal_input","session_id":")" + id + R"(","data_base64":")" + printing + R"("})");
  }
  f.server.send_text(R"({"type":"update","url":")" + files.url() + R"(/files/agent","build_id":"b-9","sha256":")" +
                     std::string(64, 'a') + R"("})");
  // By then the producers have long filled the queue.
  const bool loaded = traffic.wait_until([&] {
    return traffic.count("remote_desktop_frame") >= 3 && traffic.count("terminal_output") >= kTerminals &&
           traffic.count("update_progress") >= 2;
  });
  ASSERT_TRUE(loaded) << traffic.count("remote_desktop_frame") << " frames, " << traffic.count("terminal_output")
      << " terminal outputs, " << traffic.count("terminal_closed") << " terminals closed, "
      << traffic.count("update_progress") << " update reports";

  // Commands one after another, each sent once the one before was answered.
  const std::size_t measured_from = traffic.types.size();
  std::vector<std::size_t> bulk_before_reply;
  for (int i = 0; i < kCommands; ++i) {
    traffic.take_new();
    const std::size_t sent = traffic.types.size();
    f.server.send_text(R"({"type":"remote_desktop_logs_request","request_id":"r)" + std::to_string(i) + R"("})");
    ASSERT_TRUE(traffic.wait_until([&] { return traffic.count("remote_desktop_logs_response", sent) > 0; }));
    bulk_before_reply.push_back(traffic.bulk_bytes(sent, traffic.find("remote_desktop_logs_response", sent)));
  }
  std::vector<std::size_t> bulk_between_beats;
  for (std::size_t beat = traffic.find("heartbeat", measured_from), next; beat < traffic.types.size(); beat = next) {
    next = traffic.find("heartbeat", beat + 1);
    if (next < traffic.types.size()) bulk_between_beats.push_back(traffic.bulk_bytes(beat, next));
  }
  const std::size_t bulk_meanwhile = traffic.bulk_bytes(measured_from, traffic.types.size());
  ASSERT_GE(bulk_meanwhile, kMostBulkBetween) << "the bulk data did not keep the server busy";
  ASSERT_GE(bulk_between_beats.size(), 2u) << "no heartbeats while " << bulk_meanwhile << " bytes of bulk data came";
  EXPECT_GE(traffic.count("remote_desktop_frame", measured_from), 1u);
  EXPECT_LE(*std::max_element(bulk_before_reply.begin(), bulk_before_reply.end()), kMostBulkBetween)
      << "a reply waited behind the bulk data: " << ::testing::PrintToString(bulk_before_reply);
  EXPECT_LE(*std::max_element(bulk_between_beats.begin(), bulk_between_beats.end()), kMostBulkBetween)
      << "heartbeats waited behind the bulk data: " << ::testing::PrintToString(bulk_between_beats);
}

// Timer seconds of 100 µs bring the six-hourly inventory and patch-scan ticks (20700 to 22500 timer
// seconds) down to about two seconds; telemetry then comes every 12 ms.
TEST(Connection, TimerTicksSendTelemetryInventoryWithOsUsersAndPatchScanCollectedOffTheIoThread) {
  struct Calls {
    std::mutex m;
    std::vector<std::thread::id> threads;
    int telemetry = 0;
    void note(int* counter = nullptr) {
      std::lock_guard l(m);
      threads.push_back(std::this_thread::get_id());
      if (counter) ++*counter;
    }
  };
  auto calls = std::make_shared<Calls>();
  SessionFixture f;
  f.timings.second = 100us;
  f.services.collect_telemetry = [calls] {
    calls->note(&calls->telemetry);
    Telemetry t;
    t.hostname = "tick-host";
    return t;
  };
  auto inventory = f.services.collect_inventory;
  f.services.collect_inventory = [calls, inventory](const std::string& id) {
    calls->note();
    return inventory(id);
  };
  f.services.list_os_users = [calls] {
    calls->note();
    return std::vector<OsUser>{OsUser{"ada", true}};
  };
  f.services.collect_patch_scan = [calls] {
    calls->note();
    return PatchScanSnapshot{};
  };
  f.start();
  f.server.wait_for_messages(4);
  // Heartbeats every millisecond would only crowd the test.
  f.server.send_text(R"({"type":"config","heartbeat_interval_secs":1000000})");

  auto all = f.messages_until([](const auto& m) {
    return count_type(m, "telemetry") >= 2 && count_type(m, "inventory") >= 2 && count_type(m, "os_users") >= 2 &&
           count_type(m, "patch_scan") >= 2;
  });
  ASSERT_GE(count_type(all, "telemetry"), 2u);
  ASSERT_GE(count_type(all, "inventory"), 2u);
  ASSERT_GE(count_type(all, "patch_scan"), 2u);

  // The timer's inventory (the second one) is followed by its OS users, before any later
  // inventory; another timer's report may come between them.
  std::size_t inventories = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (type_of(all[i]) != "inventory" || ++inventories != 2) continue;
    std::size_t next = i + 1;
    while (next < all.size() && type_of(all[next]) != "os_users" && type_of(all[next]) != "inventory") ++next;
    ASSERT_LT(next, all.size());
    EXPECT_EQ(type_of(all[next]), "os_users");
    EXPECT_NE(all[next].find("ada"), std::string::npos) << all[next];
  }
  for (const auto& m : all) {
    const auto type = type_of(m);
    if (type == "telemetry" || type == "inventory" || type == "patch_scan" || type == "os_users") {
      EXPECT_NE(m.find("\"device_id\":\"dev-1\""), std::string::npos) << m;
    }
    if (type == "telemetry") {
      EXPECT_NE(m.find("tick-host"), std::string::npos) << m;
    }
  }

  const auto io_thread = f.thread.get_id();
  f.server.drop();
  f.join();
  std::lock_guard l(calls->m);
  EXPECT_GE(calls->telemetry, 2);
  for (auto id : calls->threads) EXPECT_NE(id, io_thread) << "a collector ran on the session's I/O thread";
}

// The watcher leaves a DEBUG line when it starts and when it ends, with the reason.
TEST(Connection, OnlyAnAdHocSessionRunsTheSupportWatcherAndItsEndingStopsIt) {
  for (SupportMode mode : {SupportMode::Persistent, SupportMode::AdHoc}) {
    const bool ad_hoc = mode == SupportMode::AdHoc;
    SCOPED_TRACE(ad_hoc ? "ad-hoc" : "persistent");
    LogCapture logs;
    DebugLogs debug;
    SessionFixture f;
    f.support_mode = mode;
    f.timings.support_watch_interval = 20ms;
    f.start();
    f.server.wait_for_messages(4);
    f.round_trip();
    EXPECT_EQ(logs.matching("support watcher started").size(), ad_hoc ? 1u : 0u);
    f.server.send_close("done");
    f.join();
    ASSERT_TRUE(f.result.has_value());
    EXPECT_TRUE(f.result->has_value());
    auto ended = logs.matching("support watcher ended");
    ASSERT_EQ(ended.size(), ad_hoc ? 1u : 0u);
    if (ad_hoc) {
      EXPECT_NE(ended[0].find("reason=\"session ended\""), std::string::npos) << ended[0];
    }
    EXPECT_EQ(logs.matching("ad-hoc support session ended").size(), 0u);
  }
}

TEST(SupportEndWatcher, RunsWhileTheFlagIsSetEndsSoonAfterItClearsAndStopsOnCancellation) {
  asio::io_context io;
  auto flag = make_ad_hoc_flag(true);
  bool ended_on_its_own = false;
  asio::co_spawn(io, support_end_watcher(flag, 10ms), [&](std::exception_ptr e) { ended_on_its_own = !e; });
  // Fifty intervals with the flag set: still running.
  auto until = std::chrono::steady_clock::now() + 500ms;
  while (std::chrono::steady_clock::now() < until) io.run_one_until(until);
  EXPECT_FALSE(ended_on_its_own);
  flag->store(false);
  io.restart();
  io.run_for(30s);  // returns once the watcher has ended and nothing is left to run
  EXPECT_TRUE(ended_on_its_own);

  // A set flag and a cancelled task: the watcher ends through the cancellation.
  asio::io_context io2;
  auto still_set = make_ad_hoc_flag(true);
  auto handle = async::spawn_abortable(io2.get_executor(), "support watcher",
                                       [still_set](async::TaskHandle) { return support_end_watcher(still_set, 10ms); });
  std::optional<bool> joined;
  asio::co_spawn(io2, [&]() -> asio::awaitable<void> {
    asio::steady_timer pause(io2, 100ms);
    co_await pause.async_wait(asio::use_awaitable);
    EXPECT_FALSE(handle.finished());
    handle.abort();
    joined = co_await handle.join_for(30s);
  }, asio::detached);
  io2.run_for(60s);
  EXPECT_EQ(joined, std::optional<bool>(true));
  EXPECT_TRUE(still_set->load());
}

TEST(Connection, UpgradeToPersistentClearsTheFlagSavesPersistentModeAndSendsNothing) {
  struct Case {
    const char* name;
    bool loadable;
    bool saves;
    const char* expected_line;
  };
  const Case cases[] = {
      {"config cannot be loaded", false, true, "WARN jorv_agent::run: failed to load config for upgrade to persistent"},
      {"saved", true, true, "INFO jorv_agent::run: agent config updated to persistent mode"},
      {"save fails", true, false, "WARN jorv_agent::run: failed to save upgraded persistent config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    DebugLogs debug;
    SessionFixture f;
    f.support_mode = SupportMode::AdHoc;
    f.timings.support_watch_interval = 20ms;
    std::atomic<int> upgraded_calls{0};
    f.on_upgraded_to_persistent = [&] { ++upgraded_calls; };
    std::mutex m;
    std::vector<std::pair<SupportMode, std::string>> saved;
    f.services.load_config = [&](std::string_view path) -> Result<AgentConfig> {
      if (!c.loadable) return fail("reading {}: no such file", path);
      AgentConfig on_disk;
      on_disk.server_url = "https://example.test";
      on_disk.support_mode = SupportMode::AdHoc;
      return on_disk;
    };
    f.services.save_config = [&](const AgentConfig& config, std::string_view path) -> Result<Unit> {
      std::lock_guard l(m);
      saved.emplace_back(config.support_mode, std::string(path));
      if (!c.saves) return fail("disk full");
      return Unit{};
    };
    f.start();
    f.server.wait_for_messages(4);
    f.round_trip();  // the watcher is running
    ASSERT_EQ(logs.matching("support watcher started").size(), 1u);
    f.server.send_text(R"({"type":"upgrade_to_persistent"})");
    auto all = f.round_trip();

    EXPECT_EQ(upgraded_calls.load(), 1);
    EXPECT_EQ(logs.matching("server upgraded this agent from ad-hoc to persistent").size(), 1u);
    EXPECT_EQ(logs.matching(c.expected_line).size(), 1u);
    {
      std::lock_guard l(m);
      if (c.loadable) {
        ASSERT_EQ(saved.size(), 1u);
        EXPECT_EQ(saved[0].first, SupportMode::Persistent);
        EXPECT_EQ(saved[0].second, "/nonexistent/agent.toml");
      } else {
        EXPECT_TRUE(saved.empty());
      }
    }
    // The cleared flag ends the watcher on its own, well before the session ends (the limit stays
    // under the session's own, so a watcher that never ends fails here).
    std::vector<std::string> ended;
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         ended.empty() && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(10ms);
      ended = logs.matching("support watcher ended");
    }
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_NE(ended[0].find("reason=\"ad-hoc mode ended\""), std::string::npos) << ended[0];
    for (const auto& message : all) {
      const auto type = type_of(message);
      EXPECT_TRUE(type == "hello" || type == "inventory" || type == "os_users" || type == "patch_scan" ||
                  type == "heartbeat" || type == "telemetry" || type == "remote_desktop_logs_response")
          << "sent for the upgrade: " << message;
    }
    f.server.drop();
    f.join();
  }
}

// The last sender of the queue stays with a command's task that is still running, so the writer
// never sees the queue close; the session gives it its grace, aborts it and still ends.
TEST(Connection, WriterHeldOpenByARunningTaskIsAbortedAfterItsGraceAndTheSessionEnds) {
  LogCapture logs;
  std::mutex m;
  std::condition_variable cv;
  bool scan_started = false, release_scan = false;
  auto release = [&] {
    {
      std::lock_guard l(m);
      release_scan = true;
    }
    cv.notify_all();
  };
  SessionFixture f;
  // No timer report is queued during the test: one written after the server's close would fail and
  // end the writer on its own, before its grace.
  f.timings.second = 1h;
  // The blocked scan holds a pool thread: open it before the fixture joins the pool, also when an
  // assertion ends the test early.
  struct ReleaseOnExit {
    std::function<void()> release;
    ~ReleaseOnExit() { release(); }
  } release_on_exit{release};
  std::atomic<int> scans{0};
  f.services.collect_patch_scan = [&] {
    if (++scans == 1) return PatchScanSnapshot{};  // the greeting's scan
    std::unique_lock l(m);
    scan_started = true;
    cv.notify_all();
    cv.wait(l, [&] { return release_scan; });
    return PatchScanSnapshot{};
  };
  f.start();
  f.server.wait_for_messages(4);
  f.server.send_text(R"({"type":"command","id":"c1","kind":"patch.scan","payload":null})");
  {
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return scan_started; }));
  }
  f.server.send_close("going away");
  f.join();
  release();
  ASSERT_TRUE(f.result.has_value());
  EXPECT_TRUE(f.result->has_value());
  auto warned = logs.matching("WebSocket forwarder did not stop after connection loss; aborting it so reconnect can proceed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("grace=250ms"), std::string::npos) << warned[0];
}

// A gate that holds whoever enters until it is opened; opened at the latest when it goes, so a
// failed test never leaves pool threads the fixture would wait for.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  int entered = 0;
  bool open = false;
  void enter() {
    std::unique_lock l(m);
    ++entered;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
  }
  bool wait_entered(int n) {
    std::unique_lock l(m);
    return cv.wait_for(l, 30s, [&] { return entered >= n; });
  }
  void release() {
    std::lock_guard l(m);
    open = true;
    cv.notify_all();
  }
};

// Each detached scan whose tool hangs holds a pool thread for as long as it runs. Eight of them,
// twice as many as the pool once had threads, hold up nothing of the session: the handler's
// configuration load, Wake-on-LAN and log replies, the heartbeat, and after a reconnect the next
// session's probe, collectors and greeting.
TEST(Connection, HungPatchScansHoldUpNothingOfTheSessionOrTheNext) {
  constexpr int kHungScans = 8;
  LogCapture logs;
  asio::io_context udp_io;
  asio::ip::udp::socket wol_listener(udp_io, {asio::ip::address_v4::loopback(), 0});
  SessionFixture f;
  Gate gate;
  struct ReleaseOnExit {
    Gate& gate;
    ~ReleaseOnExit() { gate.release(); }
  } release_on_exit{gate};
  std::atomic<int> scans{0};
  f.services.wake_on_lan_target = {"127.0.0.1", wol_listener.local_endpoint().port()};
  // The greetings' scans (the first and the last) answer; the commands' scans hang.
  f.services.collect_patch_scan = [&] {
    const int n = ++scans;
    if (n > 1 && n <= 1 + kHungScans) gate.enter();
    return PatchScanSnapshot{};
  };
  f.start();
  f.server.wait_for_messages(4);
  f.server.send_text(R"({"type":"config","heartbeat_interval_secs":1})");
  for (int i = 0; i < kHungScans; ++i) {
    f.server.send_text(R"({"type":"command","id":"scan-)" + std::to_string(i) +
                       R"(","kind":"patch.scan","payload":null})");
  }
  ASSERT_TRUE(gate.wait_entered(kHungScans)) << "the scans waited for each other's pool threads";

  f.server.send_text(R"({"type":"upgrade_to_persistent"})");
  f.server.send_text(R"({"type":"wake_on_lan","target_device_id":"pc-7","mac":"00:11:22:AA:bb:cc"})");
  auto all = f.round_trip();
  EXPECT_EQ(count_type(all, "wake_on_lan_result"), 1u);
  EXPECT_EQ(logs.matching("failed to load config for upgrade to persistent").size(), 1u)
      << "the configuration load of the upgrade never ran";
  const auto beats = count_type(all, "heartbeat");
  all = f.messages_until([&](const auto& m) { return count_type(m, "heartbeat") >= beats + 5; });
  EXPECT_GE(count_type(all, "heartbeat"), beats + 5);

  f.server.drop();
  f.join();
  ASSERT_TRUE(f.result.has_value() && f.result->has_value());
  const auto before = f.server.messages().size();
  f.start();
  all = f.messages_until([&](const auto& m) { return m.size() >= before + 4; });
  ASSERT_GE(all.size(), before + 4) << "the next session did not get through its greeting";
  EXPECT_EQ(types_of({all.begin() + static_cast<std::ptrdiff_t>(before), all.begin() + static_cast<std::ptrdiff_t>(before) + 4}),
            (std::vector<std::string>{"hello", "inventory", "os_users", "patch_scan"}));
}

// The watcher's probe may be waiting for a desktop helper when the connection is lost. The ending
// stops it and waits for it: the session is over long before the probe's own limits, nothing of
// the probe runs after that, and it leaves no pool thread taken.
TEST(Connection, EndingStopsTheWatchersProbeInFlight) {
  struct ProbeLog {
    std::mutex m;
    std::condition_variable cv;
    int calls = 0;
    bool in_flight = false;
    bool saw_stop = false;
    std::chrono::steady_clock::time_point returned;
  };
  auto probes = std::make_shared<ProbeLog>();
  SessionFixture f;
  f.services.probe_capabilities = [probes](std::stop_token stop) {
    {
      std::lock_guard l(probes->m);
      if (++probes->calls == 1) return RemoteDesktopCapabilities{};  // the greeting's
      probes->in_flight = true;
      probes->cv.notify_all();
    }
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock wait_lock(m);
    cv.wait_for(wait_lock, stop, 18s, [] { return false; });  // as long as a helper may take
    std::lock_guard l(probes->m);
    probes->saw_stop = stop.stop_requested();
    probes->returned = std::chrono::steady_clock::now();
    return RemoteDesktopCapabilities{};
  };
  f.start();
  {
    std::unique_lock l(probes->m);
    ASSERT_TRUE(probes->cv.wait_for(l, 30s, [&] { return probes->in_flight; }));
  }
  const auto lost = std::chrono::steady_clock::now();
  f.server.drop();
  f.join();
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(f.result.has_value() && f.result->has_value());
  EXPECT_LT(ended - lost, 10s);
  std::lock_guard l(probes->m);
  EXPECT_TRUE(probes->saw_stop);
  EXPECT_LE(probes->returned, ended) << "the probe went on after its session had ended";
  EXPECT_EQ(probes->calls, 2);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  auto counts = f.pool.counts();
  while (counts.idle != counts.threads && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    counts = f.pool.counts();
  }
  EXPECT_EQ(counts.idle, counts.threads) << "a pool thread stayed taken";
}

TEST(RetryDelay, DoublesToExactlySixtySecondsAndResetsAfterACleanSession) {
  RetryDelay d(1s, 60s);
  std::vector<std::string> waits;
  for (int i = 0; i < 8; ++i) {
    waits.push_back(duration_debug(d.current()));
    d.grow();
  }
  EXPECT_EQ(waits, (std::vector<std::string>{"1s", "2s", "4s", "8s", "16s", "32s", "60s", "60s"}));
  d.reset();
  EXPECT_EQ(duration_debug(d.current()), "1s");
  EXPECT_EQ(duration_debug(250ms), "250ms");
}

}  // namespace
}  // namespace jorv
