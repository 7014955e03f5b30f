// The WebRTC video stream: the tiers and the interval, the encode loop's adaptive step, display
// switch and retry limits against a scripted source and a fake clock with the real encoder, then
// the stream task against the fake peer connection with the loop on a real pool.

#include "agent/media/webrtc/webrtc_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "agent/async/blocking_pool.h"
#include "agent/media/media_timings.h"
#include "tests/agent/support/fake_webrtc.h"
#include "tests/agent/support/log_capture.h"
#include "tests/agent/support/run_io.h"

namespace jorv::media {
namespace {

using namespace std::chrono_literals;

// Time moves only in sleep_for, which returns at once. Tests can cover half a minute without
// waiting, but a loop written as "turn until the clock reaches X" ends only if the turns sleep.
class FakeClock final : public RelayClock {
 public:
  time_point now() override { return now_; }
  void sleep_for(std::chrono::steady_clock::duration d) override { now_ += d; }
  std::chrono::milliseconds since_start() const {
    // Subtracts the same hour that now_ starts from, so the two must be changed together.
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - time_point(std::chrono::hours(1)));
  }

 private:
  time_point now_ = time_point(std::chrono::hours(1));
};

// Stands in for screen capture, with two displays of different sizes and replaceable functions for
// frames and switching. By default there is never a new picture and every switch succeeds.
class ScriptedSource final : public CaptureSource {
 public:
  const std::vector<DisplayInfo>& displays() const override { return list; }
  const std::optional<std::string>& open_error() const override { return error; }
  Result<std::optional<CapturedFrame>> next_frame() override { return frames(); }
  Result<bool> select_display(uint32_t id) override {
    // The id is noted before the outcome is known, so refused and failed switches count as
    // attempts too. The display switch test relies on this to show there is no retry.
    selected.push_back(id);
    return select(id);
  }
  std::vector<DisplayInfo> list = {{1, "Display 1", 64, 48, 0, 0, true}, {2, "Display 2", 160, 120, 64, 0, false}};
  std::optional<std::string> error;
  std::function<Result<std::optional<CapturedFrame>>()> frames = [] { return std::optional<CapturedFrame>{}; };
  std::function<Result<bool>(uint32_t)> select = [](uint32_t) { return true; };
  std::vector<uint32_t> selected;
};

CapturedFrame picture(uint32_t w, uint32_t h, uint8_t shade) {
  CapturedFrame f;
  f.width = w;
  f.height = h;
  // Four bytes per pixel, all of the same shade: 64x48 gives 12288 bytes. Widening to size_t first
  // keeps the product from being computed in 32 bits.
  f.data.assign(std::size_t{w} * h * 4, shade);
  return f;
}

// FFmpeg's own encoders, refusing to open while `refuse` is set.
class RefusingCatalogue final : public EncoderCatalogue {
 public:
  std::vector<std::string> hardware_candidates(VideoCodec c) const override { return real()->hardware_candidates(c); }
  bool has_encoder(std::string_view name) const override { return real()->has_encoder(name); }
  std::optional<std::string> encoder_for(CodecId id) const override { return real()->encoder_for(id); }
  Result<CodecContextPtr> open(std::string_view name, const EncoderConfig& config,
                               const EncoderOptions& options) const override {
    // Counted before the refusal, so that failed tries show up; the retry test measures its rate
    // from this number. The counter is mutable because open is const.
    ++opens;
    if (refuse) return fail(Error("Generic error in an external library").context("opening encoder"));
    return real()->open(name, config, options);
  }
  static const EncoderCatalogue* real() { return *ffmpeg_catalogue(); }
  mutable int opens = 0;
  bool refuse = false;
};

TEST(WebRtcStream, TiersScaleTheBaseEvenAndAtLeastTwo) {
  struct Case {
    EncodeSize base;
    uint32_t kbps;
    EncodeSize out;
  };
  // Up to 600 kbps the size is halved, up to 1200 it is three quarters, above that it stays whole.
  // Odd results go down to even: 1366 * 3/4 is 1024.5 and becomes 1024, and 1002x6 halves to 501x3
  // and becomes 500x2. A 2x2 base would halve to 1, so the minimum of 2 holds it.
  const Case cases[] = {{{1920, 1080}, 200, {960, 540}},   {{1920, 1080}, 600, {960, 540}},
                        {{1920, 1080}, 601, {1440, 810}},  {{1920, 1080}, 1200, {1440, 810}},
                        {{1920, 1080}, 1201, {1920, 1080}}, {{1366, 768}, 1000, {1024, 576}},
                        {{2, 2}, 200, {2, 2}},              {{1280, 720}, 1000, {960, 540}},
                        {{1002, 6}, 200, {500, 2}}};
  for (const Case& c : cases) {
    EXPECT_EQ(webrtc_tier_size(c.base, c.kbps), c.out) << c.base.width << "x" << c.base.height << " @ " << c.kbps;
  }
  // The interval is 1000 / fps in whole milliseconds, so 60 gives 16 and 7 gives 142. A rate of 0
  // is treated as 1, which avoids a division by zero.
  const std::pair<uint32_t, std::chrono::milliseconds> intervals[] = {{30, 33ms}, {60, 16ms}, {7, 142ms}, {1, 1000ms}, {0, 1000ms}};
  for (auto [fps, ms] : intervals) EXPECT_EQ(webrtc_frame_interval(fps), ms) << fps;
}

struct LoopHarness {
  LoopHarness() {
    auto [tx, rx] = async::make_bounded_queue<EncodedPacket>(100000);
    packets = std::move(tx);
    receiver = std::move(rx);
  }
  // Each call makes a new bitrate cell, so h.bitrate belongs to the latest loop. The encoder
  // opener goes through this harness's catalogue, and the loop works on its source and clock, so
  // the harness has to outlive the loop.
  std::unique_ptr<WebRtcEncodeLoop> make(uint32_t kbps, EncodeSize max = {64, 48}, VideoCodec codec = VideoCodec::H264Software) {
    bitrate = std::make_shared<AdaptiveBitrateState>(kbps);
    WebRtcEncodeContext ctx{"s-1", stop, requested_display, 0, bitrate, packets, {64, 48}, {64, 48}, max, 30, codec, {}};
    return std::make_unique<WebRtcEncodeLoop>(std::move(ctx), source, clock,
                                              [this](const EncoderConfig& c) { return open_encoder(c, catalogue); });
  }
  std::size_t drain() {
    std::size_t n = 0;
    while (receiver.try_receive()) ++n;
    return n;
  }
  FakeClock clock;
  ScriptedSource source;
  RefusingCatalogue catalogue;
  async::Sender<EncodedPacket> packets;
  async::Receiver<EncodedPacket> receiver;
  std::shared_ptr<AdaptiveBitrateState> bitrate;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  async::WatchCell<uint32_t> requested_display{0};
};

TEST(WebRtcEncodeLoop, TheStoredBitrateDrivesTheEncoderSizeAndRate) {
  testing::LogCapture logs;
  LoopHarness h;
  h.source.frames = [] { return std::optional<CapturedFrame>(picture(64, 48, 90)); };
  auto loop = h.make(4000);
  ASSERT_TRUE(loop->start());
  // start() opens the encoder with the default for the picture size and does not yet look at the
  // cell. The stored 4000 arrives with the first turn.
  EXPECT_EQ(loop->encoder_config().bitrate_kbps, default_bitrate_kbps(VideoCodec::H264Software, 64, 48));
  ASSERT_TRUE(loop->turn());
  EXPECT_EQ(loop->encoder_config().bitrate_kbps, 4000U);
  EXPECT_TRUE(logs.contains("remote desktop encoder bitrate updated", "max_bitrate_kbps=4000"));
  EXPECT_GE(h.drain(), 1U);

  struct Step {
    uint32_t requested;
    EncodeSize size;
    uint32_t kbps;
  };
  // Starting from 64x48: 150 is stored as 200 and halves the size, 601 is just over the first
  // limit and gives 48x36, 1201 restores the full size, and 600 halves it again. Going up and down
  // checks that the size is worked out from the base, not from the last encoder size.
  const Step steps[] = {{150, {32, 24}, 200}, {601, {48, 36}, 601}, {1201, {64, 48}, 1201}, {600, {32, 24}, 600}};
  for (const Step& s : steps) {
    ASSERT_TRUE(h.bitrate->apply_control(s.requested));
    ASSERT_TRUE(loop->turn());
    EXPECT_EQ((EncodeSize{loop->encoder_config().width, loop->encoder_config().height}), s.size) << s.requested;
    EXPECT_EQ(loop->encoder_config().bitrate_kbps, s.kbps);
  }
  EXPECT_TRUE(logs.contains("remote desktop encoder resolution updated", "width=32 height=24"));
  // Still frames of the capture size are encoded at the tier's size.
  h.drain();
  // The last step left the encoder at 32x24 while the source still delivers 64x48, so a packet
  // here shows that the picture was scaled on the way.
  ASSERT_TRUE(loop->turn());
  EXPECT_GE(h.drain(), 1U);
}

TEST(WebRtcEncodeLoop, AFailingResizeIsRetriedOnceASecondAndWarnedEveryThirtySeconds) {
  testing::LogCapture logs;
  LoopHarness h;
  auto loop = h.make(4000);
  ASSERT_TRUE(loop->start());
  ASSERT_TRUE(loop->turn());
  // 200 kbps asks for half the size, which needs a new encoder. The refusal is switched on after
  // the loop has started, so the old encoder stays in use and the turns keep succeeding.
  ASSERT_TRUE(h.bitrate->apply_control(200));
  h.catalogue.refuse = true;
  const int opens_before = h.catalogue.opens;
  while (h.clock.since_start() < 2900ms) ASSERT_TRUE(loop->turn());
  const int tries = h.catalogue.opens - opens_before;
  // With tries about a second apart, 2900 ms has room for those near 0, 1 and 2 seconds, hence at
  // least three. The upper bound allows four rounds of two encoders each.
  EXPECT_GE(tries, 3);
  EXPECT_LE(tries, 4 * 2) << "about one reopen a second (an open may try more than one encoder)";
  // Reads the captured lines afresh on each call, so the same count can be taken at several points
  // in time.
  auto warnings = [&] {
    std::size_t n = 0;
    for (const auto& line : logs.lines())
      if (line.level == log::Level::Warn && line.text.find("resolution update failed") != std::string::npos) ++n;
    return n;
  };
  EXPECT_EQ(warnings(), 1U);
  while (h.clock.since_start() < 31s) ASSERT_TRUE(loop->turn());
  // The first warning came with the first failure and the second is due 30 seconds later, so by 31
  // seconds there are two, although the resize was retried about every second.
  EXPECT_EQ(warnings(), 2U);
  // No new request is made from here on. The size is reached by the pending retry alone, for which
  // two more seconds are enough.
  h.catalogue.refuse = false;
  while (h.clock.since_start() < 33s) ASSERT_TRUE(loop->turn());
  EXPECT_EQ((EncodeSize{loop->encoder_config().width, loop->encoder_config().height}), (EncodeSize{32, 24}));
}

TEST(WebRtcEncodeLoop, ADisplaySwitchOpensForTheNewDisplayAndTheTierFollows) {
  testing::LogCapture logs;
  LoopHarness h;
  CapturedFrame next = picture(64, 48, 90);
  // The frame function refers to next, so assigning a new picture to it below changes what the
  // source delivers from then on.
  h.source.frames = [&] { return std::optional<CapturedFrame>(next); };
  // 1000 kbps selects the three-quarter tier, so 64 becomes 48 here and 160x120 becomes 120x90
  // after the switch. The maximum is raised to 320x240 to leave room for the second display.
  auto loop = h.make(1000, {320, 240});
  ASSERT_TRUE(loop->start());
  ASSERT_TRUE(loop->turn());
  EXPECT_EQ(loop->encoder_config().width, 48U);
  h.requested_display.set(2);
  next = picture(160, 120, 90);
  ASSERT_TRUE(loop->turn());
  EXPECT_EQ(h.source.selected, (std::vector<uint32_t>{2}));
  EXPECT_TRUE(logs.contains("switched WebRTC capture to new display", "display_id=2 width=160 height=120"));
  EXPECT_EQ(loop->base(), (EncodeSize{160, 120}));
  EXPECT_EQ((EncodeSize{loop->encoder_config().width, loop->encoder_config().height}), (EncodeSize{120, 90}));
  EXPECT_EQ(loop->encoder_config().bitrate_kbps, 1000U);

  // The same id again after the source says nothing changed; a failing switch changes nothing.
  h.source.select = [](uint32_t) { return false; };
  // Writing the same id again still counts as a request, so select_display is called once more;
  // the false it returns leaves the encoder as it is.
  h.requested_display.set(2);
  ASSERT_TRUE(loop->turn());
  h.source.select = [](uint32_t id) -> Result<bool> { return fail("display {} asleep", id); };
  h.requested_display.set(1);
  ASSERT_TRUE(loop->turn());
  EXPECT_TRUE(logs.contains("failed to switch WebRTC capture display", "display 1 asleep"));
  EXPECT_EQ(loop->base(), (EncodeSize{160, 120}));
  // The three attempts are 2, 2 and 1. The failed switch to 1 has used up its request, and the
  // extra turn below must not add a fourth.
  EXPECT_EQ(h.source.selected.size(), 3U) << "no retry until a new id is written";
  ASSERT_TRUE(loop->turn());
  EXPECT_EQ(h.source.selected.size(), 3U);
}

// Capture delivers nothing while the screen stands still: the last picture goes out again as a key
// frame every repeat interval, and never into the encoder of another display.
TEST(WebRtcEncodeLoop, AStillScreenSendsItsLastPictureAgainAsAKeyFrame) {
  testing::LogCapture logs;
  LoopHarness h;
  const auto repeat = media_timings().webrtc_still_repeat;
  std::optional<CapturedFrame> next = picture(64, 48, 90);
  // Hands out each picture once and then nothing, as a capture does when the screen stops
  // changing.
  h.source.frames = [&] { return std::exchange(next, std::nullopt); };
  auto loop = h.make(1000);
  ASSERT_TRUE(loop->start());
  // A moving screen for a moment: every picture encoded, the key frames the encoder's own.
  for (int i = 0; i < 20; ++i) {
    next = picture(64, 48, static_cast<uint8_t>(i * 10));
    ASSERT_TRUE(loop->turn());
  }
  std::vector<EncodedPacket> moving;
  while (auto p = h.receiver.try_receive()) moving.push_back(std::move(*p));
  // Twenty packets for twenty pictures means that the encoder holds none back. A delayed packet
  // would otherwise turn up in the still phase and upset its count.
  ASSERT_EQ(moving.size(), 20U);
  EXPECT_EQ(std::count_if(moving.begin(), moving.end(), [](const auto& p) { return p.is_keyframe; }), 2)
      << "the first and the interval's";

  // Then still for five repeat intervals and a little more.
  const auto still_from = h.clock.since_start();
  std::vector<std::pair<std::chrono::milliseconds, EncodedPacket>> sent;
  // The extra 100 ms lets the fifth repeat arrive late without leaving room for a sixth. Packets
  // are collected after each turn, so each one is stamped with the time of the turn that sent it.
  while (h.clock.since_start() - still_from < repeat * 5 + 100ms) {
    ASSERT_TRUE(loop->turn());
    while (auto p = h.receiver.try_receive()) sent.emplace_back(h.clock.since_start() - still_from, std::move(*p));
  }
  ASSERT_EQ(sent.size(), 5U);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_TRUE(sent[i].second.is_keyframe) << i;
    EXPECT_EQ(sent[i].second.width, loop->encoder_config().width);
    // Every send is measured from the start of the still phase, not from the one before. The fifth
    // must come within 100 ms of five intervals, so small delays may not add up.
    EXPECT_GE(sent[i].first, repeat * static_cast<int>(i + 1)) << i;
    EXPECT_LT(sent[i].first, repeat * static_cast<int>(i + 1) + 100ms) << i;
  }

