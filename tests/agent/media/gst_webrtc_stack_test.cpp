// The webrtcbin adapter against a second webrtcbin as the browser, on loopback inside a network
// namespace that has nothing but `lo`: the answer, candidates both ways, decoded frames, the
// liveness watchdog and close.

#include "agent/media/gst_webrtc_stack.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "agent/media/media_timings.h"
#include "agent/media/sdp_offer.h"
#include "agent/media/video_encoder.h"
#include "platform/gstreamer_library.h"
#include "tests/agent/support/temp_dir.h"

namespace jorv::media::webrtc {
namespace {

using platform::media::Gstreamer;
using Clock = std::chrono::steady_clock;

// Set only in the command that starts the child process. The namespace case skips itself when it
// is absent, so a normal run of the binary doesn't start it on the host's network.
constexpr const char* kInNamespaceEnv = "JORV_TEST_IN_NET_NAMESPACE";

// The cases below need a namespace of their own; this one runs them there.
TEST(GstWebrtcLoopback, RunsTheAdapterCasesInANetworkNamespaceWithOnlyLoopback) {
  if (::geteuid() != 0) GTEST_SKIP() << "unshare --net needs root";
  // The child is this same test binary, started again with a filter that selects just the
  // namespace case.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // Under the sanitizers the child skips the leak check: GStreamer's DTLS keeps OpenSSL state until
  // exit, and the adapter's own checks are what this case is for.
  const std::string command = "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" " +
                              std::string(kInNamespaceEnv) +
                              "=1 unshare --net sh -c 'ip link set lo up && exec \"$0\" \"$@\"' " + self +
                              " --gtest_filter='GstWebrtcInNamespace.*' 2>&1";
  // The shell started here appends the leak setting to existing sanitizer options instead of
  // replacing them. A new network namespace starts with `lo` down, so the inner shell brings it up
  // first. Single quotes leave `$0` and `$@` to that inner shell, where they are the binary and
  // its filter, and `exec` makes the binary's exit status the one returned.
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  // Reads to end of file before `pclose`, so a child with much output can't block on a full pipe
  // while it is being waited for.
  char chunk[4096];
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
  const int status = ::pclose(pipe);
  // The exit status alone isn't enough, because GoogleTest also returns 0 when a test skips
  // itself. The last check therefore rejects any skipped case in the child's output.
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ]"), std::string::npos) << output;
  EXPECT_EQ(output.find("SKIPPED"), std::string::npos) << output;
}

// GStreamer loads plugins its registry names: the folder must be this user's alone.
TEST(GstWebrtcRegistry, UsesOnlyAPrivateFolderOfThisUser) {
  testing::TempDir dir;
  const std::filesystem::path expected = std::filesystem::path(dir.path()) / ("jorv-gstreamer-" + std::to_string(::getuid()));
  auto made = private_registry_dir(dir.path());
  ASSERT_TRUE(made) << made.error().full();
  EXPECT_EQ(*made, expected);
  struct stat st {};
  // `lstat` looks at the entry itself, so a link to a suitable folder wouldn't pass as the folder.
  ASSERT_EQ(::lstat(expected.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700U);
  // The first call created the folder; this one finds it already there and must accept it.
  EXPECT_TRUE(private_registry_dir(dir.path())) << "an existing private folder is used again";

  // Each `plant` puts one unsuitable entry at the exact path the function wants to use.
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"writable by others", [&] {
         // The mode is set in a second step because the umask filters the mode of a new folder but
         // doesn't affect `chmod`.
         std::filesystem::create_directory(expected);
         ::chmod(expected.c_str(), 0777);
       }},
      {"writable by the group", [&] {
         std::filesystem::create_directory(expected);
         ::chmod(expected.c_str(), 0770);
       }},
      {"a link to a folder", [&] {
         // The link's target is a real folder made by this same user, so it is the link that has
         // to be refused.
         std::filesystem::create_directory(dir.file("elsewhere"));
         std::filesystem::create_directory_symlink(dir.file("elsewhere"), expected);
       }},
      {"a file", [&] { std::ofstream(expected.string()) << "x"; }},
      {"another user's", [&] {
         std::filesystem::create_directory(expected);
         ASSERT_EQ(::chown(expected.c_str(), 65534, 65534), 0);
       }},
  };
  for (const Case& c : cases) {
    // Giving a folder to another user needs root, so this row is left out for other users while
    // the rest still run.
    if (std::string_view(c.name) == "another user's" && ::geteuid() != 0) continue;
    // Clears what the previous row planted. On a link this removes the link and not the folder it
    // points to.
    std::filesystem::remove_all(expected);
    c.plant();
    auto refused = private_registry_dir(dir.path());
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().full(), expected.string() + " is not a private folder of this user") << c.name;
  }
}

