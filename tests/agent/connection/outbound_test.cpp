#include "agent/connection/outbound.h"

#include <chrono>
#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "agent/async/blocking_pool.h"
#include "agent/async/spawn.h"
#include "agent/connection/run.h"
#include "agent/logging/log.h"
#include "tests/agent/support/run_io.h"
#include "tests/agent/support/ws_test_server.h"

namespace jorv {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using jorv::testing::run_io;
using jorv::testing::WsTestServer;

asio::awaitable<std::shared_ptr<WsConnection>> connect_to(const WsTestServer& server, WsOptions options = {}) {
  auto url = *parse_ws_url(server.base_url("localhost") + "/api/agents/connect");
  auto c = co_await ws_connect(url, options);
  if (!c) throw std::runtime_error(c.error().full());
  co_return *c;
}

async::TaskHandle start_writer(asio::io_context& io, OutboundReceiver rx, std::shared_ptr<WsConnection> socket) {
  return async::spawn_abortable(io.get_executor(), "writer",
                                [rx = std::move(rx), socket](async::TaskHandle self) mutable {
                                  self.on_abort([socket] { socket->abort(); });
                                  return connection_writer_task(std::move(rx), socket);
                                });
}

asio::awaitable<void> produce(OutboundSender tx, uint64_t base, int count) {
  for (int i = 0; i < count; ++i) {
    AgentMessage beat = agent_msg::Heartbeat{"dev", "0.600", base + static_cast<uint64_t>(i), Envelope::now()};
    auto sent = co_await outbound_send(tx, std::move(beat));
    if (!sent) throw std::runtime_error("send failed");
  }
}

uint64_t uptime_of(const std::string& json) {
  auto at = json.find("\"uptime_secs\":");
  return std::stoull(json.substr(at + 14));
}

// Two producers far faster than the socket: every message arrives, each producer's in order.
TEST(Outbound, AFullQueueSlowsProducersAndLosesNothing) {
  auto cert = testing::make_self_signed_cert({"localhost"}, {"127.0.0.1"});
  WsTestServer server({.tls = true, .cert = cert});
  WsOptions options;
  options.extra_anchors_pem = {cert.cert_pem};
  constexpr int kEach = 3000;
  asio::io_context io;
  run_io(io, [&]() -> asio::awaitable<void> {
    auto socket = co_await connect_to(server, options);
    auto [tx, rx] = make_outbound_queue();
    auto writer = start_writer(io, std::move(rx), socket);
    auto first = async::spawn_abortable(io.get_executor(), "p1", [tx](async::TaskHandle) { return produce(tx, 0, kEach); });
    auto second = async::spawn_abortable(io.get_executor(), "p2", [tx](async::TaskHandle) { return produce(tx, 1000000, kEach); });
    tx.reset();
    co_await first.join();
    co_await second.join();
    co_await writer.join();  // the last sender is gone: everything queued is written, then it ends
  }());
  auto got = server.wait_for_messages(2 * kEach);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(2 * kEach));
  uint64_t next_a = 0, next_b = 1000000;
  for (const auto& m : got) {
    auto u = uptime_of(m);
    if (u < 1000000) {
      ASSERT_EQ(u, next_a++);
    } else {
      ASSERT_EQ(u, next_b++);
    }
  }
}

// A short name of a report for order checks: its kind and the session or step it belongs to.
std::string label(const AgentMessage& m) {
  std::string json = encode_agent_message(m);
  std::string out(agent_message_tag(m));
  for (std::string_view key : {"\"session_id\":\"", "\"step_id\":\""}) {
    if (auto at = json.find(key); at != std::string::npos) {
      at += key.size();
      out += " " + json.substr(at, json.find('"', at) - at);
    }
  }
  return out;
}

std::vector<std::string> drain(OutboundReceiver& rx) {
  std::vector<std::string> out;
  while (auto m = rx.try_receive()) out.push_back(label(*m));
  return out;
}

AgentMessage frame_of(std::string session, std::size_t bytes) {
  return agent_msg::RemoteDesktopFrame{"dev", std::move(session), 1280, 720, "jpeg", std::string(bytes, 'A'), Envelope::now()};
}

// Heartbeats, results and closes pass bulk data queued before them, except the data of their own
// session or script step; a report over 1 MiB waits with the bulk data whatever its kind.
TEST(Outbound, ControlReportsPassQueuedBulkDataButNeverTheirOwnSessionsData) {
  auto [tx, rx] = make_outbound_queue();
  const std::vector<AgentMessage> sent{
      agent_msg::TerminalOutput{"dev", "t1", "YQ==", Envelope::now()},
      agent_msg::FileDownloadChunk{"dev", "f1", "x1", 0, "YQ==", Envelope::now()},
      agent_msg::ScriptOutput{"step-1", "stdout", "a", 0},
      agent_msg::Heartbeat{"dev", "0.600", 1, Envelope::now()},
      agent_msg::TerminalClosed{"dev", "t1", "closed by operator", Envelope::now()},
      agent_msg::FileTransferResult{"dev", "f2", std::nullopt, "a.txt", true, "ok", Envelope::now()},
      agent_msg::ScriptResult{"step-1", 0, false, std::nullopt, 5},
      agent_msg::RemoteClipboard{"dev", "c1", std::string(2 << 20, 'c'), Envelope::now()},
      agent_msg::UpdateResult{"dev", "0.700", false, "download failed", Envelope::now()},
  };
  for (const auto& m : sent) ASSERT_TRUE(tx.try_send(m)) << label(m);
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"heartbeat", "file_transfer_result f2", "update_result",
                                                 "terminal_output t1", "file_download_chunk f1",
                                                 "script_output step-1", "terminal_closed t1",
                                                 "script_result step-1", "remote_clipboard c1"}));
}

