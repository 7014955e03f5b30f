// The WebRTC stack interface over GStreamer's webrtcbin.

#include "agent/media/webrtc/gst_webrtc_stack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "agent/base/temp_directory.h"
#include "agent/media/media_timings.h"
#include "agent/media/webrtc/gst_ice_servers.h"
#include "agent/media/webrtc/ice_candidate_text.h"
#include "agent/media/webrtc/sdp_offer.h"
#include "agent/media/webrtc/webrtc_session.h"
#include "platform/gstreamer_library.h"
#include "platform/webrtc_network.h"

namespace jorv::media::webrtc {
namespace {

using platform::media::Gstreamer;
using Clock = std::chrono::steady_clock;

// ---- GStreamer set-up, once per process ----

Result<const Gstreamer*> init_gstreamer(const GstStackSettings& settings) {
  static const Result<const Gstreamer*> outcome = [&]() -> Result<const Gstreamer*> {
    auto g = platform::media::gstreamer();
    if (!g) return fail(std::move(g.error()));
    // Without a home (the helper runs as the console user, here `nobody`) every start would
    // rebuild the registry; a shared folder would let another user plant plugins.
    auto folder = private_registry_dir(settings.registry_parent);
    if (!folder) return fail(std::move(folder.error()).context("initialising GStreamer"));
    ::setenv("GST_REGISTRY", (*folder / "registry.bin").c_str(), 1);
    ::unsetenv("GST_DEBUG");
    ::unsetenv("GST_DEBUG_FILE");
    GError* error = nullptr;
    if ((*g)->core.gst_init_check(nullptr, nullptr, &error) == FALSE) {
      std::string text = error != nullptr ? error->message : "unknown error";
      return fail(Error(std::move(text)).context("initialising GStreamer"));
    }
    (*g)->core.gst_debug_set_active(FALSE);
    (*g)->core.gst_debug_set_default_threshold(GST_LEVEL_NONE);
    return *g;
  }();
  return outcome;
}

GObject* as_object(void* p) { return static_cast<GObject*>(p); }

// ---- promises: a completion called once from webrtcbin's thread ----

using ReplyHandler = std::function<void(Result<const GstStructure*>)>;

struct PromiseContext {
  const Gstreamer* g;
  ReplyHandler handler;
};

void on_promise_changed(GstPromise* promise, gpointer data) {
  auto* context = static_cast<PromiseContext*>(data);
  const Gstreamer& g = *context->g;
  // The promise has its result when this runs, so the wait returns at once.
  if (g.core.gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
    context->handler(fail("the stack dropped the request"));
    return;
  }
  const GstStructure* reply = g.core.gst_promise_get_reply(promise);
  if (reply != nullptr && g.core.gst_structure_has_field(reply, "error")) {
    const auto* error = static_cast<const GError*>(g.gobject.g_value_get_boxed(g.core.gst_structure_get_value(reply, "error")));
    context->handler(fail(Error(error != nullptr && error->message != nullptr ? error->message : "unknown error")));
    return;
  }
  context->handler(reply);
}

void delete_promise_context(gpointer data) { delete static_cast<PromiseContext*>(data); }

GstPromise* make_promise(const Gstreamer& g, ReplyHandler handler) {
  return g.core.gst_promise_new_with_change_func(on_promise_changed, new PromiseContext{&g, std::move(handler)},
                                                 delete_promise_context);
}

// ---- descriptions ----

Result<GstWebRTCSessionDescription*> to_gst_description(const Gstreamer& g, const SessionDescription& description) {
  GstSDPMessage* message = nullptr;
  if (g.sdp.gst_sdp_message_new_from_text(description.sdp.c_str(), &message) != GST_SDP_OK || message == nullptr) {
    return fail("the stack cannot read the SDP text");
  }
  const auto type = description.type == SdpType::Offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER;
  return g.webrtc.gst_webrtc_session_description_new(type, message);
}

std::string sdp_text(const Gstreamer& g, const GstWebRTCSessionDescription* description) {
  gchar* text = g.sdp.gst_sdp_message_as_text(description->sdp);
  std::string out = text != nullptr ? text : "";
  g.glib.g_free(text);
  return out;
}

PeerConnectionState state_of(GstWebRTCPeerConnectionState state) {
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return PeerConnectionState::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return PeerConnectionState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return PeerConnectionState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return PeerConnectionState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return PeerConnectionState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return PeerConnectionState::Closed;
  }
  return PeerConnectionState::Unspecified;
}

// ---- what webrtcbin's signal handlers reach: outlives the connection while a signal runs ----

struct Relay {
  const Gstreamer* g = nullptr;
  std::mutex mutex;  // held while a handler runs; handlers never block
  bool closed = false;
  bool connected = false;
  LocalCandidateHandler on_candidate;
  StateHandler on_state;
  // RTCP packets the peer has sent so far: a live browser sends some every second or so, with
  // or without report blocks, even while no video arrives. Read by the watchdog.
  std::atomic<uint64_t> rtcp_heard{0};

