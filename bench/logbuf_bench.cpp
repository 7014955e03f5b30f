// The ring sits on every log call: appending must stay constant-time once it is full, and a
// snapshot copies at most its capacity.

#include <benchmark/benchmark.h>

#include "agent/logging/logbuf.h"
#include "agent/logging/logging.h"

namespace {

void BM_RingAppendWhenFull(benchmark::State& state) {
  jorv::LogBuffer ring;
  const std::string line = "2025-03-01T10:15:00.123401Z  INFO jorv_agent::run: heartbeat sent seq=42\n";
  // The ring is filled before the timed loop starts, so every timed write goes to a ring that has
  // already taken kCapacity lines.
  for (std::size_t i = 0; i < jorv::LogBuffer::kCapacity; ++i) ring.write(line);
  for (auto _ : state) ring.write(line);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RingAppendWhenFull);

void BM_RingSnapshotFull(benchmark::State& state) {
  jorv::LogBuffer ring;
  // The numbered lines are built and written before timing, so the loop measures snapshot() alone;
  // DoNotOptimize keeps the unused result from being optimised away.
  for (std::size_t i = 0; i < jorv::LogBuffer::kCapacity; ++i) ring.write("line " + std::to_string(i) + "\n");
  for (auto _ : state) benchmark::DoNotOptimize(ring.snapshot());
}
BENCHMARK(BM_RingSnapshotFull);

void BM_FormatLine(benchmark::State& state) {
  const std::vector<jorv::log::Field> fields = {jorv::log::kv("session_id", "abc-123"), jorv::log::kv("bytes", 4096)};
  // The timestamp is taken once here, so the loop times the formatting and not the reading of the
  // clock.
  const jorv::log::LineParts parts{jorv::wire::Timestamp::now(), jorv::log::Level::Info, "jorv_agent::run",
                                   "frame sent", fields};
  for (auto _ : state) benchmark::DoNotOptimize(jorv::log::format_line(parts, true, false));
}
BENCHMARK(BM_FormatLine);

}  // namespace

BENCHMARK_MAIN();
