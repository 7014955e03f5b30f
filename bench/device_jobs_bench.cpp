// Patch jobs through the command handler against running the same tool back to back: 200
// "patch.install" commands handed to `handle_server_message`, each job sending its two progress
// messages and its result through the outbound queue, with a softwareupdate that exits at once;
// against 200 plain `run_output` calls of that program. Goal: at least 0.8 times the bare rate.
// The threads of the process are sampled while the jobs wait for the patch lock: none may be
// added (the jobs wait on the event loop, not on pool threads).

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "agent/async/blocking_pool.h"
#include "agent/connection/command_handler.h"
#include "agent/connection/outbound.h"
#include "agent/process/command_runner.h"
#include "tests/agent/support/quick_services.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace jorv;

constexpr int kJobs = 200;

long thread_count() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  return -1;
}

// A softwareupdate that exits at once, first on PATH for the whole run.
struct FakeSoftwareUpdate {
  fs::path dir;
  FakeSoftwareUpdate() {
    char pattern[] = "/tmp/jorv-device-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    std::ofstream(dir / "softwareupdate") << "#!/bin/sh\nexit 0\n";
    ::chmod((dir / "softwareupdate").c_str(), 0755);
    ::setenv("PATH", (dir.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  ~FakeSoftwareUpdate() { fs::remove_all(dir); }
};

void BM_PatchInstallCommandsThroughTheHandler(benchmark::State& state) {
  FakeSoftwareUpdate fake;
  const long threads_before = thread_count();
  long threads_peak = threads_before;
  for (auto _ : state) {
    asio::io_context io;
    async::BlockingPool pool;
    auto [tx, rx] = make_outbound_queue(64);
    AgentConfig config;
    config.device_id = "bench-device";
    const std::string config_path = "/nonexistent/agent.toml";
    SessionRegistry registry;
    HeartbeatTimer heartbeat{io.get_executor(), std::chrono::seconds(1)};
    const AgentServices services = testing::quick_services();
    const ConnectionTimings timings;
    HandlerContext ctx{config, config_path, tx, registry, heartbeat, services, timings, pool, {}};

    int results = 0;
    asio::co_spawn(
        io,
        [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
          while (results < kJobs) {
            auto msg = co_await rx.receive();
            if (!msg) break;
            if (std::holds_alternative<agent_msg::PatchInstallResult>(*msg)) {
              ++results;
              threads_peak = std::max(threads_peak, thread_count());
            }
          }
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kJobs; ++i) {
            WsFrame frame{WsFrameKind::Text,
                          R"({"type":"command","id":"c)" + std::to_string(i) +
                              R"(","kind":"patch.install","payload":{"patch_id":"macOS Sequoia 15.2-24C101"}})"};
            (void)co_await handle_server_message(frame, ctx);
          }
          threads_peak = std::max(threads_peak, thread_count());
        },
        asio::detached);
    io.run();
    tx.reset();
    pool.join();
    if (results != kJobs) state.SkipWithError("not every job reported its result");
  }
  state.SetItemsProcessed(state.iterations() * kJobs);
  state.counters["threads_before"] = static_cast<double>(threads_before);
  state.counters["threads_peak"] = static_cast<double>(threads_peak);
}
BENCHMARK(BM_PatchInstallCommandsThroughTheHandler)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_SameToolBackToBackWithRunOutput(benchmark::State& state) {
  FakeSoftwareUpdate fake;
  const std::vector<std::string> args{"--install", "--restart", "macOS Sequoia 15.2-24C101"};
  for (auto _ : state) {
    for (int i = 0; i < kJobs; ++i) {
      auto out = run_output("softwareupdate", args);
      if (!out || !out->status.success()) state.SkipWithError("the fake did not run");
    }
  }
  state.SetItemsProcessed(state.iterations() * kJobs);
}
BENCHMARK(BM_SameToolBackToBackWithRunOutput)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