  void candidate(LocalCandidateEvent event) {
    std::lock_guard lock(mutex);
    if (!closed && on_candidate) on_candidate(std::move(event));
  }
  // Every state, a Connected after a Disconnected too: the session decides what an end means.
  void state(PeerConnectionState state) {
    std::lock_guard lock(mutex);
    if (closed) return;
    connected = state == PeerConnectionState::Connected;
    if (on_state) on_state(state);
  }
};

using RelayHandle = std::shared_ptr<Relay>;

void delete_relay_handle(gpointer data, GClosure*) { delete static_cast<RelayHandle*>(data); }
Relay& relay_of(gpointer data) { return **static_cast<RelayHandle*>(data); }

void on_ice_candidate(GstElement*, guint m_line, gchar* candidate, gpointer data) {
  if (candidate == nullptr) return;
  relay_of(data).candidate(IceCandidate{candidate, "", static_cast<uint16_t>(m_line)});
}

void on_connection_state(GObject* webrtcbin, GParamSpec*, gpointer data) {
  Relay& relay = relay_of(data);
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  relay.g->gobject.g_object_get(webrtcbin, "connection-state", &state, nullptr);
  relay.state(state_of(state));
}

// rtpbin's "on-ssrc-active": a sender or receiver report came from one of the peer's sources.
void on_peer_rtcp(GstElement*, guint, guint, gpointer data) {
  relay_of(data).rtcp_heard.fetch_add(1, std::memory_order_relaxed);
}

void on_gathering_state(GObject* webrtcbin, GParamSpec*, gpointer data) {
  Relay& relay = relay_of(data);
  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  relay.g->gobject.g_object_get(webrtcbin, "ice-gathering-state", &state, nullptr);
  if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) relay.candidate(std::nullopt);
}

// ---- the track: samples into the appsrc ----

struct TrackInput {
  const Gstreamer* g = nullptr;
  std::mutex mutex;
  GstElement* appsrc = nullptr;  // one reference, set once the codec is chosen
  bool closed = false;
};

class GstVideoTrack final : public VideoTrack {
 public:
  explicit GstVideoTrack(std::shared_ptr<TrackInput> input) : input_(std::move(input)) {}

  Result<Unit> write_sample(std::span<const uint8_t> data, std::chrono::nanoseconds duration) override {
    std::lock_guard lock(input_->mutex);
    if (input_->closed) return fail("the peer connection is closed");
    if (input_->appsrc == nullptr) return fail("the video track is not negotiated yet");
    const Gstreamer& g = *input_->g;
    GstBuffer* buffer = g.core.gst_buffer_new_memdup(data.data(), data.size());
    GST_BUFFER_DURATION(buffer) = static_cast<GstClockTime>(duration.count());
    // Takes the buffer; a leaky appsrc drops old samples rather than blocking.
    const GstFlowReturn flow = g.app.gst_app_src_push_buffer(reinterpret_cast<GstAppSrc*>(input_->appsrc), buffer);
    if (flow != GST_FLOW_OK) return fail("pushing a video sample: flow {}", static_cast<int>(flow));
    return Unit{};
  }

