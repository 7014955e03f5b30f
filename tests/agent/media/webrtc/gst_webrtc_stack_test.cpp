// The webrtcbin adapter against a second webrtcbin as the browser, on loopback inside a network
// namespace that has nothing but `lo`: the answer, candidates both ways, decoded frames, the
// liveness watchdog through a still screen and a silent peer, and close.

#include "agent/media/webrtc/gst_webrtc_stack.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "agent/media/media_timings.h"
#include "agent/media/video_encoder.h"
#include "agent/media/webrtc/sdp_offer.h"
#include "platform/gstreamer_library.h"
#include "tests/agent/support/net_namespace.h"
#include "tests/agent/support/temp_dir.h"
#include "tests/agent/support/webrtcbin_receiver.h"

namespace jorv::media::webrtc {
namespace {

using Clock = std::chrono::steady_clock;

// The cases below need a namespace of their own; this one runs them there.
TEST(GstWebrtcLoopback, RunsTheAdapterCasesInANetworkNamespaceWithOnlyLoopback) {
  if (::geteuid() != 0) GTEST_SKIP() << "unshare --net needs root";
  const auto run = testing::run_in_net_namespace("GstWebrtcInNamespace.*");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("[  PASSED  ]"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("SKIPPED"), std::string::npos) << run.output;
}

// GStreamer loads plugins its registry names: the folder must be this user's alone.
TEST(GstWebrtcRegistry, UsesOnlyAPrivateFolderOfThisUser) {
  testing::TempDir dir;
  const std::filesystem::path expected = std::filesystem::path(dir.path()) / ("jorv-gstreamer-" + std::to_string(::getuid()));
  auto made = private_registry_dir(dir.path());
  ASSERT_TRUE(made) << made.error().full();
  EXPECT_EQ(*made, expected);
  struct stat st {};
  ASSERT_EQ(::lstat(expected.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700U);
  EXPECT_TRUE(private_registry_dir(dir.path())) << "an existing private folder is used again";

  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"writable by others", [&] {
         std::filesystem::create_directory(expected);
         ::chmod(expected.c_str(), 0777);
       }},
      {"writable by the group", [&] {
         std::filesystem::create_directory(expected);
         ::chmod(expected.c_str(), 0770);
       }},
      {"a link to a folder", [&] {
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
    if (std::string_view(c.name) == "another user's" && ::geteuid() != 0) continue;
    std::filesystem::remove_all(expected);
    c.plant();
    auto refused = private_registry_dir(dir.path());
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().full(), expected.string() + " is not a private folder of this user") << c.name;
  }
}

// What the adapter reports through its handlers.
struct Reports {
  std::mutex mutex;
  std::vector<std::string> candidates;
  bool gathering_done = false;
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

template <class T>
Result<T> run_step(const std::function<void(Completion<T>)>& step) {
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto future = promise->get_future();
  step([promise](Result<T> result) { promise->set_value(std::move(result)); });
  if (future.wait_for(std::chrono::seconds(15)) != std::future_status::ready) return fail("no answer in 15 s");
  return future.get();
}

CodecCapability h264_capability() {
  return CodecCapability{"video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", {}};
}

std::vector<std::string> m_line_formats(const std::string& sdp) {
  const std::size_t at = sdp.find("m=video ");
  std::string line = sdp.substr(at, sdp.find('\r', at) - at);
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (start < line.size()) {
    const std::size_t end = std::min(line.find(' ', start), line.size());
    fields.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return {fields.begin() + 3, fields.end()};
}

TEST(GstWebrtcInNamespace, AnswersSendsVideoAndNoticesAPeerThatStops) {
  if (std::getenv(testing::kInNetNamespaceEnv) == nullptr) GTEST_SKIP() << "runs inside the namespace case above";
  MediaTimings timings = media_timings();
  timings.peer_liveness_poll = std::chrono::milliseconds(200);
  timings.peer_liveness_timeout = std::chrono::milliseconds(3000);
  set_media_timings(timings);

  testing::TempDir dir;
  auto stack = make_gst_webrtc_stack(GstStackSettings{true, dir.path()});
  ASSERT_TRUE(stack) << stack.error().full();
  ASSERT_TRUE((*stack)->register_video_codec(CodecRegistration{h264_capability(), 96, "video0"}));
  std::atomic<int> frames{0};
  testing::WebrtcbinReceiver receiver(false, [&frames](GstBuffer*) { ++frames; });
  const std::string offer = receiver.offer();
  ASSERT_FALSE(offer.empty());

  auto created = run_step<std::shared_ptr<PeerConnection>>(
      [&](auto done) { (*stack)->create_peer_connection(PeerConnectionConfig{}, std::move(done)); });
  ASSERT_TRUE(created) << created.error().full();
  PeerConnection& pc = **created;
  auto track = run_step<std::shared_ptr<VideoTrack>>(
      [&](auto done) { pc.add_video_track(h264_capability(), "video", "jorv-remote-desktop", std::move(done)); });
  ASSERT_TRUE(track) << track.error().full();
  auto reports = std::make_shared<Reports>();
  pc.set_local_candidate_handler([reports](LocalCandidateEvent event) {
    std::lock_guard lock(reports->mutex);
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
  EXPECT_EQ(sdp.find("a=ssrc"), std::string::npos) << sdp;  // they name an SSRC the sender does not use
  const auto sections = offered_media(sdp);
  ASSERT_EQ(sections.size(), 1U);
  ASSERT_EQ(sections[0].formats.size(), 1U);
  EXPECT_EQ(sections[0].formats[0].encoding, "H264");
  EXPECT_EQ(fmtp_value(sections[0].formats[0].fmtp, "packetization-mode"), "1") << sdp;
  EXPECT_EQ(fmtp_value(sections[0].formats[0].fmtp, "profile-level-id"), "42e01f") << sdp;
  EXPECT_NE(sdp.find("a=rtcp-fb:102 nack"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("a=msid:jorv-remote-desktop video\r\n"), std::string::npos) << sdp;
  ASSERT_TRUE(receiver.set_answer(sdp));
  ASSERT_TRUE(receiver.report_often());

  // A garbage candidate fails and ends nothing.
  auto garbage = run_step<Unit>([&](auto done) { pc.add_ice_candidate(RemoteIceCandidate{"garbage", {}, {}}, std::move(done)); });
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().full(), "candidate has 1 fields, needs at least 8");

  auto encoder = open_encoder(EncoderConfig{VideoCodec::H264Software, 640, 360, 640, 360, 30, 1000});
  ASSERT_TRUE(encoder) << encoder.error().full();
  std::vector<uint8_t> picture(640 * 360 * 4, 0x40);
  std::vector<std::string> local_candidates;
  bool first_remote = true;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  std::optional<Clock::time_point> connected_at;
  // Past the liveness timeout, so a watchdog blind to the peer's reports would end it here.
  auto streamed_enough = [&] {
    if (!connected_at && reports->saw(PeerConnectionState::Connected)) connected_at = Clock::now();
    return frames >= 20 && connected_at && Clock::now() - *connected_at > timings.peer_liveness_timeout * 3 / 2;
  };
  for (int frame = 0; Clock::now() < deadline && !streamed_enough(); ++frame) {
    for (const std::string& candidate : reports->take_candidates()) {
      local_candidates.push_back(candidate);
      receiver.add_candidate(candidate);
    }
    for (auto& [m_line, candidate] : receiver.take_candidates()) {
      RemoteIceCandidate remote{candidate, std::nullopt, static_cast<uint16_t>(m_line)};
      if (first_remote) {
        // Without its prefix and found through the offer's mid.
        remote = RemoteIceCandidate{candidate.substr(std::string_view("candidate:").size()), "video0", std::nullopt};
        first_remote = false;
      }
      auto added = run_step<Unit>([&](auto done) { pc.add_ice_candidate(remote, std::move(done)); });
      EXPECT_TRUE(added) << candidate << ": " << added.error().full();
    }
    std::fill(picture.begin(), picture.end(), static_cast<uint8_t>(frame * 7));
    auto packets = encoder->encode_frame(picture);
    ASSERT_TRUE(packets) << packets.error().full();
    for (const EncodedPacket& packet : *packets) {
      auto written = (*track)->write_sample(packet.data, std::chrono::milliseconds(33));
      ASSERT_TRUE(written) << written.error().full();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(33));
  }
  EXPECT_TRUE(reports->saw(PeerConnectionState::Connected));
  EXPECT_GE(frames, 20);
  EXPECT_EQ(receiver.problem(), "");
  ASSERT_FALSE(local_candidates.empty());
  for (const std::string& candidate : local_candidates) {
    EXPECT_TRUE(candidate.starts_with("candidate:")) << candidate;
    EXPECT_NE(candidate.find(" 127.0.0.1 "), std::string::npos) << candidate;
    EXPECT_NE(candidate.find(" UDP "), std::string::npos) << candidate;
  }

  // A still screen: no video for twice the timeout, while the peer goes on sending RTCP (with no
  // report block once nothing arrives).
  const auto still_until = Clock::now() + timings.peer_liveness_timeout * 2;
  while (Clock::now() < still_until && !reports->saw(PeerConnectionState::Disconnected)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(reports->saw(PeerConnectionState::Disconnected)) << "a peer that sends RTCP is there, video or not";

  // The peer goes quiet: no more RTCP, and webrtcbin would go on saying "connected".
  const Clock::time_point stopped = Clock::now();
  receiver.pause();
  const auto give_up = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < give_up && !reports->saw(PeerConnectionState::Disconnected)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(reports->saw(PeerConnectionState::Disconnected));
  {
    std::lock_guard lock(reports->mutex);
    std::string seen;
    for (const auto& [state, at] : reports->states) seen += std::string(peer_connection_state_name(state)) + " ";
    EXPECT_GE(reports->states.back().second, stopped) << seen;
    EXPECT_EQ(reports->states.back().first, PeerConnectionState::Disconnected) << seen;
    EXPECT_EQ(std::count_if(reports->states.begin(), reports->states.end(),
                            [](const auto& s) { return s.first == PeerConnectionState::Connected; }),
              1)
        << seen;
  }

  pc.close();
  pc.close();
  auto after_close = (*track)->write_sample(std::vector<uint8_t>{0, 0, 0, 1}, std::chrono::milliseconds(33));
  ASSERT_FALSE(after_close);
  EXPECT_EQ(after_close.error().full(), "the peer connection is closed");
}

}  // namespace
}  // namespace jorv::media::webrtc