// Dereferences without a check, so GStreamer must have loaded before the first call. The test
// below builds the stack and asserts success before it creates a `Receiver`.
const Gstreamer& gst() { return **platform::media::gstreamer(); }
GObject* object(void* p) { return static_cast<GObject*>(p); }

// Waits for a promise's reply on the test thread (never inside a webrtcbin callback).
std::string reply_description(GstElement* webrtcbin, const char* signal, const char* field) {
  const Gstreamer& g = gst();
  // Lives on this stack frame and is reached from the callback by pointer, so the function must
  // not return before the callback has set the text.
  struct Wait {
    std::promise<std::string> text;
  } wait;
  GstPromise* promise = g.core.gst_promise_new_with_change_func(
      [](GstPromise* p, gpointer data) {
        const Gstreamer& g = gst();
        auto& w = *static_cast<Wait*>(data);
        // The reply belongs to the promise, so the text is copied out of it while the promise is
        // still held.
        const GstStructure* reply = g.core.gst_promise_get_reply(p);
        std::string text;
        const char* fields[] = {"offer", "answer"};
        for (const char* name : fields) {
          if (reply != nullptr && g.core.gst_structure_has_field(reply, name)) {
            const auto* d = static_cast<const GstWebRTCSessionDescription*>(
                g.gobject.g_value_get_boxed(g.core.gst_structure_get_value(reply, name)));
            // Returns newly allocated text that the caller owns, hence the copy into a
            // `std::string` and the `g_free`.
            gchar* sdp = g.sdp.gst_sdp_message_as_text(d->sdp);
            text = sdp;
            g.glib.g_free(sdp);
          }
        }
        w.text.set_value(text);
      },
      &wait, nullptr);
  g.gobject.g_signal_emit_by_name(webrtcbin, signal, nullptr, promise);
  // Taking the future after the signal is fine: the shared state keeps a text that was set before
  // this line.
  auto future = wait.text.get_future();
  EXPECT_EQ(future.wait_for(std::chrono::seconds(15)), std::future_status::ready) << field;
  std::string text = future.get();
  g.core.gst_mini_object_unref(GST_MINI_OBJECT_CAST(promise));
  return text;
}

// Parses SDP text and gives it to webrtcbin as the local or remote description. It passes no
// promise, so it neither waits for webrtcbin nor learns whether the description was accepted. A
// parse failure ends only this helper; the calling test continues.
void set_description(GstElement* webrtcbin, const char* signal, GstWebRTCSDPType type, const std::string& text) {
  const Gstreamer& g = gst();
  GstSDPMessage* message = nullptr;
  ASSERT_EQ(g.sdp.gst_sdp_message_new_from_text(text.c_str(), &message), GST_SDP_OK);
  // The new description takes over `message`, so freeing the description below releases both.
  GstWebRTCSessionDescription* description = g.webrtc.gst_webrtc_session_description_new(type, message);
  g.gobject.g_signal_emit_by_name(webrtcbin, signal, description, nullptr);
  g.webrtc.gst_webrtc_session_description_free(description);
}

// The browser's side: a receive-only webrtcbin decoding H.264 into a counting sink.
struct Receiver {
  GstElement* pipeline = nullptr;
  // Owned by the pipeline once added to it, so it must not be used after `stop()` has released the
  // pipeline.
  GstElement* webrtcbin = nullptr;
  // Guards `candidates`, which a GStreamer callback fills while the test thread drains it.
  std::mutex mutex;
  std::vector<std::pair<guint, std::string>> candidates;
  // Atomic because a streaming thread increments it while the test loop polls it.
  std::atomic<int> frames{0};

