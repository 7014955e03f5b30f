// The connection's costs: the outbound queue alone, the queue with the writer over TLS to the
// development server, memory across many connect-drop cycles, and an idle session's memory and
// CPU time. The server-backed cases need the dev-server binary (built with the tests) beside this
// one in the build tree; without it they report an error and are skipped.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/async/blocking_pool.h"
#include "agent/async/spawn.h"
#include "agent/connection/connection.h"
#include "agent/connection/outbound.h"
#include "agent/connection/run.h"
#include "agent/net/ws_client.h"
#include "bench/support/dev_server.h"
#include "tests/agent/support/quick_services.h"

namespace {

namespace asio = boost::asio;
using namespace jorv;
using jorv::bench::DevServer;
using namespace std::chrono_literals;

long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

AgentMessage sample_message() {
  agent_msg::Heartbeat beat;
  beat.device_id = "bench-device-0001";
  beat.build_id = "0.600";
  beat.uptime_secs = 123456;
  beat.envelope = Envelope::now();
  return beat;
}

// A relay frame of `kib` KiB of base64: what fills the link during a remote-desktop session.
AgentMessage frame_message(std::size_t kib) {
  agent_msg::RemoteDesktopFrame frame;
  frame.device_id = "bench-device-0001";
  frame.session_id = "bench-session";
  frame.width = 1920;
  frame.height = 1080;
  frame.format = "jpeg";
  frame.data_base64.assign(kib * 1024, 'Q');
  frame.envelope = Envelope::now();
  return frame;
}

// Argument 0: heartbeats; otherwise relay frames of that many KiB (4: a video chunk, 64: a JPEG).
AgentMessage bench_message(int64_t arg) {
  return arg == 0 ? sample_message() : frame_message(static_cast<std::size_t>(arg));
}

template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
  io.restart();
  io.run();
  return std::move(*out);
}

void BM_OutboundQueueOnly(benchmark::State& state) {
  const int64_t per_iteration = 10000;
  for (auto _ : state) {
    asio::io_context io;
    auto [tx, rx] = make_outbound_queue();
    asio::co_spawn(
        io,
        [](OutboundSender tx, int64_t n) -> asio::awaitable<void> {
          for (int64_t i = 0; i < n; ++i) {
            AgentMessage m = sample_message();
            (void)co_await outbound_send(tx, std::move(m));
          }
        }(std::move(tx), per_iteration),
        asio::detached);
    asio::co_spawn(
        io,
        [](OutboundReceiver rx) -> asio::awaitable<void> {
          while (auto m = co_await rx.receive()) benchmark::DoNotOptimize(*m);
        }(std::move(rx)),
        asio::detached);
    io.run();
  }
  state.SetItemsProcessed(state.iterations() * per_iteration);
}
BENCHMARK(BM_OutboundQueueOnly)->Unit(benchmark::kMillisecond);

