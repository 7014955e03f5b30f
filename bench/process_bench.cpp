// Children awaited on the event loop against the blocking runner: the start-to-reap rate of a
// program that exits at once, the rate with many children waited for at once on one thread (no
// thread per child), and the capture rate of a large output.

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "agent/process/async_runner.h"
#include "agent/process/command_runner.h"

namespace {

namespace asio = boost::asio;
using Args = std::vector<std::string>;

// 67108864 is 64 * 1024 * 1024, the same as the 64u << 20 that both capture benchmarks check
// against, so the two must change together.
const Args kCapture64MiB = {"-c", "head -c 67108864 /dev/zero"};

long thread_count() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // "Threads:" is 8 characters long; std::stol skips the blanks that follow it.
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

// Both references point into the benchmark's frame, so they must outlive the coroutine; io.run()
// returning only once the children are done ensures that.
asio::awaitable<void> run_true(std::size_t& done, long& threads_seen) {
  std::string program = "true";
  Args args;
  jorv::process::AsyncRunOptions options;
  auto r = co_await jorv::process::run_output_async(std::move(program), std::move(args), std::move(options));
  if (r && r->status.success()) ++done;
  // Read after this child has ended, while others of the same batch may still be running; the
  // largest count seen is kept.
  threads_seen = std::max(threads_seen, thread_count());
}

asio::awaitable<void> capture(std::size_t& bytes) {
  std::string program = "sh";
  Args args = kCapture64MiB;
  jorv::process::AsyncRunOptions options;
  auto r = co_await jorv::process::run_output_async(std::move(program), std::move(args), std::move(options));
  if (r) bytes += r->stdout_text.size();
}

void BM_RunOutputBlocking(benchmark::State& state) {
  for (auto _ : state) {
    auto r = jorv::run_output("true", {});
    if (!r || !r->status.success()) state.SkipWithError("true failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RunOutputBlocking)->UseRealTime();

// `range(0)` children started and awaited at once on the calling thread.
void BM_RunOutputAsync(benchmark::State& state) {
  const auto width = static_cast<std::size_t>(state.range(0));
  long threads_seen = 0;
  asio::io_context io;
  for (auto _ : state) {
    std::size_t done = 0;
    // Nothing starts here: the coroutines first run inside io.run(), all on the calling thread.
    for (std::size_t i = 0; i < width; ++i) asio::co_spawn(io, run_true(done, threads_seen), asio::detached);
    // run() leaves the context stopped when its work runs out; without restart() the next
    // iteration's run() would return at once with done still 0.
    io.restart();
    io.run();
    // A detached coroutine reports to nobody, so a child that failed shows only as a missing
    // count.
    if (done != width) state.SkipWithError("a child failed");
  }
  // Items are children, not iterations: 10 iterations at width 64 count as 640.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(width));
  state.counters["threads"] = static_cast<double>(threads_seen);
}
BENCHMARK(BM_RunOutputAsync)->Arg(1)->Arg(64)->UseRealTime();

void BM_Capture64MiBBlocking(benchmark::State& state) {
  for (auto _ : state) {
    auto r = jorv::run_output("sh", kCapture64MiB);
    if (!r || r->stdout_text.size() != (64u << 20)) state.SkipWithError("short capture");
  }
  state.SetBytesProcessed(state.iterations() * (int64_t{64} << 20));
}
BENCHMARK(BM_Capture64MiBBlocking)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Capture64MiBAsync(benchmark::State& state) {
  asio::io_context io;
  for (auto _ : state) {
    // Starts at zero in each iteration, and a failed run adds nothing, so the size check below
    // catches it.
    std::size_t bytes = 0;
    asio::co_spawn(io, capture(bytes), asio::detached);
    io.restart();
    io.run();
    if (bytes != (64u << 20)) state.SkipWithError("short capture");
  }
  state.SetBytesProcessed(state.iterations() * (int64_t{64} << 20));
}
BENCHMARK(BM_Capture64MiBAsync)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
