/*
 * Runs real agent sessions against a local TLS WebSocket server and checks what the server
 * receives, what is logged and how the session ends. The fixture runs the session on a thread of
 * its own while the test thread plays the server's side: it waits for the four greeting messages,
 * sends commands as JSON text and polls for the answers. The session's outcome may be read only
 * after that thread is joined. The last tests open no connection and check first ticks, heartbeat
 * period changes and retry delays directly.
 */
#include "agent/connection.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "agent/log.h"
#include "agent/run.h"
#include "tests/agent/support/run_io.h"
#include "tests/agent/support/ws_test_server.h"

namespace jorv {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using jorv::testing::make_self_signed_cert;
using jorv::testing::run_io;
using jorv::testing::WsTestServer;

// Collects log lines while it lives. The sink holds a pointer to this object and is called from
// the session's thread, so a test declares it before the fixture: the fixture is then destroyed
// first and its thread has ended before the sink goes.
struct LogCapture {
  LogCapture() {
    log::set_test_sink([this](log::Level, std::string_view, std::string_view line) {
      std::lock_guard l(m);
      lines.emplace_back(line);
    });
  }
  ~LogCapture() { log::set_test_sink({}); }
  // Returns copies made under the lock, so the caller can inspect them while the session goes on
  // logging.
  std::vector<std::string> matching(std::string_view needle) {
    std::lock_guard l(m);
    std::vector<std::string> out;
    for (auto& s : lines)
      if (s.find(needle) != std::string::npos) out.push_back(s);
    return out;
  }
  std::mutex m;
  std::vector<std::string> lines;
};

// Collectors that answer at once with recognisable values.
AgentServices fake_services() {
  AgentServices s;
  s.probe_capabilities = [] { return RemoteDesktopCapabilities{}; };
  s.collect_inventory = [](const std::string& id) {
    agent_msg::Inventory inv;
    inv.device_id = id;
    return inv;
  };
  s.list_os_users = [] { return std::vector<OsUser>{}; };
  s.collect_patch_scan = [] { return PatchScanSnapshot{}; };
  s.collect_telemetry = [] { return Telemetry{}; };
  s.boot_time_unix_secs = [] { return std::optional<int64_t>(0); };
  // Loading fails on purpose: a session here gets its configuration through its inputs, not from a
  // file. Saving below reports success and writes nothing.
  s.load_config = [](std::string_view) -> Result<AgentConfig> { return fail("no config in this test"); };
  s.save_config = [](const AgentConfig&, std::string_view) -> Result<Unit> { return Unit{}; };
  return s;
}

// Finds the first "type" field by plain text search, without parsing. The searched text is 8
// characters long, so in {"type":"hello"} it starts at 1, the value runs from 9 up to the quote at
// 14, and 14 - 1 - 8 gives the 5 letters. Text without the field gives "?".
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
  WsTestServer server{{.tls = true, .cert = cert}};
  AgentServices services = fake_services();
  ConnectionTimings timings;
  asio::thread_pool pool{2};
  // Written by the session's thread and empty until the session has ended; join before reading it.
  std::optional<SessionResult> result;
  std::thread thread;
  asio::io_context io;

  SessionFixture() {
    services.ws.extra_anchors_pem = {cert.cert_pem};
    // One timer second lasts 5 ms, so periods given in seconds pass 200 times faster than their
    // numbers say.
    timings.second = 5ms;
  }
  // Changes to the services must be made before this call, because the running session reads them
  // through a pointer. The services, timings and pool belong to the fixture and have to outlive
  // the thread.
  void start(std::string device_id = "dev-1") {
    ConnectionInputs in;
    in.config_path = "/nonexistent/agent.toml";
    // The host is localhost because that is the DNS name in the server's certificate; the port is
    // the one the server listens on.
    in.config.server_url = "https://localhost:" + std::to_string(server.port()) + "/";
    in.config.device_id = std::move(device_id);
    in.config.device_token = SecretString("tok-secret");
    in.services = &services;
    in.timings = &timings;
    in.pool = &pool;
    thread = std::thread([this, in = std::move(in)]() mutable {
      result.emplace(run_io(io, [](ConnectionInputs in) -> asio::awaitable<SessionResult> {
        co_return co_await run_connection(std::move(in));
      }(std::move(in))));
    });
  }
  void join() {
    // A test may join to read the result and the destructor then joins again; joining a thread
    // twice would throw without this check.
    if (thread.joinable()) thread.join();
  }
  ~SessionFixture() {
    // Dropping the connection ends a session that is still running; without it the join would wait
    // for a session that has no reason to stop. The pool is joined last, once the session can give
    // it no more work.
    server.drop();
    join();
    pool.join();
  }
};