// Bulk data of a slow connection is held to the byte budget, not to 64 messages of any size; a
// heartbeat still finds room; one message heavier than the budget goes alone into an empty lane.
TEST(Outbound, EachLaneHoldsItsByteBudgetAndAHeavierMessageOnlyAlone) {
  auto [tx, rx] = make_outbound_queue();
  std::size_t taken = 0;
  while (taken < kOutboundQueueCapacity && tx.try_send(frame_of("rd-1", 1 << 20))) ++taken;
  EXPECT_EQ(taken, 7u) << "8 MiB hold seven frames of just over 1 MiB";
  AgentMessage beat = agent_msg::Heartbeat{"dev", "0.600", 1, Envelope::now()};
  EXPECT_TRUE(tx.try_send(std::move(beat))) << "the heartbeat waits for no bulk room";
  EXPECT_EQ(drain(rx).size(), taken + 1);

  EXPECT_TRUE(tx.try_send(frame_of("rd-1", 20 << 20))) << "an empty lane takes a heavy message";
  EXPECT_FALSE(tx.try_send(frame_of("rd-1", 1))) << "nothing joins it while it waits";
  EXPECT_EQ(drain(rx).size(), 1u);
  EXPECT_TRUE(tx.try_send(frame_of("rd-1", 1)));
}

// The writer asks for the heap to be handed back once a burst of data has drained and the session
// has stayed quiet: not for small reports, not each time the queue runs dry while the burst goes
// on, once per burst, and heartbeats after it do not put it off. The server gets every report's
// text as it was.
TEST(Outbound, TheWriterAsksOnceForTheHeapBackWhenABurstHasDrainedAndGoneQuiet) {
  WsTestServer server({});
  std::vector<AgentMessage> beats, frames, idle_beats;
  for (uint64_t i = 0; i < 50; ++i) beats.push_back(agent_msg::Heartbeat{"dev", "0.600", i, Envelope::now()});
  // Each group alone is a burst; the queue runs dry between them.
  for (int i = 0; i < 6; ++i) frames.push_back(frame_of("rd-1", 1 << 20));
  int calls = 0, calls_after_beats = -1, calls_after_frames = -1;
  std::chrono::steady_clock::time_point second_group_queued, asked_at;
  asio::io_context io;
  run_io(io, [&]() -> asio::awaitable<void> {
    auto socket = co_await connect_to(server);
    auto [tx, rx] = make_outbound_queue();
    auto asked = [&calls, &asked_at] {
      ++calls;
      asked_at = std::chrono::steady_clock::now();
    };
    auto writer = async::spawn_abortable(io.get_executor(), "writer",
                                         [rx = std::move(rx), socket, asked](async::TaskHandle) mutable {
                                           return connection_writer_task(std::move(rx), socket, asked);
                                         });
    asio::steady_timer pause(io);
    // Waits (two minutes at most: a sanitizer build on a loaded machine) until `done` holds.
    auto until = [&](const std::function<bool()>& done) -> asio::awaitable<void> {
      const auto deadline = std::chrono::steady_clock::now() + 120s;
      while (!done() && std::chrono::steady_clock::now() < deadline) {
        pause.expires_after(10ms);
        co_await pause.async_wait(asio::use_awaitable);
      }
    };
    auto written = [&](std::size_t count) -> asio::awaitable<void> {
      const std::function<bool()> done = [&] { return server.messages().size() >= count; };
      co_await until(done);
    };
    auto send_beats = [&]() -> asio::awaitable<void> {
      for (const auto& m : beats) {
        AgentMessage beat = m;
        if (!co_await outbound_send(tx, std::move(beat))) throw std::runtime_error("send failed");
      }
    };
    auto send_frames = [&] {
      for (const auto& m : frames)
        if (!tx.try_send(m)) throw std::runtime_error("no room for a frame");
    };
    co_await send_beats();
    co_await written(beats.size());
    calls_after_beats = calls;
    send_frames();
    co_await written(beats.size() + frames.size());
    second_group_queued = std::chrono::steady_clock::now();
    send_frames();
    co_await written(beats.size() + 2 * frames.size());
    // Heartbeats go on a second apart while the session idles: small reports do not put it off.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (calls == 0 && std::chrono::steady_clock::now() < give_up) {
      AgentMessage beat = idle_beats.emplace_back(agent_msg::Heartbeat{"dev", "0.600", 1000, Envelope::now()});
      if (!co_await outbound_send(tx, std::move(beat))) throw std::runtime_error("send failed");
      pause.expires_after(1s);
      co_await pause.async_wait(asio::use_awaitable);
    }
    calls_after_frames = calls;
    co_await send_beats();
    co_await written(2 * beats.size() + 2 * frames.size() + idle_beats.size());
    tx.reset();
    co_await writer.join();
  }());
  EXPECT_EQ(calls_after_beats, 0);
  EXPECT_EQ(calls_after_frames, 1);
  EXPECT_EQ(calls, 1);
  EXPECT_GE(asked_at - second_group_queued, kOutboundBurstQuiet) << "asked while the burst went on";
  std::vector<std::string> want;
  for (const auto* batch : {&beats, &frames, &frames, &idle_beats, &beats})
    for (const auto& m : *batch) want.push_back(encode_agent_message(m));
  EXPECT_TRUE(server.wait_for_messages(want.size()) == want);
}