void BM_QueueWriterTlsToDevServer(benchmark::State& state) {
  DevServer server;
  if (!server.start()) {
    state.SkipWithError("dev-server not found beside the benchmarks (build it with the tests)");
    return;
  }
  const int64_t kind = state.range(0);
  const int64_t per_iteration = kind == 0 ? 20000 : kind < 64 ? 10000 : 2000;
  asio::io_context io;
  WsOptions options;
  options.extra_anchors_pem = {server.pem()};
  auto url = parse_ws_url(server.ws_url());
  auto conn = run_on(io, ws_connect(*url, options));
  if (!conn) {
    state.SkipWithError(conn.error().full().c_str());
    return;
  }
  std::size_t bytes = 0;
  {
    std::string one;
    serialize_agent_message(one, bench_message(kind));
    bytes = one.size();
  }
  for (auto _ : state) {
    auto [tx, rx] = make_outbound_queue();
    auto writer = async::spawn_abortable(io.get_executor(), "writer", [rx = std::move(rx), socket = *conn](async::TaskHandle) mutable {
      return connection_writer_task(std::move(rx), socket);
    });
    asio::co_spawn(
        io,
        [](OutboundSender tx, int64_t n, int64_t kind) -> asio::awaitable<void> {
          for (int64_t i = 0; i < n; ++i) {
            AgentMessage m = bench_message(kind);
            (void)co_await outbound_send(tx, std::move(m));
          }
        }(std::move(tx), per_iteration, kind),
        asio::detached);
    io.restart();
    io.run();
  }
  state.SetItemsProcessed(state.iterations() * per_iteration);
  state.SetBytesProcessed(state.iterations() * per_iteration * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_QueueWriterTlsToDevServer)->Arg(0)->Arg(4)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(5);

AgentServices quiet_services(const std::string& pem) {
  AgentServices s = jorv::testing::quick_services();
  if (!pem.empty()) s.ws.extra_anchors_pem = {pem};
  return s;
}

// TLS connect, greeting-free hand-shake and close, over and over: memory must stay flat.
void BM_ConnectCloseCyclesResidentMemory(benchmark::State& state) {
  DevServer server;
  if (!server.start()) {
    state.SkipWithError("dev-server not found beside the benchmarks (build it with the tests)");
    return;
  }
  WsOptions options;
  options.extra_anchors_pem = {server.pem()};
  auto url = *parse_ws_url(server.ws_url());
  asio::io_context io;
  auto cycle = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto conn = run_on(io, ws_connect(url, options));
      if (conn) run_on(io, [](std::shared_ptr<WsConnection> c) -> asio::awaitable<int> {
          (void)co_await c->close();
          co_return 0;
        }(*conn));
    }
  };
  long after_10 = 0, after_1000 = 0;
  for (auto _ : state) {
    cycle(10);
    after_10 = resident_kib();
    cycle(990);
    after_1000 = resident_kib();
  }
  state.counters["rss_kib_after_10"] = static_cast<double>(after_10);
  state.counters["rss_kib_after_1000"] = static_cast<double>(after_1000);
}
BENCHMARK(BM_ConnectCloseCyclesResidentMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

// Runs the reconnect loop for 10 and then 1000 sessions against `server_url`, back-off shrunk to a
// millisecond, and records the resident memory after each run.
void loop_sessions_resident_memory(benchmark::State& state, const std::string& server_url, const std::string& pem) {
  async::BlockingPool pool;
  long after_10 = 0, after_1000 = 0;
  for (auto _ : state) {
    for (int sessions : {10, 1000}) {
      asio::io_context io;
      AgentLoopOptions options;
      options.pool = &pool;
      options.services = quiet_services(pem);
      options.services.load_config = [server_url](std::string_view) -> Result<AgentConfig> {
        AgentConfig c;
        c.server_url = server_url;
        c.device_id = "bench-unknown";
        c.device_token = SecretString("t");
        return c;
      };
      options.timings.retry_initial = 1ms;
      options.timings.retry_max = 1ms;
      int left = sessions;
      options.should_stop = [&left] { return --left <= 0; };
      (void)run_on(io, run_agent_loop(std::move(options)));
      (sessions == 10 ? after_10 : after_1000) = resident_kib();
    }
  }
  pool.join();
  state.counters["rss_kib_after_10"] = static_cast<double>(after_10);
  state.counters["rss_kib_after_1000"] = static_cast<double>(after_1000);
}

// Failed sessions: the discard port on loopback, where every connect is refused at once.
void BM_UnreachableServerLoopResidentMemory(benchmark::State& state) {
  loop_sessions_resident_memory(state, "https://127.0.0.1:9", "");
}
BENCHMARK(BM_UnreachableServerLoopResidentMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

// Whole sessions against the development server: TLS connect, the greeting, the set-up, then the
// server's rejection ends the session and the loop goes round again.
void BM_RejectedSessionLoopResidentMemory(benchmark::State& state) {
  DevServer server;
  if (!server.start({.welcome_every_agent = false})) {
    state.SkipWithError("dev-server not found beside the benchmarks (build it with the tests)");
    return;
  }
  loop_sessions_resident_memory(state, server.https_url(), server.pem());
}
BENCHMARK(BM_RejectedSessionLoopResidentMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

// One session connected and idle for a minute at the daemon's own timings.
void BM_IdleSessionSixtySeconds(benchmark::State& state) {
  DevServer server;
  if (!server.start()) {
    state.SkipWithError("dev-server not found beside the benchmarks (build it with the tests)");
    return;
  }
  async::BlockingPool pool;
  AgentServices services = quiet_services(server.pem());
  ConnectionTimings timings;
  double cpu = 0;
  long rss = 0;
  for (auto _ : state) {
    asio::io_context io;
    ConnectionInputs in;
    in.config.server_url = server.https_url();
    in.config.device_id = "bench-idle";
    in.config.device_token = SecretString("t");
    in.services = &services;
    in.timings = &timings;
    in.pool = &pool;
    asio::co_spawn(io, [](ConnectionInputs in) -> asio::awaitable<void> { (void)co_await run_connection(std::move(in)); }(std::move(in)),
                   asio::detached);
    io.run_for(2s);  // connected and greeted
    const double cpu_before = cpu_seconds();
    io.run_for(60s);
    cpu = cpu_seconds() - cpu_before;
    rss = resident_kib();
    io.stop();
  }
  pool.join();
  state.counters["cpu_seconds_in_60s"] = cpu;
  state.counters["rss_kib"] = static_cast<double>(rss);
}
BENCHMARK(BM_IdleSessionSixtySeconds)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