  Receiver() {
    const Gstreamer& g = gst();
    pipeline = g.core.gst_pipeline_new("receiver");
    webrtcbin = g.core.gst_element_factory_make("webrtcbin", nullptr);
    g.core.gst_bin_add(reinterpret_cast<GstBin*>(pipeline), webrtcbin);
    g.core.gst_util_set_object_arg(object(webrtcbin), "bundle-policy", "max-bundle");
    GstWebRTCICE* ice = nullptr;
    // Reading the property returns a reference of our own, which is dropped once the address has
    // been added.
    g.gobject.g_object_get(object(webrtcbin), "ice-agent", &ice, nullptr);
    gboolean added = FALSE;
    g.gobject.g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
    g.core.gst_object_unref(ice);
    // The handlers are connected before the pipeline plays, so no early candidate or pad is
    // missed.
    g.gobject.g_signal_connect_data(webrtcbin, "on-ice-candidate", reinterpret_cast<GCallback>(on_candidate), this,
                                    nullptr, GConnectFlags{});
    g.gobject.g_signal_connect_data(webrtcbin, "pad-added", reinterpret_cast<GCallback>(on_pad), this, nullptr,
                                    GConnectFlags{});
    // Payload type 102 is the receiver's own choice and differs from the 96 registered with the
    // stack. The answer has to take over 102, which the test checks.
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
  ~Receiver() { stop(); }

  // A browser reports about once a second; rtpsession's default is every 5 s or so.
  void report_often() {
    const Gstreamer& g = gst();
    GstElement* rtpbin = g.core.gst_bin_get_by_name(reinterpret_cast<GstBin*>(webrtcbin), "rtpbin");
    ASSERT_NE(rtpbin, nullptr);
    GObject* session = nullptr;
    // Session 0 is the one in use, since the offer has a single video section. The call returns a
    // reference, released below together with the one on `rtpbin`.
    g.gobject.g_signal_emit_by_name(rtpbin, "get-session", 0u, &session);
    ASSERT_NE(session, nullptr);
    // The interval is in nanoseconds, so this is half a second. The cast is needed because
    // variadic arguments aren't converted: a plain `int` would be read back with the wrong size.
    g.gobject.g_object_set(session, "rtcp-min-interval", static_cast<guint64>(500'000'000), nullptr);
    g.gobject.g_object_unref(session);
    g.core.gst_object_unref(rtpbin);
  }

  // Streaming and RTCP stop; ICE still answers, so webrtcbin alone would go on saying connected.
  void pause() { gst().core.gst_element_set_state(pipeline, GST_STATE_PAUSED); }

  void stop() {
    // Makes a second call harmless, so the destructor can run after an explicit stop.
    if (pipeline == nullptr) return;
    // Going to NULL ends the streaming threads before the pipeline is released. Their callbacks
    // hold a plain pointer to this object and would otherwise reach it after its destruction.
    gst().core.gst_element_set_state(pipeline, GST_STATE_NULL);
    gst().core.gst_object_unref(pipeline);
    pipeline = nullptr;
  }

  static void on_candidate(GstElement*, guint m_line, gchar* candidate, gpointer data) {
    auto& self = *static_cast<Receiver*>(data);
    std::lock_guard lock(self.mutex);
    // Stores a copy of the text, since the argument belongs to the signal emission.
    self.candidates.emplace_back(m_line, candidate);
  }

  static void on_pad(GstElement*, GstPad* pad, gpointer data) {
    // The video leaves webrtcbin through a source pad; sink pads have nothing to decode.
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    auto& self = *static_cast<Receiver*>(data);
    const Gstreamer& g = gst();
    GError* error = nullptr;
    // TRUE exposes the unlinked input of the depayloader as the bin's own "sink" pad, which is
    // looked up below. `signal-handoffs` is required for the "handoff" signal to fire, and
    // `sync=false` counts frames as they arrive instead of at their presentation time.
    GstElement* decode = g.core.gst_parse_bin_from_description(
        "rtph264depay ! avdec_h264 ! fakesink name=frames signal-handoffs=true sync=false", TRUE, &error);
    ASSERT_NE(decode, nullptr) << (error != nullptr ? error->message : "");
    g.core.gst_bin_add(reinterpret_cast<GstBin*>(self.pipeline), decode);
    GstElement* sink = g.core.gst_bin_get_by_name(reinterpret_cast<GstBin*>(decode), "frames");
    g.gobject.g_signal_connect_data(sink, "handoff", reinterpret_cast<GCallback>(on_frame), data, nullptr,
                                    GConnectFlags{});
    g.core.gst_object_unref(sink);
    // An element added to a pipeline that is already running doesn't follow its state by itself.
    // It is started before the pads are linked, so that the first packets meet a running decoder.
    g.core.gst_element_sync_state_with_parent(decode);
    GstPad* input = g.core.gst_element_get_static_pad(decode, "sink");
    EXPECT_EQ(g.core.gst_pad_link(pad, input), GST_PAD_LINK_OK);
    g.core.gst_object_unref(input);
  }

  static void on_frame(GstElement*, GstBuffer*, GstPad*, gpointer data) { ++static_cast<Receiver*>(data)->frames; }

  std::vector<std::pair<guint, std::string>> take_candidates() {
    std::lock_guard lock(mutex);
    // Swapping in an empty list under the lock returns each candidate once and keeps the lock
    // short.
    return std::exchange(candidates, {});
  }
};

// What the adapter reports through its handlers.
struct Reports {
  std::mutex mutex;
  std::vector<std::string> candidates;
  bool gathering_done = false;
  // Each state is stored with its arrival time, so the test can tell whether a disconnect came
  // before or after the peer was paused.
  std::vector<std::pair<PeerConnectionState, Clock::time_point>> states;