// A peer that never reads: the writer is stuck in its write; the grace passes, the abort frees it,
// and later sends fail because the receiver went with the writer.
TEST(Outbound, StuckWriterOutlivesItsGraceUntilAbortedThenSendsFail) {
  WsTestServer server({.read = false});
  asio::io_context io;
  auto outcome = run_io(io, [&]() -> asio::awaitable<std::vector<bool>> {
    auto socket = co_await connect_to(server);
    auto [tx, rx] = make_outbound_queue(4);
    auto writer = start_writer(io, std::move(rx), socket);
    std::string big(1 << 20, 'x');
    for (int i = 0; i < 16; ++i) {
      if (writer.finished()) break;
      AgentMessage m = agent_msg::RemoteDesktopLogsResponse{"dev", "r", {big}, Envelope::now()};
      if (!tx.try_send(std::move(m))) break;  // the queue is full: the writer is stuck
      co_await writer.join_for(20ms);
    }
    const bool in_grace = co_await writer.join_for(250ms);
    writer.abort();
    const bool after_abort = co_await writer.join_for(10s);
    AgentMessage late = agent_msg::Heartbeat{"dev", "0.600", 1, Envelope::now()};
    auto sent = co_await outbound_send(tx, std::move(late));
    co_return std::vector<bool>{in_grace, after_abort, sent.has_value()};
  }());
  EXPECT_EQ(outcome, (std::vector<bool>{false, true, false}));
}

// Sessions that cannot connect wait 1, 2, 4, 8 units (shrunk to milliseconds here), logged with the
// error's outermost message.
TEST(RunLoop, FailedSessionsWaitLongerEachTime) {
  std::vector<std::string> lines;
  std::mutex m;
  log::set_test_sink([&](log::Level, std::string_view, std::string_view line) {
    std::lock_guard l(m);
    lines.emplace_back(line);
  });
  WsTestServer server({});
  server.refuse_handshakes(true);
  async::BlockingPool pool;
  asio::io_context io;
  AgentLoopOptions options;
  options.pool = &pool;
  options.services.load_config = [&](std::string_view) -> Result<AgentConfig> {
    AgentConfig c;
    c.server_url = "http://127.0.0.1:" + std::to_string(server.port());
    c.device_id = "dev-1";
    c.device_token = SecretString("t");
    return c;
  };
  options.timings.retry_initial = 10ms;
  options.timings.retry_max = 40ms;
  int sessions = 0;
  options.should_stop = [&] { return ++sessions == 5; };
  auto r = run_io(io, run_agent_loop(std::move(options)));
  log::set_test_sink({});
  pool.join();
  EXPECT_TRUE(r.has_value());
  std::vector<std::string> waits;
  for (const auto& l : lines) {
    auto at = l.find("agent run failed, retrying in ");
    if (at == std::string::npos) continue;
    auto rest = l.substr(at + 30);
    waits.push_back(rest.substr(0, rest.find(' ')));
    EXPECT_NE(l.find("error=\"connecting to http://127.0.0.1:"), std::string::npos) << l;
  }
  EXPECT_EQ(waits, (std::vector<std::string>{"10ms", "20ms", "40ms", "40ms", "40ms"}));
  bool starting = false;
  for (const auto& l : lines) starting |= l.find("jorv-agent starting") != std::string::npos;
  EXPECT_TRUE(starting);
}

TEST(RunLoop, UnloadableConfigurationEndsTheLoopWithItsPath) {
  async::BlockingPool pool;
  asio::io_context io;
  AgentLoopOptions options;
  options.pool = &pool;
  options.config_path = "/nonexistent/agent.toml";
  options.services.load_config = [](std::string_view) -> Result<AgentConfig> { return fail("reading: gone"); };
  auto r = run_io(io, run_agent_loop(std::move(options)));
  pool.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().full(), "loading config from /nonexistent/agent.toml: reading: gone");
}

}  // namespace
}  // namespace jorv
