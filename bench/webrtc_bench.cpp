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

#include "agent/media/gst_webrtc_stack.h"
#include "agent/media/video_encoder.h"
#include "platform/gstreamer_library.h"
#include "platform/standin/frame_strip.h"

namespace {

using namespace jorv;
using namespace jorv::media;
using namespace jorv::media::webrtc;
using platform::media::Gstreamer;
using Clock = std::chrono::steady_clock;

const Gstreamer& gst() { return **platform::media::gstreamer(); }
GObject* object(void* p) { return static_cast<GObject*>(p); }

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

std::string offer_of(GstElement* webrtcbin) {
  const Gstreamer& g = gst();
  std::promise<std::string> text;
  GstPromise* promise = g.core.gst_promise_new_with_change_func(
      [](GstPromise* p, gpointer data) {
        const Gstreamer& g = gst();
        const GstStructure* reply = g.core.gst_promise_get_reply(p);
        const auto* d = static_cast<const GstWebRTCSessionDescription*>(
            g.gobject.g_value_get_boxed(g.core.gst_structure_get_value(reply, "offer")));
        gchar* sdp = g.sdp.gst_sdp_message_as_text(d->sdp);
        static_cast<std::promise<std::string>*>(data)->set_value(sdp);
        g.glib.g_free(sdp);
      },
      &text, nullptr);
  g.gobject.g_signal_emit_by_name(webrtcbin, "create-offer", nullptr, promise);
  std::string out = text.get_future().get();
  g.core.gst_mini_object_unref(GST_MINI_OBJECT_CAST(promise));
  return out;
}

void set_description(GstElement* webrtcbin, const char* signal, GstWebRTCSDPType type, const std::string& text) {
  const Gstreamer& g = gst();
  GstSDPMessage* message = nullptr;
  g.sdp.gst_sdp_message_new_from_text(text.c_str(), &message);
  GstWebRTCSessionDescription* description = g.webrtc.gst_webrtc_session_description_new(type, message);
  g.gobject.g_signal_emit_by_name(webrtcbin, signal, description, nullptr);
  g.webrtc.gst_webrtc_session_description_free(description);
}

// The browser: decodes into BGRA and reads each picture's number off its strip.
struct Receiver {
  GstElement* pipeline = nullptr;
  GstElement* webrtcbin = nullptr;
  uint32_t width, height;
  std::mutex mutex;
  std::vector<std::pair<guint, std::string>> candidates;
  std::map<uint32_t, Clock::time_point> decoded;

  Receiver(uint32_t w, uint32_t h) : width(w), height(h) {
    const Gstreamer& g = gst();
    pipeline = g.core.gst_pipeline_new("receiver");
    webrtcbin = g.core.gst_element_factory_make("webrtcbin", nullptr);
    g.core.gst_bin_add(reinterpret_cast<GstBin*>(pipeline), webrtcbin);
    g.core.gst_util_set_object_arg(object(webrtcbin), "bundle-policy", "max-bundle");
    GstWebRTCICE* ice = nullptr;
    g.gobject.g_object_get(object(webrtcbin), "ice-agent", &ice, nullptr);
    gboolean added = FALSE;
    g.gobject.g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
    g.core.gst_object_unref(ice);
    g.gobject.g_signal_connect_data(webrtcbin, "on-ice-candidate", reinterpret_cast<GCallback>(on_candidate), this,
                                    nullptr, GConnectFlags{});
    g.gobject.g_signal_connect_data(webrtcbin, "pad-added", reinterpret_cast<GCallback>(on_pad), this, nullptr,
                                    GConnectFlags{});
    GstCaps* caps = g.core.gst_caps_from_string(
        "application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000,"
        "packetization-mode=(string)1,profile-level-id=(string)42e01f");
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g.gobject.g_signal_emit_by_name(webrtcbin, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps,
                                    &transceiver);
    g.core.gst_mini_object_unref(GST_MINI_OBJECT_CAST(caps));
    if (transceiver != nullptr) g.core.gst_object_unref(transceiver);
    g.core.gst_element_set_state(pipeline, GST_STATE_PLAYING);
  }
  ~Receiver() {
    gst().core.gst_element_set_state(pipeline, GST_STATE_NULL);
    gst().core.gst_object_unref(pipeline);
  }

  static void on_candidate(GstElement*, guint m_line, gchar* candidate, gpointer data) {
    auto& self = *static_cast<Receiver*>(data);
    std::lock_guard lock(self.mutex);
    self.candidates.emplace_back(m_line, candidate);
  }

  static void on_pad(GstElement*, GstPad* pad, gpointer data) {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    auto& self = *static_cast<Receiver*>(data);
    const Gstreamer& g = gst();
    GstElement* decode = g.core.gst_parse_bin_from_description(
        "rtph264depay ! avdec_h264 ! videoconvert ! video/x-raw,format=BGRA ! "
        "fakesink name=frames signal-handoffs=true sync=false",
        TRUE, nullptr);
    g.core.gst_bin_add(reinterpret_cast<GstBin*>(self.pipeline), decode);
    GstElement* sink = g.core.gst_bin_get_by_name(reinterpret_cast<GstBin*>(decode), "frames");
    g.gobject.g_signal_connect_data(sink, "handoff", reinterpret_cast<GCallback>(on_frame), data, nullptr,
                                    GConnectFlags{});
    g.core.gst_object_unref(sink);
    g.core.gst_element_sync_state_with_parent(decode);
    GstPad* input = g.core.gst_element_get_static_pad(decode, "sink");
    g.core.gst_pad_link(pad, input);
    g.core.gst_object_unref(input);
  }

  static void on_frame(GstElement*, GstBuffer* buffer, GstPad*, gpointer data) {
    const Clock::time_point now = Clock::now();
    auto& self = *static_cast<Receiver*>(data);
    const Gstreamer& g = gst();
    GstMapInfo map{};
    if (!g.core.gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
    const auto number = platform::standin::read_frame_strip(
        platform::standin::PixelView{map.data, self.width, self.height, std::size_t{self.width} * 4, 4});
    g.core.gst_buffer_unmap(buffer, &map);
    if (!number) return;
    std::lock_guard lock(self.mutex);
    self.decoded.emplace(*number, now);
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
    Receiver receiver(width, height);
    const std::string offer = offer_of(receiver.webrtcbin);
    set_description(receiver.webrtcbin, "set-local-description", GST_WEBRTC_SDP_TYPE_OFFER, offer);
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
    set_description(receiver.webrtcbin, "set-remote-description", GST_WEBRTC_SDP_TYPE_ANSWER, answer.sdp);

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
          gst().gobject.g_signal_emit_by_name(receiver.webrtcbin, "add-ice-candidate", 0u, c.c_str());
        }
      }
      std::vector<std::pair<guint, std::string>> remote;
      {
        std::lock_guard lock(receiver.mutex);
        remote = std::exchange(receiver.candidates, {});
      }
      for (auto& [m_line, c] : remote) {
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
      std::lock_guard lock(receiver.mutex);
      for (const auto& [number, at] : receiver.decoded) {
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