  // Another display and still: its encoder never gets the old display's picture.
  h.requested_display.set(2);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(loop->turn());
  EXPECT_EQ(h.drain(), 0U);
  EXPECT_FALSE(logs.contains("encode failed"));
}

TEST(WebRtcEncodeLoop, EndsOnTheStopFlagAndAClosedChannel) {
  {
    LoopHarness h;
    auto loop = h.make(4000);
    ASSERT_TRUE(loop->start());
    // The flag is set before the turn, so a single turn must notice it and return false, even
    // though the source has no picture.
    h.stop->store(true);
    EXPECT_FALSE(loop->turn());
  }
  {
    LoopHarness h;
    // A frame is needed here: the closed receiver is noticed when a packet is sent, and the
    // default source would give the loop nothing to send.
    h.source.frames = [] { return std::optional<CapturedFrame>(picture(64, 48, 90)); };
    auto loop = h.make(4000);
    ASSERT_TRUE(loop->start());
    h.receiver.close();
    EXPECT_FALSE(loop->turn());
  }
}

// The stream task on a test io_context, the loop on a real pool, the fake peer connection.
struct StreamHarness {
  // Puts the session together by hand from the fake peer and its track, without
  // create_webrtc_session. The 30 fps set here is what gives the samples their 33 ms.
  StreamHarness() {
    auto [tx, rx] = async::make_bounded_queue<AgentMessage>(100000);
    sender = std::move(tx);
    reports = std::move(rx);
    session.peer_connection = peer;
    session.video_track = peer->track;
    session.adaptive_bitrate = std::make_shared<AdaptiveBitrateState>(4000);
    session.target_fps = 30;
  }
  // Moves the source into the stream, so it can be called once per harness and the source must be
  // scripted beforehand. An empty opener leaves the choice of encoder to the stream.
  Result<Unit> run(EncoderOpener open = {}) {
    WebRtcStreamSeams seams{[this](LinuxCaptureBackend) { return std::unique_ptr<CaptureSource>(std::move(source)); },
                            std::move(open), nullptr};
    auto out = testing::run_io(io, stream_webrtc_video(session, "dev-1", "s-1", sender, requested_display,
                                                       LinuxCaptureBackend::Auto, pool.get_executor(), std::move(seams)));
    testing::pump(io);
    return out;
  }
  // No pump is needed here because run has already pumped io after the stream ended.
  std::vector<AgentMessage> drain() {
    std::vector<AgentMessage> out;
    while (auto m = reports.try_receive()) out.push_back(std::move(*m));
    return out;
  }
  boost::asio::io_context io;
  async::BlockingPool pool;
  std::shared_ptr<testing::FakePeerConnection> peer = std::make_shared<testing::FakePeerConnection>(
      std::map<std::string, testing::FakeStep>{});
  std::unique_ptr<ScriptedSource> source = std::make_unique<ScriptedSource>();
  WebRtcSession session;
  OutboundSender sender;
  OutboundReceiver reports;
  async::WatchCell<uint32_t> requested_display{0};
};