 private:
  std::shared_ptr<TrackInput> input_;
};

// ---- the codec's elements ----

struct CodecElements {
  VideoCodec codec;
  const char* input_caps;
  const char* parser;  // nullptr: none
  const char* payloader;
  const char* encoding_name;
};

std::optional<CodecElements> codec_elements(std::string_view mime_type) {
  if (mime_type == "video/H264") {
    return CodecElements{VideoCodec::H264Software, "video/x-h264,stream-format=byte-stream,alignment=au", "h264parse",
                         "rtph264pay", "H264"};
  }
  if (mime_type == "video/H265") {
    return CodecElements{VideoCodec::H265Hardware, "video/x-h265,stream-format=byte-stream,alignment=au", "h265parse",
                         "rtph265pay", "H265"};
  }
  if (mime_type == "video/VP9") return CodecElements{VideoCodec::Vp9, "video/x-vp9", nullptr, "rtpvp9pay", "VP9"};
  if (mime_type == "video/AV1") return CodecElements{VideoCodec::Av1, "video/x-av1", nullptr, nullptr, "AV1"};
  return std::nullopt;
}

// "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=109,
// packetization-mode=(string)1,…": the one format webrtcbin may answer with.
std::string codec_preference(const CodecElements& elements, const OfferedFormat& format) {
  std::string caps = fmt::format("application/x-rtp,media=video,encoding-name={},clock-rate=90000,payload={}",
                                 elements.encoding_name, format.payload_type);
  std::string_view fmtp = format.fmtp;
  while (!fmtp.empty()) {
    const std::size_t end = std::min(fmtp.find(';'), fmtp.size());
    std::string_view parameter = fmtp.substr(0, end);
    fmtp.remove_prefix(std::min(end + 1, fmtp.size()));
    while (parameter.starts_with(' ')) parameter.remove_prefix(1);
    const std::size_t equals = parameter.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    const std::string_view key = parameter.substr(0, equals), value = parameter.substr(equals + 1);
    // Only plain tokens: an offer must not be able to add fields of its own to the caps text.
    auto plain = [](std::string_view text) {
      return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
      });
    };
    if (plain(key) && plain(value)) caps += fmt::format(",{}=(string){}", key, value);
  }
  return caps;
}

// ---- the peer connection ----

class GstPeerConnection final : public PeerConnection, public std::enable_shared_from_this<GstPeerConnection> {
 public:
  // Takes `pipeline`'s reference and `rtpbin`'s (webrtcbin's own, which it keeps).
  GstPeerConnection(const Gstreamer& g, GstElement* pipeline, GstElement* webrtcbin, GstElement* rtpbin,
                    RelayHandle relay)
      : g_(g), pipeline_(pipeline), webrtcbin_(webrtcbin), rtpbin_(rtpbin), relay_(std::move(relay)) {
    input_->g = &g;
  }
  ~GstPeerConnection() override { close(); }

  void add_video_track(const CodecCapability& capability, std::string track_id, std::string stream_id,
                       Completion<std::shared_ptr<VideoTrack>> done) override {
    {
      std::lock_guard lock(mutex_);
      if (track_capability_) return done(fail("the peer connection already has a video track"));
      track_capability_ = capability;
      track_id_ = std::move(track_id);
      stream_id_ = std::move(stream_id);
    }
    done(std::shared_ptr<VideoTrack>(std::make_shared<GstVideoTrack>(input_)));
  }

  void set_local_candidate_handler(LocalCandidateHandler handler) override {
    std::lock_guard lock(relay_->mutex);
    if (!relay_->closed) relay_->on_candidate = std::move(handler);
  }