TEST(Connection, GreetsInOrderThenHeartbeatsAtThePeriodWelcomeAndConfigSet) {
  SessionFixture f;
  f.start();
  auto greeting = f.server.wait_for_messages(4);
  // This must stop the test when messages are missing, since the next line forms an iterator four
  // elements in.
  ASSERT_GE(greeting.size(), 4u);
  EXPECT_EQ(types_of({greeting.begin(), greeting.begin() + 4}),
            (std::vector<std::string>{"hello", "inventory", "os_users", "patch_scan"}));
  EXPECT_NE(greeting[0].find("\"device_token\":\"tok-secret\""), std::string::npos);
  EXPECT_NE(greeting[0].find("\"agent_version\":\"0.1.0\""), std::string::npos);
  EXPECT_NE(greeting[0].find("\"build_id\":\"0.600\""), std::string::npos);

  // welcome: a heartbeat every 2 timer seconds (10 ms here).
  f.server.send_text(R"({"type":"welcome","device_id":"dev-1","server_version":"1","server_time":"2026-01-01T00:00:00Z","heartbeat_interval_secs":2})");
  // The count covers everything received since the start, so the four greeting messages are
  // included.
  auto beating = f.server.wait_for_messages(4 + 5);
  EXPECT_GE(count_type(beating, "heartbeat"), 5u);

  // config: a period far beyond the test; a later command's answer shows the config was applied.
  f.server.send_text(R"({"type":"config","heartbeat_interval_secs":100000})");
  f.server.send_text(R"({"type":"remote_desktop_logs_request","request_id":"r1"})");
  std::vector<std::string> all;
  // Each round waits up to 100 ms for one message more than already seen, so heartbeats arriving
  // first do not end the search; 200 rounds give it about 20 s.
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
  // Nothing closes the connection here, so this returns only if the rejection itself ends the
  // session.
  f.join();
  ASSERT_TRUE(f.result.has_value());
  ASSERT_FALSE(f.result->has_value());
  ASSERT_NE(f.result->error().rejected(), nullptr);
  EXPECT_EQ(f.result->error().rejected()->reason, "token revoked");
  EXPECT_EQ(f.result->error().message(), "server rejected agent credentials: token revoked");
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
    // Both endings count as success; only the log lines checked below tell them apart.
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
  // The array is never closed, so the text is not valid JSON although its type can still be read
  // from the front.
  f.server.send_text(R"({"type":"terminal_input","session_id":"s","data_base64":"c2VjcmV0IGtleXN0cm9rZXM=","extra":[}")");
  // A valid request behind the broken one: its answer shows that the session survived.
  f.server.send_text(R"({"type":"remote_desktop_logs_request","request_id":"r2"})");
  std::vector<std::string> all;
  for (int i = 0; i < 100 && count_type(all, "remote_desktop_logs_response") == 0; ++i)
    all = f.server.wait_for_messages(all.size() + 1, 100ms);
  EXPECT_EQ(count_type(all, "remote_desktop_logs_response"), 1u);
  auto failed = logs.matching("server message handler failed");
  ASSERT_EQ(failed.size(), 1u);
  // The quotes around the type are escaped in the log line, hence the backslashes in the searched
  // text.
  EXPECT_NE(failed[0].find("type \\\"terminal_input\\\""), std::string::npos) << failed[0];
  EXPECT_EQ(failed[0].find("c2VjcmV0"), std::string::npos) << "frame content must not be logged: " << failed[0];
}