TEST(WebRtcStreamTask, WritesOneSamplePerPacketUntilThePeerIsLost) {
  testing::LogCapture logs;
  StreamHarness h;
  // Atomic because the loop runs on the pool, away from the test's own thread.
  std::atomic<int> frames = 0;
  auto peer = h.peer;
  h.source->frames = [&frames, peer] {
    // The stack reports the loss from its own thread while frames keep coming.
    if (++frames == 6) peer->emit_state(webrtc::PeerConnectionState::Disconnected);
    return std::optional<CapturedFrame>(picture(64, 48, static_cast<uint8_t>(frames * 10)));
  };
  auto result = h.run();
  ASSERT_TRUE(result) << result.error().full();
  EXPECT_TRUE(logs.contains("peer connection closed, exiting encode loop"));
  EXPECT_TRUE(logs.contains("starting WebRTC encode loop", "self.codec=\"H264Software\" width=64 height=48"));
  const auto samples = h.peer->track->taken();
  // The loss comes with the sixth frame, but it may overtake packets still queued, so four samples
  // are required instead of six.
  ASSERT_GE(samples.size(), 4U);
  for (const auto& s : samples) {
    EXPECT_EQ(s.duration, 33ms);
    EXPECT_GT(s.bytes, 0U);
  }
  const auto messages = h.drain();
  ASSERT_FALSE(messages.empty());
  // The display list must be the first message, ahead of anything the state change reports.
  const auto& displays = std::get<agent_msg::RemoteDesktopDisplays>(messages[0]);
  EXPECT_EQ(displays.displays.size(), 2U);
  EXPECT_EQ(displays.session_id, "s-1");
}