  void set_state_handler(StateHandler handler) override {
    std::lock_guard lock(relay_->mutex);
    if (!relay_->closed) relay_->on_state = std::move(handler);
  }

  Result<SessionDescription> parse_offer(std::string_view sdp) override {
    // webrtcbin's parser accepts any text and aborts on an empty one.
    if (auto shape = check_sdp_offer(sdp); !shape) return fail(std::move(shape.error()));
    // webrtcbin reads the text itself when the remote description is set.
    return SessionDescription{SdpType::Offer, std::string(sdp)};
  }

  Result<Unit> choose_offer_codec(const SessionDescription& offer) override {
    std::lock_guard lock(mutex_);
    if (closed_) return fail("the peer connection is closed");
    if (!track_capability_) return fail("the peer connection has no video track");
    auto elements = codec_elements(track_capability_->mime_type);
    if (!elements) return fail("no packetiser for {}", track_capability_->mime_type);
    auto chosen = choose_video_format(offer.sdp, elements->codec);
    if (!chosen) return fail(std::move(chosen.error()));
    if (auto built = build_chain(*elements, chosen->format); !built) {
      return fail(std::move(built.error()).context("building the video pipeline"));
    }
    remote_offer_ = offer.sdp;
    if (g_.core.gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      return fail("starting the video pipeline");
    }
    start_watchdog();
    return Unit{};
  }

  void set_remote_description(SessionDescription offer, Completion<Unit> done) override {
    auto description = to_gst_description(g_, offer);
    if (!description) return done(fail(std::move(description.error())));
    {
      std::lock_guard lock(mutex_);
      remote_offer_ = offer.sdp;
    }
    GstPromise* promise = make_promise(g_, [done = std::move(done)](Result<const GstStructure*> reply) {
      if (!reply) return done(fail(std::move(reply.error())));
      done(Unit{});
    });
    g_.gobject.g_signal_emit_by_name(webrtcbin_, "set-remote-description", *description, promise);
    g_.core.gst_mini_object_unref(GST_MINI_OBJECT_CAST(promise));
    g_.webrtc.gst_webrtc_session_description_free(*description);
  }

  void create_answer(Completion<SessionDescription> done) override {
    const Gstreamer* g = &g_;
    GstPromise* promise = make_promise(g_, [g, done = std::move(done)](Result<const GstStructure*> reply) {
      if (!reply) return done(fail(std::move(reply.error())));
      if (*reply == nullptr || !g->core.gst_structure_has_field(*reply, "answer")) {
        return done(fail("the stack gave no answer"));
      }
      const auto* answer = static_cast<const GstWebRTCSessionDescription*>(
          g->gobject.g_value_get_boxed(g->core.gst_structure_get_value(*reply, "answer")));
      if (answer == nullptr) return done(fail("the stack gave no answer"));
      done(SessionDescription{SdpType::Answer, sdp_text(*g, answer)});
    });
    g_.gobject.g_signal_emit_by_name(webrtcbin_, "create-answer", nullptr, promise);
    g_.core.gst_mini_object_unref(GST_MINI_OBJECT_CAST(promise));
  }

  void set_local_description(SessionDescription answer, Completion<Unit> done) override {
    auto description = to_gst_description(g_, answer);
    if (!description) return done(fail(std::move(description.error())));
    GstPromise* promise = make_promise(g_, [done = std::move(done)](Result<const GstStructure*> reply) {
      if (!reply) return done(fail(std::move(reply.error())));
      done(Unit{});
    });
    g_.gobject.g_signal_emit_by_name(webrtcbin_, "set-local-description", *description, promise);
    g_.core.gst_mini_object_unref(GST_MINI_OBJECT_CAST(promise));
    g_.webrtc.gst_webrtc_session_description_free(*description);
  }

