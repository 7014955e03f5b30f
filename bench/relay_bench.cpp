// Relay frames per second at 1920x1080, unpaced: the whole path of one picture (the capture
// delivery's BGRA-to-RGBA copy into the newest-frame slot, black-frame sampling, fitting, the
// duplicate hash, JPEG, base64 and the bounded queue) against tjCompress2 alone on the same
// pictures with the same settings, in the same run. Goal: the relay at least 0.9x tjCompress2.
// The delivery runs on the capture stream's thread in the agent, so the main figure has it on a
// thread of its own; the one-thread figure shows the whole cost of a picture in one turn.
// This machine's speed drifts by a quarter within a minute, so by default the runs are repeated
// and interleaved at random and the medians compared; flags given on the command line win.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "agent/media/relay_stream.h"
#include "bench/support/standin_capture.h"
#include "platform/turbojpeg_library.h"

namespace {

using namespace jorv;
using namespace jorv::media;
using namespace jorv::bench;

constexpr int kQuality = 80;  // the relay's default

enum class Capture { OwnThread, SameTurn, Ready };

// OwnThread: the delivery runs on a thread of its own, one picture ahead of the relay, as
// the capture stream does in the agent. SameTurn: each turn first delivers its own picture.
// Ready: the pictures were converted beforehand, which leaves the relay's own part alone.
void relay_pipeline(benchmark::State& state, Capture capture) {
  auto encoder = JpegEncoder::create();
  if (!encoder) {
    state.SkipWithError(encoder.error().full().c_str());
    return;
  }
  auto [sender, receiver] = async::make_bounded_queue<AgentMessage>(32);
  SlotSource source;
  NoPacing clock;
  RelayLoop loop({"dev-1", "s-1"}, RelayControl{kWidth, kHeight, 30, std::nullopt}, std::nullopt, sender,
                 RelayWatches{async::WatchCell<RelayControl>(RelayControl{kWidth, kHeight, 30, std::nullopt}),
                              async::WatchCell<uint32_t>(0)},
                 std::make_shared<std::atomic<bool>>(false), clock, *encoder);
  (void)loop.start(source);
  (void)receiver.try_receive();

  std::vector<CapturedFrame> ready;
  if (capture == Capture::Ready) {
    for (int i = 0; i < kPictures; ++i) {
      source.deliver(i);
      ready.push_back(*source.slot.take(std::chrono::seconds(0)));
    }
  }
  std::optional<PictureFeeder> feeder;
  if (capture == Capture::OwnThread) feeder.emplace(source);
  int i = 0;
  // One picture through the whole path; the bytes of its message, none when the relay failed.
  auto one_frame = [&]() -> std::optional<std::size_t> {
    for (;;) {
      if (capture == Capture::SameTurn) source.deliver(i++);
      CapturedFrame* lent = nullptr;
      if (capture == Capture::Ready) {
        lent = &ready[i++ % kPictures];
        source.slot.put(std::move(*lent));
      }
      const bool turned = static_cast<bool>(loop.turn());
      if (lent != nullptr) lent->data = source.slot.spare_buffer();  // the relay handed it back
      if (!turned) return std::nullopt;
      if (auto message = receiver.try_receive())
        return std::get<agent_msg::RemoteDesktopFrame>(*message).data_base64.size();
    }
  };
  // The first picture pays for the encoder's and the pages' first use: keep it out of the figure.
  bool ok = one_frame().has_value();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto sent = ok ? one_frame() : std::nullopt;
    if (!sent) {
      state.SkipWithError("the relay failed");
      break;
    }
    bytes += *sent;
  }
  feeder.reset();
  state.SetItemsProcessed(state.iterations());
  state.counters["base64_bytes_per_frame"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

void BM_RelayPipeline(benchmark::State& state) { relay_pipeline(state, Capture::OwnThread); }
BENCHMARK(BM_RelayPipeline)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RelayPipelineOneThread(benchmark::State& state) { relay_pipeline(state, Capture::SameTurn); }
BENCHMARK(BM_RelayPipelineOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RelayWithoutCapture(benchmark::State& state) { relay_pipeline(state, Capture::Ready); }
BENCHMARK(BM_RelayWithoutCapture)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TjCompress2Alone(benchmark::State& state) {
  auto api = platform::media::turbojpeg();
  if (!api) {
    state.SkipWithError(api.error().full().c_str());
    return;
  }
  const auto* tj = *api;
  // The same pictures as the relay compresses them: RGBA after the capture's conversion.
  std::vector<std::vector<uint8_t>> rgba(kPictures, std::vector<uint8_t>(std::size_t{kWidth} * kHeight * 4));
  for (int i = 0; i < kPictures; ++i)
    bgra_to_rgba({bgra_pictures()[i].data(), kWidth, kHeight, std::size_t{kWidth} * 4}, rgba[i].data());
  tjhandle handle = tj->tjInitCompress();
  const unsigned long capacity = tj->tjBufSize(kWidth, kHeight, TJSAMP_444);
  unsigned char* buffer = tj->tjAlloc(static_cast<int>(capacity));
  int i = 0;
  for (auto _ : state) {
    unsigned long size = capacity;
    if (tj->tjCompress2(handle, rgba[i++ % kPictures].data(), kWidth, kWidth * 4, kHeight, TJPF_RGBX, &buffer, &size,
                        TJSAMP_444, kQuality, TJFLAG_NOREALLOC) != 0) {
      state.SkipWithError(tj->tjGetErrorStr2(handle));
      break;
    }
    benchmark::DoNotOptimize(buffer);
  }
  tj->tjFree(buffer);
  tj->tjDestroy(handle);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TjCompress2Alone)->Unit(benchmark::kMillisecond)->UseRealTime();

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With repetitions the median stands for the benchmark; without, its one run.
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      const std::string name = r.run_name.function_name;
      const double fps = benchmark::GetTimeUnitMultiplier(r.time_unit) / r.GetAdjustedRealTime();
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        fps_[name] = fps;
        medians_.insert(name);
      } else if (r.run_type == Run::RT_Iteration && !medians_.contains(name)) {
        fps_[name] = fps;
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double relay = fps_["BM_RelayPipeline"];
    const double serial = fps_["BM_RelayPipelineOneThread"];
    const double relay_only = fps_["BM_RelayWithoutCapture"];
    const double alone = fps_["BM_TjCompress2Alone"];
    if (relay > 0 && alone > 0) {
      std::printf("\nSummary (1920x1080, quality %d, 4:4:4, unpaced)\n", kQuality);
      std::printf("  relay, capture on its own thread  %6.1f frames/s  ratio %.2f (goal >= 0.90)\n", relay, relay / alone);
      if (serial > 0) std::printf("  relay, capture in the same turn   %6.1f frames/s  ratio %.2f\n", serial, serial / alone);
      if (relay_only > 0) {
        std::printf("  relay, pictures converted before  %6.1f frames/s  ratio %.2f\n", relay_only, relay_only / alone);
      }
      std::printf("  tjCompress2 alone                 %6.1f frames/s\n", alone);
    }
  }

 private:
  std::map<std::string, double> fps_;
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  char repetitions[] = "--benchmark_repetitions=12";
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  char min_time[] = "--benchmark_min_time=0.3";
  char aggregates[] = "--benchmark_report_aggregates_only=true";
  args.insert(args.begin() + 1, {repetitions, interleave, min_time, aggregates});
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
