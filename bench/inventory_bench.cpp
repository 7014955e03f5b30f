// One full collection as the connection task runs it inline: telemetry plus the four inventory
// snapshots. Its time holds up the connection's other timers, so it is measured whole, with the
// host's own tools (ifconfig once per interface, brew when present). The CPU sampling pause is a
// fixed part of it; the second figure leaves it out to show the cost of the work itself.

#include <benchmark/benchmark.h>

#include "agent/collect/inventory.h"

namespace {

using namespace jorv::inventory;

void collect_all(const CollectorSources& sources) {
  benchmark::DoNotOptimize(collect_telemetry(sources));
  benchmark::DoNotOptimize(collect_hardware_snapshot(sources));
  benchmark::DoNotOptimize(collect_software_snapshot());
  benchmark::DoNotOptimize(collect_service_snapshot());
  benchmark::DoNotOptimize(collect_scheduled_task_snapshot());
}

void BM_FullInventoryAndTelemetry(benchmark::State& state) {
  for (auto _ : state) collect_all(CollectorSources{});
}
BENCHMARK(BM_FullInventoryAndTelemetry)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_FullInventoryAndTelemetryWithoutCpuPause(benchmark::State& state) {
  CollectorSources sources;
  sources.timings.cpu_sample_interval = std::chrono::milliseconds(0);
  for (auto _ : state) collect_all(sources);
}
BENCHMARK(BM_FullInventoryAndTelemetryWithoutCpuPause)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NicList(benchmark::State& state) {
  auto system = jorv::platform::make_system_info();
  for (auto _ : state) benchmark::DoNotOptimize(collect_nics(*system));
  state.counters["interfaces"] = static_cast<double>(system->network_interfaces().size());
}
BENCHMARK(BM_NicList)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