  void local_description(Completion<std::optional<SessionDescription>> done) override {
    GstWebRTCSessionDescription* description = nullptr;
    g_.gobject.g_object_get(webrtcbin_, "local-description", &description, nullptr);
    if (description == nullptr) return done(std::optional<SessionDescription>());
    std::string sdp = without_ssrc_lines(sdp_text(g_, description));
    {
      std::lock_guard lock(mutex_);
      if (track_capability_) sdp = with_video_msid(sdp, stream_id_, track_id_);
    }
    SessionDescription out{description->type == GST_WEBRTC_SDP_TYPE_OFFER ? SdpType::Offer : SdpType::Answer,
                           std::move(sdp)};
    g_.webrtc.gst_webrtc_session_description_free(description);
    done(std::optional<SessionDescription>(std::move(out)));
  }

  void add_ice_candidate(RemoteIceCandidate candidate, Completion<Unit> done) override {
    // webrtcbin takes any text not starting "candidate:" as the end of the candidates and
    // answers nothing, so the text is checked and prefixed here.
    auto text = normalise_remote_candidate(candidate.candidate);
    if (!text) return done(fail(std::move(text.error())));
    std::optional<uint32_t> index;
    if (candidate.sdp_mline_index) index = *candidate.sdp_mline_index;
    uint32_t m_line = 0;
    {
      std::lock_guard lock(mutex_);
      m_line = m_line_for_candidate(remote_offer_, candidate.sdp_mid, index);
    }
    g_.gobject.g_signal_emit_by_name(webrtcbin_, "add-ice-candidate", static_cast<guint>(m_line), text->c_str());
    done(Unit{});
  }