TEST(Connection, WakeOnLanSendsTheMagicPacketAndReports) {
  asio::io_context udp_io;
  // Port 0 lets the system choose a free port. The socket is bound before the session starts, so
  // the target port is known and the packet waits in the socket until it is read.
  asio::ip::udp::socket listener(udp_io, {asio::ip::address_v4::loopback(), 0});
  SessionFixture f;
  f.services.wake_on_lan_target = {"127.0.0.1", listener.local_endpoint().port()};
  f.start();
  f.server.wait_for_messages(4);
  f.server.send_text(R"({"type":"wake_on_lan","target_device_id":"pc-7","mac":"00:11:22:AA:bb:cc"})");
  std::array<uint8_t, 200> buf{};
  asio::ip::udp::endpoint from;
  auto n = listener.receive_from(asio::buffer(buf), from);
  // A magic packet is six 0xFF bytes and then the MAC 16 times: 6 + 16 * 6 = 102. Byte 6 is
  // therefore the first MAC byte, byte 9 the fourth and byte 101 the last. The buffer is larger,
  // so an overlong packet would show in the count.
  ASSERT_EQ(n, 102u);
  EXPECT_EQ(buf[0], 0xFF);
  EXPECT_EQ(buf[6], 0x00);
  EXPECT_EQ(buf[9], 0xAA);
  EXPECT_EQ(buf[101], 0xCC);
  auto all = f.server.wait_for_messages(5);
  ASSERT_GE(all.size(), 5u);
  std::string report;
  for (auto& m : all)
    if (type_of(m) == "wake_on_lan_result") report = m;
  EXPECT_NE(report.find("\"success\":true"), std::string::npos) << report;
  EXPECT_NE(report.find("Magic packet sent to pc-7 (MAC 00:11:22:AA:bb:cc)"), std::string::npos) << report;
}

TEST(Connection, CommandsOfFeaturesNotBuiltYetAnswerWithAFailure) {
  SessionFixture f;
  f.start();
  f.server.wait_for_messages(4);
  f.server.send_text(R"({"type":"install_package","job_id":"j1","url":"https://x/p.pkg","sha256":"ab","args":[]})");
  f.server.send_text(R"({"type":"power_action","action":"reboot"})");
  // Timer reports may arrive between the two answers: wait for both answers, not for a count.
  std::vector<std::string> all;
  for (int i = 0; i < 300 && (count_type(all, "install_package_result") == 0 ||
                              count_type(all, "power_action_result") == 0);
       ++i) {
    all = f.server.wait_for_messages(all.size() + 1, 100ms);
  }
  for (std::string type : {"install_package_result", "power_action_result"}) {
    std::string report;
    for (auto& m : all)
      if (type_of(m) == type) report = m;
    // If no answer of this type came, the report is still empty and both checks fail.
    EXPECT_NE(report.find("\"success\":false"), std::string::npos) << type << ": " << report;
    EXPECT_NE(report.find("not built yet"), std::string::npos) << type << ": " << report;
  }
}

TEST(Connection, FirstTicksFollowTheDeviceHash) {
  auto empty = first_ticks("");
  EXPECT_EQ(empty.heartbeat, 5u);
  EXPECT_EQ(empty.telemetry, 78u);
  // Inventory and patch scan share the same first tick for this id.
  EXPECT_EQ(empty.inventory, 21628u);
  EXPECT_EQ(empty.patch_scan, 21628u);
  EXPECT_EQ(device_hash(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(device_hash("a"), 0xaf63dc4c8601ec8cULL);
}

TEST(HeartbeatTimer, ResetKeepsTheRhythmForTheSamePeriodAndCountsZeroAsOne) {
  asio::io_context io;
  HeartbeatTimer hb{io.get_executor(), 1s, kDefaultHeartbeatSecs,
                    std::make_unique<async::PeriodicTimer>(io.get_executor(), 3s, 10s)};
  auto before = hb.timer->deadline();
  hb.reset(10);
  EXPECT_EQ(hb.timer->deadline(), before);
  // Zero is raised to one second, so the timer never gets an empty period.
  hb.reset(0);
  EXPECT_EQ(hb.secs, 1u);
  EXPECT_EQ(hb.timer->period(), 1s);
  auto start = std::chrono::steady_clock::now();
  // A changed period starts afresh: the next tick is a full 30 s away, not at the old 1 s
  // deadline.
  hb.reset(30);
  EXPECT_GE(hb.timer->deadline() - start, 30s - 100ms);
}

TEST(RetryDelay, DoublesToExactlySixtySecondsAndResetsAfterACleanSession) {
  RetryDelay d(1s, 60s);
  std::vector<std::string> waits;
  for (int i = 0; i < 8; ++i) {
    waits.push_back(duration_debug(d.current()));
    d.grow();
  }
  // Doubling 32 s would give 64 s, which is cut to the 60 s limit, and further growth stays there.
  EXPECT_EQ(waits, (std::vector<std::string>{"1s", "2s", "4s", "8s", "16s", "32s", "60s", "60s"}));
  d.reset();
  EXPECT_EQ(duration_debug(d.current()), "1s");
  EXPECT_EQ(duration_debug(250ms), "250ms");
}

}  // namespace
}  // namespace jorv
