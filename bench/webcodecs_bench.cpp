// WebCodecs frames per second at 1920x1080 H.264, unpaced: the whole path of one picture (the
// stand-in screen's picture delivered into the newest-frame slot on a thread of its own, the
// encode loop with `encode_frame` on its thread, the two-slot channel, and the chunk built,
// base64-encoded and serialised as the helper writes it) against `encode_frame` alone on the same
// pictures held in memory, in the same run. Goal: the whole path at least 0.9x encode_frame alone.
// Also the scaler's share of encode_frame. Run with `taskset -c 0,1` for the two-core figures.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "agent/media/webcodecs_stream.h"
#include "bench/support/standin_capture.h"
#include "platform/ffmpeg_library.h"
#include "shared/agent_message.h"
#include "shared/wire/base64.h"

namespace {

using namespace jorv;
using namespace jorv::media;
using namespace jorv::bench;

// The pictures are converted once, on the first call, and then kept for the life of the process.
// Call it before a timed loop, or the first iteration pays for every conversion.
const std::vector<std::vector<uint8_t>>& rgba_pictures() {
  static const auto pictures = [] {
    // Four bytes a pixel with no padding between rows. Widening kWidth to size_t first keeps the
    // product out of 32-bit arithmetic.
    std::vector<std::vector<uint8_t>> out(kPictures, std::vector<uint8_t>(std::size_t{kWidth} * kHeight * 4));
    for (int i = 0; i < kPictures; ++i)
      bgra_to_rgba({bgra_pictures()[i].data(), kWidth, kHeight, std::size_t{kWidth} * 4}, out[i].data());
    return out;
  }();
  return pictures;
}

// Both size pairs are the same, and the codec, the rate of 30 and the picture size match what
// BM_WebCodecsPipeline passes to its loop, so the two benchmarks stay comparable.
EncoderConfig full_hd() {
  return {VideoCodec::H264Software, kWidth, kHeight, kWidth, kHeight, 30,
          default_bitrate_kbps(VideoCodec::H264Software, kWidth, kHeight)};
}

// The next packet the loop hands over, as the task takes it.
EncodedPacket next_packet(async::Receiver<EncodeEvent>& receiver) {
  // Only a packet ends this loop, so call it while the encode loop is running. Events of other
  // kinds are taken off the channel and dropped.
  for (;;) {
    std::optional<EncodeEvent> event = receiver.try_receive();
    if (event && std::holds_alternative<EncodedPacket>(*event)) return std::get<EncodedPacket>(std::move(*event));
    // Sleeps only when the channel was empty; after an event of another kind it tries again at
    // once.
    if (!event) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

// Both H.264 benchmarks discard this many frames before timing, which keeps opening the encoder
// and its first pictures out of the figures.
constexpr int kWarmUpFrames = 10;

void BM_WebCodecsPipeline(benchmark::State& state) {
  (void)rgba_pictures();
  auto [events, receiver] = async::make_bounded_queue<EncodeEvent>(kEncodeEventCapacity);
  // The flag and the error slot are shared with the encode thread: the flag tells it to end, the
  // slot brings back why it failed.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto slot = std::make_shared<EncodeErrorSlot>();
  SlotSource source;
  NoPacing clock;
  WebCodecsLoopInputs inputs{"s-1", std::move(events), slot, stop, async::WatchCell<uint32_t>(0), 0, 0, 30,
                             VideoCodec::H264Software, {kWidth, kHeight}, {kWidth, kHeight}, {}};
  std::optional<PictureFeeder> feeder(std::in_place, source);  // delivers one picture ahead
  // The thread uses source and clock by reference, so it must be joined before this function
  // returns. The lambda is mutable because it moves its captured inputs on into the loop.
  std::thread encode_thread([&, inputs = std::move(inputs)]() mutable {
    webcodecs_encode_loop(std::move(inputs), source, clock, {});
  });

  for (int i = 0; i < kWarmUpFrames; ++i) (void)next_packet(receiver);
  std::size_t bytes = 0;
  // The stages overlap on their own threads, so an iteration measures the interval between
  // finished packets, not the latency of one picture.
  for (auto _ : state) {
    const EncodedPacket packet = next_packet(receiver);
    agent_msg::RemoteDesktopVideoChunk chunk{"dev-1", "s-1", packet.width, packet.height, VideoCodec::H264Software,
                                             packet.is_keyframe, {}, Envelope::now()};
    // The chunk was built with empty data; the base64 text is appended straight into its field,
    // and the chunk is then moved into the message.
    wire::append_base64(chunk.data_base64, packet.data);
    const std::string line = encode_agent_message(AgentMessage(std::move(chunk)));
    bytes += line.size();
    benchmark::DoNotOptimize(line.data());
  }
  // The stop flag and the closed receiver come before the join, so that the loop has been told to
  // end by the time this thread waits for it.
  stop->store(true);
  receiver.close();
  feeder.reset();
  encode_thread.join();
  // Read after the join, when the encode thread can no longer write an error.
  if (auto error = slot->take()) state.SkipWithError(error->c_str());
  state.SetItemsProcessed(state.iterations());
  state.counters["line_bytes_per_frame"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
// The time unit, MinTime and UseRealTime settings matter to SummaryReporter: the last two become
// part of the name it looks up, "/min_time:3.000/real_time".
BENCHMARK(BM_WebCodecsPipeline)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_EncodeFrameAlone(benchmark::State& state) {
  auto encoder = open_encoder(full_hd());
  if (!encoder) {
    state.SkipWithError(encoder.error().full().c_str());
    return;
  }
  // The index runs on from the warm-up into the timed loop, so the encoder sees the pictures in
  // unbroken rotation.
  int i = 0;
  for (; i < kWarmUpFrames; ++i) (void)encoder->encode_frame(rgba_pictures()[i % kPictures]);
  for (auto _ : state) {
    auto packets = encoder->encode_frame(rgba_pictures()[i++ % kPictures]);
    if (!packets) {
      state.SkipWithError(packets.error().full().c_str());
      break;
    }
    benchmark::DoNotOptimize(packets->data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeFrameAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The RGBA-to-YUV 4:2:0 conversion alone, set up as the encoder sets it up, with `threads`
// scaler threads (0: one per core, as the encoder does).
void BM_ScalerAlone(benchmark::State& state) {
  auto api = platform::media::ffmpeg();
  if (!api) {
    state.SkipWithError(api.error().full().c_str());
    return;
  }
  const auto& f = **api;
  // hardware_concurrency() may return 0 when the count is unknown, hence the floor of one. On
  // eight cores, argument 0 gives 8 threads and argument 1 gives 1.
  const int64_t threads = state.range(0) == 0 ? std::max(1U, std::thread::hardware_concurrency()) : state.range(0);
  SwsContext* sws = f.scale.sws_alloc_context();
  f.util.av_opt_set_int(sws, "srcw", kWidth, 0);
  f.util.av_opt_set_int(sws, "srch", kHeight, 0);
  f.util.av_opt_set_int(sws, "src_format", AV_PIX_FMT_RGBA, 0);
  f.util.av_opt_set_int(sws, "dstw", kWidth, 0);
  f.util.av_opt_set_int(sws, "dsth", kHeight, 0);
  f.util.av_opt_set_int(sws, "dst_format", AV_PIX_FMT_YUV420P, 0);
  f.util.av_opt_set_int(sws, "sws_flags", SWS_BILINEAR, 0);
  f.util.av_opt_set_int(sws, "threads", threads, 0);
  // The options have to be set before this call, which builds the scaler from them.
  f.scale.sws_init_context(sws, nullptr, nullptr);
  AVFrame* src = f.util.av_frame_alloc();
  src->format = AV_PIX_FMT_RGBA;
  src->width = kWidth;
  src->height = kHeight;
  // The buffer is sized from format, width and height, so those are set first. Its rows may be
  // padded for the alignment, which is why the picture is copied row by row using linesize.
  f.util.av_frame_get_buffer(src, 32);
  AVFrame* dst = f.util.av_frame_alloc();
  dst->format = AV_PIX_FMT_YUV420P;
  dst->width = kWidth;
  dst->height = kHeight;
  f.util.av_frame_get_buffer(dst, 32);
  for (uint32_t row = 0; row < kHeight; ++row)
    std::memcpy(src->data[0] + std::ptrdiff_t{row} * src->linesize[0], rgba_pictures()[0].data() + row * kWidth * 4,
                kWidth * 4);
  for (auto _ : state) {
    if (f.scale.sws_scale_frame(sws, dst, src) < 0) {
      state.SkipWithError("sws_scale_frame failed");
      break;
    }
    benchmark::DoNotOptimize(dst->data[0]);
  }
  f.util.av_frame_free(&src);
  f.util.av_frame_free(&dst);
  f.scale.sws_freeContext(sws);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScalerAlone)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      // Failed runs and aggregates are left out. With repetitions, the last run of a name replaces
      // the earlier ones.
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      // The time is in the run's own unit: 5 ms is 5 / 1000 * 1000 = 5, and 5000 us is 5000 /
      // 1000000 * 1000 = 5.
      ms_[r.benchmark_name()] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1000.0;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // Indexing the map gives 0 for a benchmark that was filtered out or failed, and the checks
    // below then skip its lines.
    const double path = ms_["BM_WebCodecsPipeline/min_time:3.000/real_time"];
    const double alone = ms_["BM_EncodeFrameAlone/min_time:3.000/real_time"];
    const double scaler = ms_["BM_ScalerAlone/0/real_time"];
    const double scaler1 = ms_["BM_ScalerAlone/1/real_time"];
    if (path > 0 && alone > 0) {
      std::printf("\nSummary (1920x1080 H.264 libx264 ultrafast, unpaced, %u cores)\n", std::thread::hardware_concurrency());
      // The ratio compares rates, so the times are the other way up: 8 ms alone against 10 ms for
      // the path is 0.80, at 100 frames/s.
      std::printf("  whole path          %6.1f frames/s  ratio %.2f (goal >= 0.90)\n", 1000 / path, alone / path);
      std::printf("  encode_frame alone  %6.1f frames/s  (%.2f ms)\n", 1000 / alone, alone);
      if (scaler > 0) {
        std::printf("  scaler, all cores   %6.2f ms  (%.0f%% of encode_frame; x264 and copies the rest, %.2f ms)\n",
                    scaler, 100 * scaler / alone, alone - scaler);
      }
      if (scaler1 > 0) std::printf("  scaler, one thread  %6.2f ms\n", scaler1);
    }
  }

 private:
  std::map<std::string, double> ms_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