  void close() override {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
    }
    LocalCandidateHandler candidate_handler;
    StateHandler state_handler;
    {
      std::lock_guard lock(relay_->mutex);
      relay_->closed = true;
      candidate_handler = std::move(relay_->on_candidate);
      state_handler = std::move(relay_->on_state);
    }
    stop_watchdog();
    {
      std::lock_guard lock(input_->mutex);
      input_->closed = true;
      if (input_->appsrc != nullptr) g_.core.gst_object_unref(input_->appsrc);
      input_->appsrc = nullptr;
    }
    // NULL stops webrtcbin's and libnice's threads and closes the sockets.
    g_.core.gst_element_set_state(pipeline_, GST_STATE_NULL);
    g_.gobject.g_signal_handlers_disconnect_matched(webrtcbin_, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                                    reinterpret_cast<gpointer>(on_ice_candidate), nullptr);
    g_.gobject.g_signal_handlers_disconnect_matched(webrtcbin_, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                                    reinterpret_cast<gpointer>(on_connection_state), nullptr);
    g_.gobject.g_signal_handlers_disconnect_matched(webrtcbin_, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                                    reinterpret_cast<gpointer>(on_gathering_state), nullptr);
    g_.gobject.g_signal_handlers_disconnect_matched(rtpbin_, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                                    reinterpret_cast<gpointer>(on_peer_rtcp), nullptr);
    g_.core.gst_object_unref(rtpbin_);
    g_.core.gst_object_unref(pipeline_);
  }

 private:
  GstElement* make(const char* factory) { return g_.core.gst_element_factory_make(factory, nullptr); }

  Result<Unit> build_chain(const CodecElements& elements, const OfferedFormat& format) {
    if (elements.payloader == nullptr) return fail("{} has no RTP packetiser in this build", elements.encoding_name);
    const bool h264 = elements.codec == VideoCodec::H264Software;
    GstElement* appsrc = make("appsrc");
    GstElement* parser = elements.parser != nullptr ? make(elements.parser) : nullptr;
    GstElement* payloader = make(elements.payloader);
    GstElement* setter = h264 ? make("capssetter") : nullptr;
    std::vector<std::pair<GstElement*, const char*>> chain = {{appsrc, "appsrc"}};
    if (elements.parser != nullptr) chain.emplace_back(parser, elements.parser);
    chain.emplace_back(payloader, elements.payloader);
    if (h264) chain.emplace_back(setter, "capssetter");
    for (const auto& [element, name] : chain) {
      if (element == nullptr) {
        for (const auto& [other, unused] : chain) {
          if (other != nullptr) g_.core.gst_object_unref(other);
        }
        return fail("no GStreamer element {}", name);
      }
    }
    for (const auto& [element, unused] : chain) g_.core.gst_bin_add(reinterpret_cast<GstBin*>(pipeline_), element);

    GstCaps* input_caps = g_.core.gst_caps_from_string(elements.input_caps);
    g_.gobject.g_object_set(as_object(appsrc), "caps", input_caps, "is-live", TRUE, "do-timestamp", TRUE,
                            "max-buffers", static_cast<guint64>(3), nullptr);
    g_.core.gst_mini_object_unref(GST_MINI_OBJECT_CAST(input_caps));
    g_.core.gst_util_set_object_arg(as_object(appsrc), "format", "time");
    g_.core.gst_util_set_object_arg(as_object(appsrc), "leaky-type", "downstream");
    // The encoder repeats SPS/PPS itself; the payloader must not split its multi-slice IDRs.
    if (elements.parser != nullptr) g_.gobject.g_object_set(as_object(payloader), "config-interval", 0, nullptr);
    if (elements.parser != nullptr) g_.core.gst_util_set_object_arg(as_object(payloader), "aggregate-mode", "zero-latency");
    g_.gobject.g_object_set(as_object(payloader), "mtu", 1200u, "pt", static_cast<guint>(format.payload_type), nullptr);
    if (h264) {
      // x264's SPS names its own profile (42c01f…); the answer must state the offered one or the
      // payloader refuses the SPS and no media flows.
      const auto profile = fmtp_value(format.fmtp, "profile-level-id").value_or("42e01f");
      const std::string caps_text = fmt::format("application/x-rtp,profile-level-id=(string){}", profile);
      GstCaps* caps = g_.core.gst_caps_from_string(caps_text.c_str());
      if (caps == nullptr) return fail("unusable profile-level-id {:?}", profile);
      g_.gobject.g_object_set(as_object(setter), "caps", caps, "join", TRUE, "replace", FALSE, nullptr);
      g_.core.gst_mini_object_unref(GST_MINI_OBJECT_CAST(caps));
    }
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
      if (g_.core.gst_element_link(chain[i].first, chain[i + 1].first) == FALSE) {
        return fail("linking {} to {}", chain[i].second, chain[i + 1].second);
      }
    }

    // The transceiver the requested pad brings: a second one from add-transceiver would carry
    // the answer while the media went nowhere.
    GstPad* sink = g_.core.gst_element_request_pad_simple(webrtcbin_, "sink_%u");
    if (sink == nullptr) return fail("webrtcbin gave no sink pad");
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_.gobject.g_object_get(as_object(sink), "transceiver", &transceiver, nullptr);
    if (transceiver == nullptr) {
      g_.core.gst_object_unref(sink);
      return fail("webrtcbin's sink pad has no transceiver");
    }
    const std::string preference = codec_preference(elements, format);
    GstCaps* preference_caps = g_.core.gst_caps_from_string(preference.c_str());
    g_.gobject.g_object_set(as_object(transceiver), "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                            "do-nack", TRUE, "codec-preferences", preference_caps, nullptr);
    if (preference_caps != nullptr) g_.core.gst_mini_object_unref(GST_MINI_OBJECT_CAST(preference_caps));
    g_.core.gst_object_unref(transceiver);
    GstPad* source = g_.core.gst_element_get_static_pad(chain.back().first, "src");
    const GstPadLinkReturn linked = g_.core.gst_pad_link(source, sink);
    g_.core.gst_object_unref(source);
    g_.core.gst_object_unref(sink);
    if (linked != GST_PAD_LINK_OK) return fail("linking the payloader to webrtcbin: {}", static_cast<int>(linked));

    std::lock_guard lock(input_->mutex);
    input_->appsrc = static_cast<GstElement*>(g_.core.gst_object_ref(appsrc));
    return Unit{};
  }

  // ---- liveness ----

  void start_watchdog() {
    watchdog_ = std::thread([this] { watch(); });
  }

  void stop_watchdog() {
    {
      std::lock_guard lock(watch_mutex_);
      stop_watch_ = true;
    }
    watch_wake_.notify_all();
    if (watchdog_.joinable()) watchdog_.join();
  }

  // A still screen sends no video, so the peer's reports may hold no report block for minutes;
  // what a live browser never stops is RTCP itself.
  void watch() {
    const MediaTimings timings = media_timings();
    std::unique_lock lock(watch_mutex_);
    Clock::time_point heard = Clock::now();
    uint64_t rtcp_seen = relay_->rtcp_heard.load(std::memory_order_relaxed);
    bool was_connected = false;
    while (!watch_wake_.wait_for(lock, timings.peer_liveness_poll, [this] { return stop_watch_; })) {
      lock.unlock();
      bool connected = false;
      {
        std::lock_guard relay_lock(relay_->mutex);
        connected = relay_->connected;
      }
      const uint64_t rtcp_now = relay_->rtcp_heard.load(std::memory_order_relaxed);
      const Clock::time_point now = Clock::now();
      if (!connected || !was_connected || rtcp_now != rtcp_seen) heard = now;
      rtcp_seen = rtcp_now;
      was_connected = connected;
      if (connected && now - heard >= timings.peer_liveness_timeout) {
        relay_->state(PeerConnectionState::Disconnected);
        return;
      }
      lock.lock();
    }
  }

  const Gstreamer& g_;
  GstElement* pipeline_;
  GstElement* webrtcbin_;
  GstElement* rtpbin_;
  RelayHandle relay_;
  std::shared_ptr<TrackInput> input_ = std::make_shared<TrackInput>();

  std::mutex mutex_;
  bool closed_ = false;
  std::optional<CodecCapability> track_capability_;
  std::string track_id_;
  std::string stream_id_;
  std::string remote_offer_;

  std::mutex watch_mutex_;
  std::condition_variable watch_wake_;
  bool stop_watch_ = false;
  std::thread watchdog_;
};

