// WebRTC glass-to-glass on loopback: the stand-in screen's picture, numbered on its strip, is
// encoded with the agent's encoder, sent through the webrtcbin adapter, received by a second
// webrtcbin, decoded with avdec_h264 and read back from the strip; the latency of a picture is
// from the moment it was drawn to the moment it was decoded, in the same process. p50 and p95 at
// 1280x720 and 1920x1080, 30 frames/s, against the median encode time in the same run.
// Goal: p50 <= 1.5 x median encode + one frame interval (33.3 ms).
// Run as root inside `unshare --net sh -c 'ip link set lo up; exec build/rel/bench/webrtc_bench'`,
// or anywhere loopback UDP works.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "agent/media/video_encoder.h"
#include "agent/media/webrtc/gst_webrtc_stack.h"
#include "platform/gstreamer_library.h"
#include "platform/standin/frame_strip.h"
#include "tests/agent/support/webrtcbin_receiver.h"

namespace {

using namespace jorv;
using namespace jorv::media;
using namespace jorv::media::webrtc;
using Clock = std::chrono::steady_clock;

template <class T>
T await_step(const std::function<void(Completion<T>)>& step) {
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto future = promise->get_future();
  step([promise](Result<T> result) { promise->set_value(std::move(result)); });
  if (future.wait_for(std::chrono::seconds(15)) != std::future_status::ready) throw std::runtime_error("step timed out");
  auto result = future.get();
  if (!result) throw std::runtime_error(result.error().full());
  return std::move(*result);
}

// The browser: decodes into BGRA and notes when each picture, known by its strip, was decoded.
struct DecodedPictures {
  uint32_t width, height;
  std::mutex mutex;
  std::map<uint32_t, Clock::time_point> at;

  void note(GstBuffer* buffer) {
    const Clock::time_point now = Clock::now();
    const auto& g = jorv::testing::gst();
    GstMapInfo map{};
    if (!g.core.gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
    const auto number = platform::standin::read_frame_strip(
        platform::standin::PixelView{map.data, width, height, std::size_t{width} * 4, 4});
    g.core.gst_buffer_unmap(buffer, &map);
    if (!number) return;
    std::lock_guard lock(mutex);
    at.emplace(*number, now);
  }
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

void BM_WebRtcGlassToGlass(benchmark::State& state) {
  const auto width = static_cast<uint32_t>(state.range(0));
  const auto height = static_cast<uint32_t>(state.range(1));
  constexpr int kFrames = 240;
  constexpr auto kInterval = std::chrono::microseconds(33'333);
  for (auto _ : state) {
    auto stack = make_gst_webrtc_stack(GstStackSettings{true, "/tmp"});
    if (!stack) return state.SkipWithError(stack.error().full().c_str());
    DecodedPictures decoded{width, height, {}, {}};
    jorv::testing::WebrtcbinReceiver receiver(true, [&decoded](GstBuffer* buffer) { decoded.note(buffer); });
    const std::string offer = receiver.offer();
    if (offer.empty()) return state.SkipWithError("the receiver made no offer");
    const CodecCapability capability{"video/H264", 90000, 0, "packetization-mode=1;profile-level-id=42e01f", {}};
    auto pc = await_step<std::shared_ptr<PeerConnection>>(
        [&](auto done) { (*stack)->create_peer_connection({}, std::move(done)); });
    auto track = await_step<std::shared_ptr<VideoTrack>>(
        [&](auto done) { pc->add_video_track(capability, "video", "jorv-remote-desktop", std::move(done)); });
    auto local_candidates = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
    pc->set_local_candidate_handler([local_candidates](LocalCandidateEvent event) {
      if (!event || !*event) return;
      std::lock_guard lock(local_candidates->first);
      local_candidates->second.push_back((*event)->candidate);
    });
    auto parsed = pc->parse_offer(offer);
    if (!parsed || !pc->choose_offer_codec(*parsed)) return state.SkipWithError("the offer was refused");
    await_step<Unit>([&](auto done) { pc->set_remote_description(*parsed, std::move(done)); });
    auto answer = await_step<SessionDescription>([&](auto done) { pc->create_answer(std::move(done)); });
    await_step<Unit>([&](auto done) { pc->set_local_description(answer, std::move(done)); });
    receiver.set_answer(answer.sdp);

    auto encoder = open_encoder(EncoderConfig{VideoCodec::H264Software, width, height, width, height, 30,
                                              default_bitrate_kbps(VideoCodec::H264Software, width, height)});
    if (!encoder) return state.SkipWithError(encoder.error().full().c_str());
    std::vector<uint8_t> picture(std::size_t{width} * height * 4);
    std::map<uint32_t, Clock::time_point> drawn;
    std::vector<double> encode_ms;
    for (uint32_t frame = 1; frame <= kFrames; ++frame) {
      const Clock::time_point start = Clock::now();
      {
        std::lock_guard lock(local_candidates->first);
        for (const auto& c : std::exchange(local_candidates->second, {})) {
          receiver.add_candidate(c);
        }
      }
      for (auto& [m_line, c] : receiver.take_candidates()) {
        await_step<Unit>([&](auto done) {
          pc->add_ice_candidate(RemoteIceCandidate{c, std::nullopt, static_cast<uint16_t>(m_line)}, std::move(done));
        });
      }
      platform::standin::draw_standin_picture(picture.data(), width, height, frame);
      drawn[frame] = Clock::now();
      const Clock::time_point encode_start = Clock::now();
      auto packets = encoder->encode_frame(picture);
      encode_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - encode_start).count());
      if (packets) {
        for (const EncodedPacket& packet : *packets) (void)track->write_sample(packet.data, kInterval);
      }
      pace_frame(start, kInterval);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<double> latency_ms;
    {
      std::lock_guard lock(decoded.mutex);
      for (const auto& [number, at] : decoded.at) {
        // The first second goes to ICE and DTLS.
        if (number > 30 && drawn.contains(number)) {
          latency_ms.push_back(std::chrono::duration<double, std::milli>(at - drawn[number]).count());
        }
      }
    }
    pc->close();
    const double encode_p50 = percentile(encode_ms, 0.5);
    state.counters["frames_decoded"] = static_cast<double>(latency_ms.size());
    state.counters["p50_ms"] = percentile(latency_ms, 0.5);
    state.counters["p95_ms"] = percentile(latency_ms, 0.95);
    state.counters["encode_p50_ms"] = encode_p50;
    state.counters["goal_p50_ms"] = 1.5 * encode_p50 + 33.3;
  }
}
BENCHMARK(BM_WebRtcGlassToGlass)->Args({1280, 720})->Args({1920, 1080})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