TEST(WebRtcStreamTask, EndsAsThePartsFail) {
  struct Case {
    std::string name;
    std::function<void(StreamHarness&)> arrange;
    EncoderOpener open;
    std::optional<std::string> error;  // none: success
    std::string log;
  };
  // An encoder that cannot be opened is logged and the stream ends as a success without samples. A
  // refused write, an exception in the loop and a missing display come back as errors.
  const std::vector<Case> cases = {
      {"first encoder does not open",
       [](StreamHarness&) {},
       [](const EncoderConfig&) -> Result<FfmpegEncoder> { return fail(Error("no such encoder").context("opening encoder")); },
       std::nullopt, "opening encoder"},
      {"sample refused",
       [](StreamHarness& h) {
         h.peer->track->fail_writes = true;
         h.source->frames = [] { return std::optional<CapturedFrame>(picture(64, 48, 50)); };
       },
       {}, "writing sample to video track: track is not bound to a transceiver", ""},
      {"loop throws",
       [](StreamHarness& h) {
         // The exception is thrown on a pool thread. It has to reach the caller as an error with
         // the exception's text instead of ending the process.
         h.source->frames = []() -> Result<std::optional<CapturedFrame>> { throw std::runtime_error("capture exploded"); };
       },
       {}, "WebRTC encode thread panicked: capture exploded", "WebRTC encode thread panicked"},
      {"no displays",
       [](StreamHarness& h) {
         h.source->list.clear();
         // The reason the source gives for not opening is appended to the message, so the two
         // lines together form the expected text.
         h.source->error = "screen recording not permitted";
       },
       {}, "no displays available for capture: screen recording not permitted", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    StreamHarness h;
    // Has to run before the stream starts, since run moves the source away and the arrange
    // functions write to it.
    c.arrange(h);
    auto result = h.run(c.open);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().full(), *c.error);
    } else {
      EXPECT_TRUE(result) << result.error().full();
      EXPECT_TRUE(h.peer->track->taken().empty());
    }
    if (!c.log.empty()) EXPECT_TRUE(logs.contains(c.log));
  }
}

}  // namespace
}  // namespace jorv::media