// ---- the stack ----

class GstStack final : public WebRtcStack {
 public:
  GstStack(const Gstreamer& g, GstStackSettings settings) : g_(g), settings_(std::move(settings)) {}

  Result<Unit> register_video_codec(const CodecRegistration& registration) override {
    auto elements = codec_elements(registration.capability.mime_type);
    if (!elements) return fail("no packetiser for {}", registration.capability.mime_type);
    if (elements->payloader == nullptr) return fail("{} has no RTP packetiser in this build", elements->encoding_name);
    return Unit{};
  }

  // webrtcbin brings them itself: NACK (do-nack on the transceiver), sender and receiver
  // reports, and transport-wide congestion-control feedback.
  Result<Unit> register_default_interceptors() override { return Unit{}; }

  void create_peer_connection(PeerConnectionConfig config,
                              Completion<std::shared_ptr<PeerConnection>> done) override {
    auto servers = gst_ice_servers(config.ice_servers);
    if (!servers) return done(fail(std::move(servers.error())));
    GstElement* pipeline = g_.core.gst_pipeline_new(nullptr);
    GstElement* webrtcbin = g_.core.gst_element_factory_make("webrtcbin", nullptr);
    if (pipeline == nullptr || webrtcbin == nullptr) {
      if (pipeline != nullptr) g_.core.gst_object_unref(pipeline);
      if (webrtcbin != nullptr) g_.core.gst_object_unref(webrtcbin);
      return done(fail("no GStreamer element webrtcbin"));
    }
    g_.core.gst_bin_add(reinterpret_cast<GstBin*>(pipeline), webrtcbin);
    g_.core.gst_util_set_object_arg(as_object(webrtcbin), "bundle-policy", "max-bundle");
    if (auto configured = configure_ice(webrtcbin, *servers); !configured) {
      g_.core.gst_object_unref(pipeline);
      return done(fail(std::move(configured.error())));
    }
    // webrtcbin's RTP session, where the peer's RTCP arrives.
    GstElement* rtpbin = g_.core.gst_bin_get_by_name(reinterpret_cast<GstBin*>(webrtcbin), "rtpbin");
    if (rtpbin == nullptr) {
      g_.core.gst_object_unref(pipeline);
      return done(fail("webrtcbin has no rtpbin"));
    }
    auto relay = std::make_shared<Relay>();
    relay->g = &g_;
    auto connect = [&](GstElement* element, const char* signal, GCallback callback) {
      g_.gobject.g_signal_connect_data(element, signal, callback, new RelayHandle(relay), delete_relay_handle,
                                       GConnectFlags{});
    };
    connect(webrtcbin, "on-ice-candidate", reinterpret_cast<GCallback>(on_ice_candidate));
    connect(webrtcbin, "notify::connection-state", reinterpret_cast<GCallback>(on_connection_state));
    connect(webrtcbin, "notify::ice-gathering-state", reinterpret_cast<GCallback>(on_gathering_state));
    connect(rtpbin, "on-ssrc-active", reinterpret_cast<GCallback>(on_peer_rtcp));
    done(std::shared_ptr<PeerConnection>(std::make_shared<GstPeerConnection>(g_, pipeline, webrtcbin, rtpbin, relay)));
  }