  std::vector<std::string> take_candidates() {
    std::lock_guard lock(mutex);
    return std::exchange(candidates, {});
  }
  bool saw(PeerConnectionState state) {
    std::lock_guard lock(mutex);
    return std::any_of(states.begin(), states.end(), [&](const auto& s) { return s.first == state; });
  }
};

// Turns a callback-style step into a blocking call: `step` receives a completion that fulfils a
// promise, and this thread waits up to 15 s for it. The completion shares ownership of the
// promise, so one that arrives after the timeout still writes to a live object.
template <class T>
Result<T> run_step(const std::function<void(Completion<T>)>& step) {
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto future = promise->get_future();
  step([promise](Result<T> result) { promise->set_value(std::move(result)); });
  if (future.wait_for(std::chrono::seconds(15)) != std::future_status::ready) return fail("no answer in 15 s");
  return future.get();
}

// The packetization mode and profile match the receiver's caps, so the two sides have a common
// H.264 format to agree on.
CodecCapability h264_capability() {
  return CodecCapability{"video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", {}};
}

// Returns the payload types of the first video section. In "m=video 9 UDP/TLS/RTP/SAVPF 102" the
// first three fields are media, port and protocol, so {"102"} remains. The SDP must contain a
// video line with at least those three fields.
std::vector<std::string> m_line_formats(const std::string& sdp) {
  const std::size_t at = sdp.find("m=video ");
  std::string line = sdp.substr(at, sdp.find('\r', at) - at);
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (start < line.size()) {
    // The last field has no space after it, so the search result is clamped to the line's length.
    // `start` then moves past the end and the loop stops.
    const std::size_t end = std::min(line.find(' ', start), line.size());
    fields.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return {fields.begin() + 3, fields.end()};
}

TEST(GstWebrtcInNamespace, AnswersSendsVideoAndNoticesAPeerThatStops) {
  if (std::getenv(kInNamespaceEnv) == nullptr) GTEST_SKIP() << "runs inside the namespace case above";
  // Starts from the current timings and shortens just the two liveness values, so that the
  // watchdog acts within seconds.
  MediaTimings timings = media_timings();
  timings.peer_liveness_poll = std::chrono::milliseconds(200);
  timings.peer_liveness_timeout = std::chrono::milliseconds(3000);
  set_media_timings(timings);

  testing::TempDir dir;
  // Gives the registry a folder inside the temporary directory, which has to outlive the stack.
  auto stack = make_gst_webrtc_stack(GstStackSettings{true, dir.path()});
  ASSERT_TRUE(stack) << stack.error().full();
  // Registered under payload type 96 while the receiver offers 102, so the format check below can
  // tell a copied number from a negotiated one.
  ASSERT_TRUE((*stack)->register_video_codec(CodecRegistration{h264_capability(), 96, "video0"}));
  Receiver receiver;
  const std::string offer = reply_description(receiver.webrtcbin, "create-offer", "offer");
  ASSERT_FALSE(offer.empty());
  set_description(receiver.webrtcbin, "set-local-description", GST_WEBRTC_SDP_TYPE_OFFER, offer);

  auto created = run_step<std::shared_ptr<PeerConnection>>(
      [&](auto done) { (*stack)->create_peer_connection(PeerConnectionConfig{}, std::move(done)); });
  ASSERT_TRUE(created) << created.error().full();
  PeerConnection& pc = **created;
  auto track = run_step<std::shared_ptr<VideoTrack>>(
      [&](auto done) { pc.add_video_track(h264_capability(), "video", "jorv-remote-desktop", std::move(done)); });
  ASSERT_TRUE(track) << track.error().full();
  // Shared with both handlers, so a late callback still finds a live object.
  auto reports = std::make_shared<Reports>();
  // Both handlers are set before any description is applied, because candidates and state changes
  // can start from then on.
  pc.set_local_candidate_handler([reports](LocalCandidateEvent event) {
    std::lock_guard lock(reports->mutex);
    // An empty event marks the end of gathering. A present event with an empty inner value is
    // ignored.
    if (!event) {
      reports->gathering_done = true;
    } else if (*event) {
      reports->candidates.push_back((*event)->candidate);
    }
  });
  pc.set_state_handler([reports](PeerConnectionState state) {
    std::lock_guard lock(reports->mutex);
    reports->states.emplace_back(state, Clock::now());
  });

  // The order matters: the codec is chosen from the parsed offer before that offer becomes the
  // remote description, and the answer can be created only after that. The local description is
  // then read back, because that text is what the receiver gets.
  auto parsed = pc.parse_offer(offer);
  ASSERT_TRUE(parsed) << parsed.error().full();
  ASSERT_TRUE(pc.choose_offer_codec(*parsed));
  ASSERT_TRUE(run_step<Unit>([&](auto done) { pc.set_remote_description(*parsed, std::move(done)); }));
  auto answer = run_step<SessionDescription>([&](auto done) { pc.create_answer(std::move(done)); });
  ASSERT_TRUE(answer) << answer.error().full();
  ASSERT_TRUE(run_step<Unit>([&](auto done) { pc.set_local_description(*answer, std::move(done)); }));
  auto local = run_step<std::optional<SessionDescription>>([&](auto done) { pc.local_description(std::move(done)); });
  ASSERT_TRUE(local && *local);
  const std::string& sdp = (*local)->sdp;

  // One send-only video section in the offer's payload type, with the offered fmtp.
  EXPECT_EQ(m_line_formats(sdp), std::vector<std::string>{"102"}) << sdp;
  EXPECT_NE(sdp.find("a=sendonly"), std::string::npos) << sdp;
  // The offer parser is used on the answer too, as both are SDP with the same section layout.
  const auto sections = offered_media(sdp);
  ASSERT_EQ(sections.size(), 1U);
  ASSERT_EQ(sections[0].formats.size(), 1U);
  EXPECT_EQ(sections[0].formats[0].encoding, "H264");
  EXPECT_EQ(fmtp_value(sections[0].formats[0].fmtp, "packetization-mode"), "1") << sdp;
  EXPECT_EQ(fmtp_value(sections[0].formats[0].fmtp, "profile-level-id"), "42e01f") << sdp;
  EXPECT_NE(sdp.find("a=rtcp-fb:102 nack"), std::string::npos) << sdp;
  set_description(receiver.webrtcbin, "set-remote-description", GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
  // Comes after the answer is applied and before media flows, so that the receiver's reports
  // arrive well within the 3 s liveness timeout.
  receiver.report_often();

  // A garbage candidate fails and ends nothing.
  auto garbage = run_step<Unit>([&](auto done) { pc.add_ice_candidate(RemoteIceCandidate{"garbage", {}, {}}, std::move(done)); });
  // The text has no spaces and counts as one field, so it is refused with a plain error. The
  // connection made afterwards shows that the refusal did no lasting harm.
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().full(), "candidate has 1 fields, needs at least 8");

  auto encoder = open_encoder(EncoderConfig{VideoCodec::H264Software, 640, 360, 640, 360, 30, 1000});
  ASSERT_TRUE(encoder) << encoder.error().full();
  std::vector<uint8_t> picture(640 * 360 * 4, 0x40);
  std::vector<std::string> local_candidates;
  bool first_remote = true;
  // Bounds the loop if the peers never connect; the checks after it then report what is missing.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  std::optional<Clock::time_point> connected_at;
  // Past the liveness timeout, so a watchdog blind to the peer's reports would end it here.
  auto streamed_enough = [&] {
    if (!connected_at && reports->saw(PeerConnectionState::Connected)) connected_at = Clock::now();
    // The wait is 3000 x 3 / 2 = 4500 ms after connecting. Twenty frames alone would take well
    // under a second, too short to show that the peer's reports keep the watchdog quiet.
    return receiver.frames >= 20 && connected_at && Clock::now() - *connected_at > timings.peer_liveness_timeout * 3 / 2;
  };
  // One turn passes new candidates in both directions, then encodes and sends one picture.
  // Candidates have to be exchanged inside the loop because they keep arriving while the
  // connection is being set up.
  for (int frame = 0; Clock::now() < deadline && !streamed_enough(); ++frame) {
    for (const std::string& candidate : reports->take_candidates()) {
      local_candidates.push_back(candidate);
      // Index 0 is the single video section of the offer.
      gst().gobject.g_signal_emit_by_name(receiver.webrtcbin, "add-ice-candidate", 0u, candidate.c_str());
    }
    for (auto& [m_line, candidate] : receiver.take_candidates()) {
      // Later candidates name their section by index, while the first one uses the mid instead, so
      // both ways of finding the section are covered.
      RemoteIceCandidate remote{candidate, std::nullopt, static_cast<uint16_t>(m_line)};
      if (first_remote) {
        // Without its prefix and found through the offer's mid.
        remote = RemoteIceCandidate{candidate.substr(std::string_view("candidate:").size()), "video0", std::nullopt};
        first_remote = false;
      }
      auto added = run_step<Unit>([&](auto done) { pc.add_ice_candidate(remote, std::move(done)); });
      // The error is read only when the check fails, because GoogleTest doesn't evaluate the
      // streamed message otherwise.
      EXPECT_TRUE(added) << candidate << ": " << added.error().full();
    }
    // Changes the grey level with every frame, wrapping at 256, so the encoder doesn't see a still
    // picture.
    std::fill(picture.begin(), picture.end(), static_cast<uint8_t>(frame * 7));
    auto packets = encoder->encode_frame(picture);
    ASSERT_TRUE(packets) << packets.error().full();
    // One picture may yield no packet or several, so whatever comes out is written in order.
    for (const EncodedPacket& packet : *packets) {
      auto written = (*track)->write_sample(packet.data, std::chrono::milliseconds(33));
      ASSERT_TRUE(written) << written.error().full();
    }
    // Matches the 33 ms given as each sample's duration, so sending runs at about the encoder's 30
    // frames per second.
    std::this_thread::sleep_for(std::chrono::milliseconds(33));
  }
  EXPECT_TRUE(reports->saw(PeerConnectionState::Connected));
  EXPECT_GE(receiver.frames, 20);
  ASSERT_FALSE(local_candidates.empty());
  for (const std::string& candidate : local_candidates) {
    EXPECT_TRUE(candidate.starts_with("candidate:")) << candidate;
    // The surrounding spaces make this match a whole field and not part of a longer address.
    EXPECT_NE(candidate.find(" 127.0.0.1 "), std::string::npos) << candidate;
    EXPECT_NE(candidate.find(" UDP "), std::string::npos) << candidate;
  }

  // The peer goes quiet: no more RTCP, and webrtcbin would go on saying "connected".
  EXPECT_FALSE(reports->saw(PeerConnectionState::Disconnected));
  // Taken before the pause, so a disconnect caused by it can't carry an earlier time.
  const Clock::time_point stopped = Clock::now();
  receiver.pause();
  // The watchdog should act after roughly the 3 s timeout plus a 200 ms poll; 20 s leaves room for
  // a slow machine.
  const auto give_up = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < give_up && !reports->saw(PeerConnectionState::Disconnected)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(reports->saw(PeerConnectionState::Disconnected));
  {
    // Reads `states` directly under the lock. Calling `saw()` in this block would lock the same
    // non-recursive mutex a second time.
    std::lock_guard lock(reports->mutex);
    std::string seen;
    for (const auto& [state, at] : reports->states) seen += std::string(peer_connection_state_name(state)) + " ";
    EXPECT_GE(reports->states.back().second, stopped) << seen;
    EXPECT_EQ(reports->states.back().first, PeerConnectionState::Disconnected) << seen;
    // Connected must have been reported once: webrtcbin's own view stays connected, and it must
    // not bring the state back after the watchdog's disconnect.
    EXPECT_EQ(std::count_if(reports->states.begin(), reports->states.end(),
                            [](const auto& s) { return s.first == PeerConnectionState::Connected; }),
              1)
        << seen;
  }

  pc.close();
  // A second close must have no effect, so owners needn't track whether it has already happened.
  pc.close();
  // The track outlives the connection's close, so a sender still holding it gets an error to
  // handle.
  auto after_close = (*track)->write_sample(std::vector<uint8_t>{0, 0, 0, 1}, std::chrono::milliseconds(33));
  ASSERT_FALSE(after_close);
  EXPECT_EQ(after_close.error().full(), "the peer connection is closed");
}

}  // namespace
}  // namespace jorv::media::webrtc
