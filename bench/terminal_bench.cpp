// A terminal's costs: output throughput of a program writing 64 MiB on a pseudo-terminal read
// directly, next to the same bytes as `terminal_output` through the reader thread, the outbound
// queue, the writer and TLS to the development server (timed from the command typed into a started
// shell); and the echo round trip of one keystroke through a session (median and p99). The
// server-backed case needs the dev-server binary beside this one in the build tree.


#include <algorithm>
#include <chrono>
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
#include "agent/connection/outbound.h"
#include "agent/net/ws_client.h"
#include "agent/shell/terminal_session.h"
#include "bench/support/dev_server.h"
#include "shared/wire/base64.h"
#include "third_party/pty/pty.h"

namespace {

namespace asio = boost::asio;
using namespace jorv;
using jorv::bench::DevServer;
using namespace std::chrono_literals;

constexpr std::size_t kOutputBytes = 64u << 20;
// Printable bytes without line ends, so the terminal passes them unchanged.
const std::string kCommand = "head -c " + std::to_string(kOutputBytes) + " /dev/zero | tr '\\0' x";

template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
  io.restart();
  while (!out) io.run_one();  // other tasks (a terminal session) may go on running
  return std::move(*out);
}

void BM_PtyOutputReadDirectly(benchmark::State& state) {
  for (auto _ : state) {
    pty::UnixPtySystem system;
    auto opened = system.openpty({24, 80, 0, 0});
    pty::CommandBuilder builder({"/bin/sh", "-c", kCommand});
    builder.env("PATH", "/usr/bin:/bin");
    auto child = opened->slave->spawn_command(std::move(builder));
    opened->slave.reset();
    auto reader = opened->master->try_clone_reader();
    std::vector<char> block(kTerminalReadBlock);
    std::size_t total = 0;
    for (;;) {
      auto n = (*reader)->read(block.data(), block.size());
      if (!n || *n == 0) break;
      total += *n;
    }
    (void)(*child)->wait();
    if (total < kOutputBytes) state.SkipWithError("short output");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kOutputBytes));
}
BENCHMARK(BM_PtyOutputReadDirectly)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The session's output goes through a counting hop into the writer's queue, so the run ends when
// the last byte has been handed to the writer. The clock starts when the command is typed into a
// shell that has finished starting: an interactive shell's start-up (its rc files) is not terminal
// output, and it took seconds here under load.
void BM_TerminalOutputToDevServer(benchmark::State& state) {
  DevServer server;
  if (!server.start()) {
    state.SkipWithError("dev-server not found beside the benchmarks (build it with the tests)");
    return;
  }
  ::setenv("SHELL", "/bin/bash", 1);
  asio::io_context io;
  async::BlockingPool pool;
  WsOptions options;
  options.extra_anchors_pem = {server.pem()};
  auto url = parse_ws_url(server.ws_url());
  auto conn = run_on(io, ws_connect(*url, options));
  if (!conn) {
    state.SkipWithError(conn.error().full().c_str());
    return;
  }
  auto settings = std::make_shared<TerminalSettings>();
  for (auto _ : state) {
    auto [tx, rx] = make_outbound_queue();
    auto [tap_tx, tap_rx] = make_outbound_queue();
    auto writer = async::spawn_abortable(io.get_executor(), "writer",
                                         [rx = std::move(rx), socket = *conn](async::TaskHandle) mutable {
                                           return connection_writer_task(std::move(rx), socket);
                                         });
    std::optional<std::chrono::steady_clock::time_point> typed;
    asio::co_spawn(
        io,
        [](OutboundReceiver tap, OutboundSender out, asio::io_context& io, async::BlockingPool::executor_type pool,
           OutboundSender session_out, std::shared_ptr<const TerminalSettings> settings,
           std::optional<std::chrono::steady_clock::time_point>& typed) -> asio::awaitable<void> {
          TerminalStart start{"bench-device", "bench", std::move(session_out), nullptr, std::nullopt};
          auto session = co_await spawn_terminal_session(io.get_executor(), pool, std::move(start), settings);
          if (!session) co_return;
          // The shell is ready once it has run a first command; "ready 2" is its output, never the
          // echo of the typed line.
          TerminalCommand probe = terminal_cmd::Input{"echo ready $((1+1))\r"};
          (void)co_await send_terminal_command(**session, std::move(probe), 2s);
          std::string start_up;
          while (start_up.find("ready 2") == std::string::npos) {
            auto m = co_await tap.receive();
            if (!m) co_return;
            if (auto* o = std::get_if<agent_msg::TerminalOutput>(&*m))
              if (auto bytes = wire::base64_decode(o->data_base64)) start_up.append(bytes->begin(), bytes->end());
            (void)co_await outbound_send(out, std::move(*m));
          }
          typed = std::chrono::steady_clock::now();
          TerminalCommand command = terminal_cmd::Input{kCommand + "\r"};
          (void)co_await send_terminal_command(**session, std::move(command), 2s);
          std::size_t total = 0;
          while (total < kOutputBytes) {
            auto m = co_await tap.receive();
            if (!m) break;
            if (auto* o = std::get_if<agent_msg::TerminalOutput>(&*m)) {
              const auto& b = o->data_base64;
              total += b.size() / 4 * 3 - (b.ends_with("==") ? 2 : b.ends_with("=") ? 1 : 0);
            }
            (void)co_await outbound_send(out, std::move(*m));
          }
          (*session)->commands.reset();
        }(std::move(tap_rx), std::move(tx), io, pool.get_executor(), std::move(tap_tx), settings, typed),
        asio::detached);
    io.restart();
    io.run();
    if (!typed) {
      state.SkipWithError("the terminal session did not start");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - *typed).count());
  }
  pool.join();
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kOutputBytes));
}
BENCHMARK(BM_TerminalOutputToDevServer)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

// One keystroke typed into a session until its echo comes back on the outbound queue.
void BM_KeystrokeEchoRoundTrip(benchmark::State& state) {
  ::setenv("SHELL", "/bin/bash", 1);
  asio::io_context io;
  async::BlockingPool pool;
  auto settings = std::make_shared<TerminalSettings>();
  std::vector<double> micros;
  auto [tx, rx] = make_outbound_queue();
  auto session = run_on(io, spawn_terminal_session(io.get_executor(), pool.get_executor(),
                                                   TerminalStart{"bench-device", "echo", tx, nullptr, std::nullopt},
                                                   settings));
  tx.reset();
  // Let the shell print its prompt, then drain it.
  std::this_thread::sleep_for(500ms);
  while (rx.try_receive()) {
  }
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    run_on(io, [](TerminalSession& s, OutboundReceiver& rx) -> asio::awaitable<int> {
      TerminalCommand key = terminal_cmd::Input{"x"};
      (void)co_await send_terminal_command(s, std::move(key), 2s);
      (void)co_await rx.receive();
      co_return 0;
    }(**session, rx));
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  (*session)->commands.reset();
  io.restart();
  io.run_for(3s);
  pool.join();
}
BENCHMARK(BM_KeystrokeEchoRoundTrip)->Unit(benchmark::kMicrosecond)->Iterations(500)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