 private:
  Result<Unit> configure_ice(GstElement* webrtcbin, const GstIceServers& servers) {
    if (settings_.ice_loopback_only) {
      GstWebRTCICE* ice = nullptr;
      g_.gobject.g_object_get(as_object(webrtcbin), "ice-agent", &ice, nullptr);
      if (ice == nullptr) return fail("webrtcbin has no ICE agent");
      gboolean added = FALSE;
      g_.gobject.g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
      g_.gobject.g_object_set(as_object(ice), "ice-tcp", FALSE, "ice-udp", TRUE, nullptr);
      g_.core.gst_object_unref(ice);
      if (added == FALSE) return fail("restricting ICE to 127.0.0.1");
      return Unit{};
    }
    if (servers.stun_server) g_.gobject.g_object_set(as_object(webrtcbin), "stun-server", servers.stun_server->c_str(), nullptr);
    for (const std::string& turn : servers.turn_servers) {
      gboolean added = FALSE;
      g_.gobject.g_signal_emit_by_name(webrtcbin, "add-turn-server", turn.c_str(), &added);
      // The URI holds the credentials: the error names the server's position only.
      if (added == FALSE) return fail("webrtcbin refused TURN server {}", &turn - servers.turn_servers.data() + 1);
    }
    return Unit{};
  }

  const Gstreamer& g_;
  GstStackSettings settings_;
};

}  // namespace

Result<std::filesystem::path> private_registry_dir(const std::filesystem::path& parent) {
  const std::filesystem::path dir = parent / fmt::format("jorv-gstreamer-{}", ::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("creating {}: {}", dir.string(), std::strerror(errno));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail("reading {}: {}", dir.string(), std::strerror(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail("{} is not a private folder of this user", dir.string());
  }
  return dir;
}

GstStackSettings gst_stack_settings() {
  return GstStackSettings{platform::ice_loopback_only(), temporary_directory()};
}

Result<std::shared_ptr<WebRtcStack>> make_gst_webrtc_stack(const GstStackSettings& settings) {
  auto g = init_gstreamer(settings);
  if (!g) return fail(g.error());
  return std::shared_ptr<WebRtcStack>(std::make_shared<GstStack>(**g, settings));
}

}  // namespace jorv::media::webrtc
