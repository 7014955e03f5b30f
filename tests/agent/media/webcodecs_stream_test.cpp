// The WebCodecs stream: the encode loop's rules against a scripted capture source and a fake
// clock, the session task against fakes on a test io_context, then the whole session on the
// stand-in screen with the chunks decoded by the ffmpeg tool and their frame numbers read.

#include "agent/media/webcodecs_stream.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "agent/async/runtime.h"
#include "agent/media/media_timings.h"
#include "platform/standin/fixture.h"
#include "platform/standin/frame_strip.h"
#include "shared/wire/base64.h"
#include "tests/agent/support/fake_tools.h"
#include "tests/agent/support/log_capture.h"
#include "tests/agent/support/standin_session.h"
#include "tests/agent/support/run_io.h"
#include "tests/agent/support/temp_dir.h"

namespace jorv::media {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;

// Time for the loop under test, which moves only when something sleeps on it or calls advance().
// sleep_for() returns at once after adding the duration, so a test can run through a minute of
// pacing and timeouts without waiting.
class FakeClock final : public RelayClock {
 public:
  time_point now() override { return now_; }
  void sleep_for(std::chrono::steady_clock::duration d) override { now_ += d; }
  void advance(std::chrono::steady_clock::duration d) { now_ += d; }
  std::chrono::milliseconds since_start() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - start_);
  }

 private:
  time_point start_ = time_point(std::chrono::hours(1));
  // Initialised from start_, so start_ has to stay declared above it: members are initialised in
  // declaration order.
  time_point now_ = start_;
};

// A capture source whose pictures and display switches the test scripts.
class ScriptedSource final : public CaptureSource {
 public:
  // Without a clock, as in the session tests, frame_cost has no effect and each selection is
  // stamped 0ms.
  explicit ScriptedSource(FakeClock* clock = nullptr) : clock_(clock) {}
  const std::vector<DisplayInfo>& displays() const override { return displays_list; }
  const std::optional<std::string>& open_error() const override { return error; }
  Result<std::optional<CapturedFrame>> next_frame() override {
    // The cost is charged before the picture is produced, as if the capture itself had taken that
    // long. It is the way a test makes each turn last a known time.
    if (clock_ != nullptr) clock_->advance(frame_cost);
    return frames();
  }
  Result<bool> select_display(uint32_t id) override {
    // Recorded before select() decides, so refused attempts appear in the list too. The retry test
    // counts on this to measure the gaps between failures.
    selections.emplace_back(id, clock_ != nullptr ? clock_->since_start() : 0ms);
    return select(id);
  }

  std::vector<DisplayInfo> displays_list = {{1, "Display 1", 64, 48, 0, 0, true}, {2, "Display 2", 80, 60, 64, 0, false}};
  std::optional<std::string> error;
  std::chrono::milliseconds frame_cost{0};
  // By default there is no new picture, which is not an error: turns still succeed but yield no
  // packet.
  std::function<Result<std::optional<CapturedFrame>>()> frames = [] { return std::optional<CapturedFrame>{}; };
  // True means the source moved to another display, and the loop then starts a fresh encoder.
  // False means nothing changed and the encoder is kept. An error makes the loop try again later.
  std::function<Result<bool>(uint32_t)> select = [](uint32_t) { return true; };
  std::vector<std::pair<uint32_t, std::chrono::milliseconds>> selections;

 private:
  FakeClock* clock_;
};

// A picture of one flat value with four bytes per pixel, so 64x48 takes 12288 bytes. Shade 0 makes
// it entirely black, which the black capture test relies on. Widening w first keeps the product
// from wrapping at 32 bits.
CapturedFrame picture(uint32_t w, uint32_t h, uint8_t shade) {
  CapturedFrame f;
  f.width = w;
  f.height = h;
  f.data.assign(std::size_t{w} * h * 4, shade);
  return f;
}

// Runs the loop on the test's own thread, one turn() at a time. The loop works on the harness's
// source and clock themselves, not on copies, so scripts may be changed between turns and the loop
// must be destroyed before the harness. Declaring the harness first in each test ensures that.
struct LoopHarness {
  LoopHarness() {
    // The queue is far larger than any test needs, because the thread that runs turn() is also the
    // one that drains. If the queue filled up, nobody could make room for a waiting loop.
    auto [tx, rx] = async::make_bounded_queue<EncodeEvent>(100000);
    events = std::move(tx);
    receiver = std::move(rx);
  }
  std::unique_ptr<WebCodecsLoop> make(EncoderOpener open = {}) {
    // The sender, slot, stop flag and display cell are handed over as copies that still share
    // their state with the harness, so a test can set or read them after the loop is built. The
    // loop starts at 64x48, the size of display 1, so a picture of another size forces a reopen.
    // An empty opener leaves the loop with its default one.
    WebCodecsLoopInputs in{"s-1", events, slot, stop, requested_display, 0, 0, 30, VideoCodec::H264Software,
                           {64, 48}, {64, 48}, {}};
    return std::make_unique<WebCodecsLoop>(std::move(in), source, clock, std::move(open));
  }
  // Takes what is queued now and stops at the first empty read, without waiting. That is complete
  // here, since turn() has returned and nothing else sends.
  std::vector<EncodeEvent> drain() {
    std::vector<EncodeEvent> out;
    while (auto e = receiver.try_receive()) out.push_back(std::move(*e));
    return out;
  }
  // Empties the whole queue and drops events of other types, so a test that needs two kinds, or
  // the order between them, has to call drain() instead.
  template <class T>
  std::vector<T> drain_of() {
    std::vector<T> out;
    for (auto& e : drain())
      if (auto* t = std::get_if<T>(&e)) out.push_back(std::move(*t));
    return out;
  }

  FakeClock clock;
  ScriptedSource source{&clock};
  async::Sender<EncodeEvent> events;
  async::Receiver<EncodeEvent> receiver;
  std::shared_ptr<EncodeErrorSlot> slot = std::make_shared<EncodeErrorSlot>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  async::WatchCell<uint32_t> requested_display{0};
};

EncoderOpener failing_opener(std::string text) {
  // The text is captured by value and a new error is built on each call, so the opener outlives
  // its caller's string and can fail repeatedly. The context goes in front: "Invalid argument"
  // reads "opening encoder: Invalid argument".
  return [text](const EncoderConfig&) -> Result<FfmpegEncoder> { return fail(Error(text).context("opening encoder")); };
}

TEST(WebCodecsLoop, FrameRateAndInterval) {
  struct Case {
    uint32_t requested, fps;
    std::chrono::milliseconds interval;
  };
  // The rate is held between 1 and 60, so a request for 0 cannot lead to a division by zero. The
  // interval is 1000 ms divided by the rate and cut to whole milliseconds: 1000 / 3 gives 333 and
  // 1000 / 60 gives 16.
  const Case cases[] = {{0, 1, 1000ms}, {1, 1, 1000ms}, {3, 3, 333ms}, {30, 30, 33ms}, {60, 60, 16ms}, {120, 60, 16ms}};
  for (const auto& c : cases) {
    EXPECT_EQ(webcodecs_fps(c.requested), c.fps) << c.requested;
    EXPECT_EQ(webcodecs_interval(webcodecs_fps(c.requested)), c.interval) << c.requested;
  }
}

TEST(WebCodecsLoop, StartAnnouncesTheEncoderOrLeavesItsFailureInTheSlot) {
  {
    LoopHarness h;
    auto loop = h.make();
    ASSERT_TRUE(loop->start());
    auto notes = h.drain_of<EncodeDiagnostic>();
    ASSERT_EQ(notes.size(), 1U);
    EXPECT_EQ(notes[0].code, "wc_encoder_opened");
    EXPECT_EQ(notes[0].severity, "info");
    EXPECT_EQ(notes[0].message, "WebCodecs encoder opened: capture 64x48 \u2192 encode 64x48 @ 30 fps");
    // The slot is where the task later looks for the reason the loop ended, so a successful start
    // must leave it empty.
    EXPECT_FALSE(h.slot->take());
  }
  {
    testing::LogCapture logs;
    LoopHarness h;
    auto loop = h.make(failing_opener("Invalid argument"));
    EXPECT_FALSE(loop->start());
    // A failed start sends no event. The reason travels through the slot alone, and the task turns
    // it into the session's error.
    EXPECT_TRUE(h.drain().empty());
    EXPECT_EQ(h.slot->take(), "opening encoder: Invalid argument");
    EXPECT_TRUE(logs.contains("opening WebCodecs encoder failed", "opening encoder: Invalid argument"));
  }
}

TEST(WebCodecsLoop, EncodesEachPictureAndFollowsASizeChangeWithAFreshEncoder) {
  LoopHarness h;
  CapturedFrame next = picture(64, 48, 90);
  // Captures next by reference, so assigning to it below changes what the following turn captures.
  h.source.frames = [&] { return std::optional<CapturedFrame>(next); };
  auto loop = h.make();
  ASSERT_TRUE(loop->start());
  // Discards the opening diagnostic so that the counts below cover only what the turns produce.
  h.drain();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(loop->turn());
  auto packets = h.drain_of<EncodedPacket>();
  // One packet per turn: the encoder may not hold pictures back. The first is a keyframe, and
  // timestamps count from 0, so the third packet has pts 2.
  ASSERT_EQ(packets.size(), 3U);
  EXPECT_TRUE(packets[0].is_keyframe);
  EXPECT_EQ(packets[2].pts, 2);

  next = picture(80, 60, 120);
  ASSERT_TRUE(loop->turn());
  auto events = h.drain();
  // The order matters as well as the count: the diagnostic comes before the first packet of the
  // new size. That packet is a keyframe with pts 0, because a fresh encoder starts its own count.
  ASSERT_EQ(events.size(), 2U);
  auto* note = std::get_if<EncodeDiagnostic>(&events[0]);
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->code, "wc_encoder_resized");
  EXPECT_EQ(note->message, "WebCodecs encoder reopened after capture resize: 80x60 \u2192 80x60");
  auto* packet = std::get_if<EncodedPacket>(&events[1]);
  ASSERT_NE(packet, nullptr);
  EXPECT_TRUE(packet->is_keyframe);
  EXPECT_EQ(packet->pts, 0);
  EXPECT_EQ(packet->width, 80U);
}

TEST(WebCodecsLoop, AFailedReopenSkipsTheFrameAndTriesAgainOnTheNext) {
  testing::LogCapture logs;
  LoopHarness h;
  int opens = 0;
  EncoderOpener second_fails = [&](const EncoderConfig& c) -> Result<FfmpegEncoder> {
    // The first open is the one in start(), the second is the reopen on the first turn, and the
    // third happens on the turn after. Failing only the second shows both the skipped frame and
    // the recovery.
    if (++opens == 2) return fail("opening encoder: busy");
    return open_encoder(c);
  };
  // These pictures differ from the 64x48 the loop starts with, so the very first turn has to
  // reopen the encoder.
  h.source.frames = [] { return std::optional<CapturedFrame>(picture(80, 60, 100)); };
  auto loop = h.make(second_fails);
  ASSERT_TRUE(loop->start());
  h.drain();
  // The turn still returns true: a failed reopen costs one frame, not the session, unlike a failed
  // start.
  ASSERT_TRUE(loop->turn());
  EXPECT_TRUE(h.drain().empty());
  EXPECT_TRUE(logs.contains("failed to reopen WebCodecs encoder after capture resize; skipping frame", "busy"));
  ASSERT_TRUE(loop->turn());
  auto events = h.drain();
  ASSERT_EQ(events.size(), 2U);
  EXPECT_TRUE(std::holds_alternative<EncodeDiagnostic>(events[0]));
  EXPECT_EQ(std::get<EncodedPacket>(events[1]).width, 80U);
}

TEST(WebCodecsLoop, ADisplaySwitchOpensAFreshEncoderForTheNewDisplay) {
  LoopHarness h;
  CapturedFrame next = picture(64, 48, 90);
  h.source.frames = [&] { return std::optional<CapturedFrame>(next); };
  auto loop = h.make();
  ASSERT_TRUE(loop->start());
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(loop->turn());
  h.drain();
  // Set between turns; the next turn picks the request up before capturing, so the picture it
  // encodes already belongs to display 2.
  h.requested_display.set(2);
  next = picture(80, 60, 90);
  ASSERT_TRUE(loop->turn());
  ASSERT_EQ(h.source.selections.size(), 1U);
  EXPECT_EQ(h.source.selections[0].first, 2U);
  auto events = h.drain();
  ASSERT_EQ(events.size(), 1U) << "no diagnostic marks a switch";
  const auto& packet = std::get<EncodedPacket>(events[0]);
  EXPECT_TRUE(packet.is_keyframe);
  EXPECT_EQ(packet.pts, 0);
  EXPECT_EQ(packet.width, 80U);

  // The same display again: the source says nothing changed, and so does the loop.
  h.source.select = [](uint32_t) { return false; };
  h.requested_display.set(2);
  ASSERT_TRUE(loop->turn());
  events = h.drain();
  ASSERT_EQ(events.size(), 1U);
  // The timestamp goes on from 0 to 1, which shows that the encoder was kept. A fresh one would
  // have started at 0 again.
  EXPECT_EQ(std::get<EncodedPacket>(events[0]).pts, 1);
}

TEST(WebCodecsLoop, AFailingSwitchIsRetriedAndGivenUpAfterItsWindowWhichANewRequestRestarts) {
  LoopHarness h;
  // Each turn now takes at least 100 ms of fake time, so the 400 turns below cover at least 40
  // seconds, well past the window for giving up.
  h.source.frame_cost = 100ms;
  h.source.select = [](uint32_t id) -> Result<bool> { return fail("display {} asleep", id); };
  auto loop = h.make();
  ASSERT_TRUE(loop->start());
  h.drain();
  h.requested_display.set(2);
  while (h.clock.since_start() < 3000ms) ASSERT_TRUE(loop->turn());
  // Display 2 has been failing for about 3 seconds, half of its window, when the new request
  // replaces it. That is why the only warning expected below names display 3: its window begins
  // here and does not inherit the time already spent.
  h.requested_display.set(3);
  const auto restarted = h.clock.since_start();
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(loop->turn());
  auto notes = h.drain_of<EncodeDiagnostic>();
  ASSERT_EQ(notes.size(), 1U);
  EXPECT_EQ(notes[0].code, "display_switch_failed");
  EXPECT_EQ(notes[0].severity, "warning");
  EXPECT_EQ(notes[0].message, "Could not switch to the selected monitor: display 3 asleep");
  std::vector<std::chrono::milliseconds> tries_of_3;
  for (auto& [id, at] : h.source.selections)
    if (id == 3) tries_of_3.push_back(at);
  // Attempts are at least 300 ms apart, but they can only fall on a turn, so a gap may stretch to
  // about 400 ms. Over 6 seconds that still leaves 15 attempts, as 6000 / 400 = 15.
  ASSERT_GE(tries_of_3.size(), 15U);
  for (std::size_t i = 1; i < tries_of_3.size(); ++i) EXPECT_GE(tries_of_3[i] - tries_of_3[i - 1], 300ms);
  // The last attempt is the one that finds the window used up, so it lies at or just after 6
  // seconds. The 400 ms above that allow for the gap between attempts. It also shows that attempts
  // stop after giving up, though many turns follow.
  EXPECT_GE(tries_of_3.back(), restarted + 6000ms);
  EXPECT_LT(tries_of_3.back(), restarted + 6400ms);
}

TEST(WebCodecsLoop, CaptureErrorsWarnAtMostEveryThirtySeconds) {
  testing::LogCapture logs;
  LoopHarness h;
  // frame_cost stays 0 here, so fake time passes only because the loop sleeps between turns.
  // Without that sleep the while loop below would not end.
  h.source.frames = []() -> Result<std::optional<CapturedFrame>> { return fail("stream stalled"); };
  auto loop = h.make();
  ASSERT_TRUE(loop->start());
  while (h.clock.since_start() < 59000ms) ASSERT_TRUE(loop->turn());
  const auto warned = logs.matching_lines("WebCodecs capture failed session_id");
  // One warning at the first failure and one about 30 seconds later. The run stops at 59 seconds,
  // just before a third would be due.
  ASSERT_EQ(warned.size(), 2U);
  for (const auto& line : warned) EXPECT_EQ(line.level, log::Level::Warn);
}

TEST(WebCodecsLoop, TellsOfBlackCaptureAndItsRecovery) {
  LoopHarness h;
  int n = 0;
  // The first 45 pictures are black and the 46th is bright, matching the 46 turns below. The long
  // black run must be reported once, not per frame, and the single bright picture is enough to
  // report the recovery.
  h.source.frames = [&] { return std::optional<CapturedFrame>(picture(64, 48, ++n <= 45 ? 0 : 200)); };
  auto loop = h.make();
  ASSERT_TRUE(loop->start());
  h.drain();
  for (int i = 0; i < 46; ++i) ASSERT_TRUE(loop->turn());
  auto transitions = h.drain_of<FrameObservation>();
  EXPECT_EQ(transitions, (std::vector<FrameObservation>{FrameObservation::EnteredBlack, FrameObservation::BecameVisible}));
}

TEST(WebCodecsLoop, EndsOnTheStopFlagAndWhenTheTaskIsGone) {
  {
    LoopHarness h;
    auto loop = h.make();
    ASSERT_TRUE(loop->start());
    ASSERT_TRUE(loop->turn());
    h.stop->store(true);
    EXPECT_FALSE(loop->turn());
  }
  {
    LoopHarness h;
    // The turn needs a picture so that it has a packet to send; the refused send on the closed
    // channel is what ends the loop.
    h.source.frames = [] { return std::optional<CapturedFrame>(picture(64, 48, 90)); };
    auto loop = h.make();
    ASSERT_TRUE(loop->start());
    h.receiver.close();
    EXPECT_FALSE(loop->turn());
  }
}

// The session task on a test io_context, with the loop on a real pool.
struct TaskHarness {
  TaskHarness() {
    auto [tx, rx] = async::make_bounded_queue<AgentMessage>(100000);
    sender = std::move(tx);
    receiver = std::move(rx);
  }
  // Runs one session to its end and blocks until then. The source is moved into the task, so
  // script it beforehand, do not touch it afterwards and call this once per harness. The stop
  // flag, the display cell and the receiver stay usable for checks.
  Result<Unit> run(std::optional<uint32_t> display = std::nullopt, EncoderOpener open = {},
                   VideoCodec codec = VideoCodec::H264Software) {
    WebCodecsSeams seams{[this](LinuxCaptureBackend) { return std::move(source); }, std::move(open), nullptr};
    WebCodecsRequest request{.device_id = "dev-1",
                             .session_id = "s-1",
                             .display_id = display,
                             .target_width = 0,
                             .target_height = 0,
                             .target_fps = 30,
                             .capture_backend = LinuxCaptureBackend::Auto,
                             .codec = codec,
                             .sender = sender,
                             .requested_display = requested_display,
                             .stop_requested = stop};
    return testing::run_io(io, webcodecs_session_task(std::move(request), pool.get_executor(), std::move(seams)));
  }
  std::vector<AgentMessage> drain() {
    std::vector<AgentMessage> out;
    while (auto m = receiver.try_receive()) out.push_back(std::move(*m));
    return out;
  }

  boost::asio::io_context io;
  async::BlockingPool pool;
  std::unique_ptr<ScriptedSource> source = std::make_unique<ScriptedSource>();
  OutboundSender sender;
  OutboundReceiver receiver;
  async::WatchCell<uint32_t> requested_display{0};
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
};

TEST(WebCodecsSession, SendsTheDisplaysThenChunksUntilStopped) {
  TaskHarness h;
  // Atomic because the script runs on a pool thread while the test thread is inside run().
  // Capturing it by reference is sound since the task does not finish before the loop has.
  std::atomic<int> frames = 0;
  auto stop = h.stop;
  h.source->frames = [&frames, stop] {
    // The session ends itself: the fifth capture raises the flag and still returns its picture.
    // Whether that picture also becomes a chunk is left open, so at least 4 chunks are expected
    // below, not exactly 5.
    if (++frames == 5) stop->store(true);
    return std::optional<CapturedFrame>(picture(80, 60, static_cast<uint8_t>(60 + frames)));
  };
  auto result = h.run(2, {}, VideoCodec::H264Hardware);
  ASSERT_TRUE(result) << result.error().full();
  auto messages = h.drain();
  ASSERT_GE(messages.size(), 3U);
  const auto& displays = std::get<agent_msg::RemoteDesktopDisplays>(messages[0]);
  EXPECT_EQ(displays.displays.size(), 2U);
  EXPECT_EQ(displays.session_id, "s-1");
  const auto& opened = std::get<agent_msg::RemoteDesktopDiagnostic>(messages[1]);
  EXPECT_EQ(opened.message, "WebCodecs encoder opened: capture 80x60 \u2192 encode 80x60 @ 30 fps")
      << "display 2 was asked for";
  std::vector<agent_msg::RemoteDesktopVideoChunk> chunks;
  for (auto& m : messages)
    if (auto* c = std::get_if<agent_msg::RemoteDesktopVideoChunk>(&m)) chunks.push_back(*c);
  ASSERT_GE(chunks.size(), 4U);
  EXPECT_TRUE(chunks[0].is_keyframe);
  EXPECT_FALSE(chunks[1].is_keyframe);
  for (const auto& c : chunks) {
    // Chunks carry the codec value of the request, which is why this run asks for something other
    // than the harness default.
    EXPECT_EQ(c.codec, VideoCodec::H264Hardware);
    EXPECT_EQ(c.width, 80U);
    EXPECT_EQ(c.device_id, "dev-1");
  }
  auto bytes = wire::base64_decode(chunks[0].data_base64);
  ASSERT_TRUE(bytes);
  ASSERT_GT(bytes->size(), 4U);
  // An H.264 byte stream begins with the start code 00 00 01 or 00 00 00 01, so the first two
  // bytes are zero in either form.
  EXPECT_EQ((*bytes)[0], 0);
  EXPECT_EQ((*bytes)[1], 0);
}

TEST(WebCodecsSession, AnEncoderThatCannotOpenEndsTheSessionAfterOnlyTheDisplays) {
  struct Case {
    const char* name;
    EncoderOpener open;
    VideoCodec codec;
    std::string error;
  };
  const Case cases[] = {
      {"open fails", failing_opener("Generic error in an external library"), VideoCodec::H264Software,
       "WebCodecs encode thread failed: opening encoder: Generic error in an external library"},
      {"open throws", [](const EncoderConfig&) -> Result<FfmpegEncoder> { throw std::runtime_error("boom"); },
       VideoCodec::H264Software, "WebCodecs encode thread panicked: boom"},
      {"zero sized display", {}, VideoCodec::Vp9, "WebCodecs encode thread failed: invalid encoder dimensions: "},
  };
  for (const auto& c : cases) {
    TaskHarness h;
    // No display is requested in these cases, so the session takes the first in the list, and its
    // zero width reaches the encoder's own size check.
    if (std::string(c.name) == "zero sized display") h.source->displays_list[0].width = 0;
    auto result = h.run(std::nullopt, c.open, c.codec);
    ASSERT_FALSE(result) << c.name;
    // Compares only the beginning: rfind with position 0 matches nowhere else. The zero sized case
    // needs this because its message goes on after the colon.
    EXPECT_EQ(result.error().full().rfind(c.error, 0), 0U) << c.name << ": " << result.error().full();
    auto messages = h.drain();
    // The displays are sent before the encoder is opened, so the client has that one message even
    // when opening fails.
    ASSERT_EQ(messages.size(), 1U) << c.name;
    EXPECT_TRUE(std::holds_alternative<agent_msg::RemoteDesktopDisplays>(messages[0])) << c.name;
  }
}

TEST(WebCodecsSession, NoDisplaysEndsBeforeAnythingIsSent) {
  TaskHarness h;
  h.source->displays_list.clear();
  // The reason the source gives for having no displays is appended to the session's error, so the
  // user sees the cause and not just the empty list.
  h.source->error = "macOS Screen Recording permission is not granted";
  auto result = h.run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full(),
            "no displays available for WebCodecs remote desktop: macOS Screen Recording permission is not granted");
  EXPECT_TRUE(h.drain().empty());
}

TEST(WebCodecsSession, AQueueThatRefusesAChunkEndsTheSessionWithoutError) {
  testing::LogCapture logs;
  TaskHarness h;
  h.source->frames = [] { return std::optional<CapturedFrame>(picture(64, 48, 90)); };
  // Closed before the session starts, so no chunk gets through and the logged count is 0. A
  // receiver that has gone away counts as a normal end, hence the successful result.
  h.receiver.close();
  auto result = h.run();
  ASSERT_TRUE(result) << result.error().full();
  EXPECT_TRUE(logs.contains("WebSocket sender dropped; ending WebCodecs session", "sent_chunks=0"));
  // The forwarding side raises the shared flag itself, which is how the loop on the pool learns
  // that it should end.
  EXPECT_TRUE(h.stop->load());
}

// The pictures of a raw H.264 stream as the ffmpeg tool decodes them, RGB.
std::vector<std::vector<uint8_t>> decode_rgb(const std::string& path, uint32_t w, uint32_t h) {
  const std::string out = path + ".rgb";
  const std::string command =
      fmt::format("ffmpeg -v error -y -f h264 -i '{}' -f rawvideo -pix_fmt rgb24 '{}'", path, out);
  if (std::system(command.c_str()) != 0) return {};
  std::ifstream in(out, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::vector<uint8_t>> frames;
  const std::size_t size = std::size_t{w} * h * 3;
  for (std::size_t at = 0; at + size <= bytes.size(); at += size)
    frames.emplace_back(bytes.begin() + at, bytes.begin() + at + size);
  return frames;
}

// The whole session on the stand-in screen, on the agent's runtime.
class WebCodecsStandIn : public testing::StandInSessionTest {
 protected:
  // The outbound queue holds 64 messages, small enough for the last test to fill it.
  WebCodecsStandIn() : StandInSessionTest(64) {}

  // Moves sender_ into the task, so a test can start only one session.
  void start(std::optional<uint32_t> display = std::nullopt) {
    spawn(webcodecs_session_task({.device_id = "dev-1",
                                  .session_id = "s-1",
                                  .display_id = display,
                                  .target_width = 640,
                                  .target_height = 360,
                                  .target_fps = 30,
                                  .capture_backend = LinuxCaptureBackend::Auto,
                                  .codec = VideoCodec::H264Software,
                                  .sender = std::move(sender_),
                                  .requested_display = requested_display_,
                                  .stop_requested = stop_},
                                 runtime_->pool().get_executor()));
  }
  agent_msg::RemoteDesktopVideoChunk next_chunk() { return next_of<agent_msg::RemoteDesktopVideoChunk>(); }
};

TEST_F(WebCodecsStandIn, StreamsDecodableH264WhoseFrameNumbersAdvanceAndFollowsADisplaySwitch) {
  start();
  auto first = next_message();
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<agent_msg::RemoteDesktopDisplays>(*first));

  testing::TempDir dir;
  const std::string path = dir.file("session.h264");
  std::ofstream out(path, std::ios::binary);
  std::vector<agent_msg::RemoteDesktopVideoChunk> chunks;
  // All 20 chunks are collected before any is decoded. They are the first of the stream and in
  // order, so the file begins with the keyframe the decoder needs.
  for (int i = 0; i < 20; ++i) chunks.push_back(next_chunk());
  for (const auto& c : chunks) {
    auto bytes = wire::base64_decode(c.data_base64);
    ASSERT_TRUE(bytes);
    out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    EXPECT_EQ(c.width, 640U);
    EXPECT_EQ(c.height, 360U);
  }
  // Closing flushes the stream; otherwise the tool could read a file that lacks its last chunks.
  out.close();
  EXPECT_TRUE(chunks[0].is_keyframe);
  auto pictures = decode_rgb(path, 640, 360);
  ASSERT_EQ(pictures.size(), chunks.size()) << "one frame per chunk";
  std::optional<uint32_t> last;
  for (const auto& p : pictures) {
    auto tick = platform::standin::read_frame_strip({p.data(), 640, 360, 640 * 3, 3}, 1.0);
    ASSERT_TRUE(tick);
    if (last) {
      // Strictly greater: the capture may skip screen frames, but a chunk must not repeat or go
      // behind an earlier one.
      EXPECT_GT(*tick, *last);
    }
    last = tick;
  }

  requested_display_.set(2);
  bool switched = false;
  // Up to the 64 chunks the queue holds from before the request, then a few more.
  for (int i = 0; i < 200 && !switched; ++i) {
    auto c = next_chunk();
    // The picture is scaled by the smaller of 640 / 800 = 0.8 and 360 / 600 = 0.6, which keeps its
    // shape: 800 * 0.6 = 480 and 600 * 0.6 = 360. The width tells the new display's chunks from
    // the 640 wide ones still queued.
    if (c.width == 480 && c.height == 360) {  // 800x600 into 640x360
      switched = true;
      EXPECT_TRUE(c.is_keyframe);
    }
  }
  EXPECT_TRUE(switched);

  stop_->store(true);
  auto result = finished();
  EXPECT_TRUE(result) << result.error().full();
}

TEST_F(WebCodecsStandIn, OnAStillScreenAStopOrACancellationEndsTheLoopAtOnce) {
  ScopedEnv still("JORV_STANDIN_STILL", "1");
  start();
  // Waits for the first chunk, so the cancellation meets a running loop and not a session that is
  // still starting.
  next_chunk();
  const auto t0 = std::chrono::steady_clock::now();
  cancel();
  // The result needs no check of its own: if the session were still running after 10 seconds, the
  // 2 second limit below would fail.
  done_.wait_for(10s);
  EXPECT_TRUE(stop_->load());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

// Nobody reads: the outbound queue fills, the forwarding half waits for room in it and the loop for
// room in its channel. Cancelling then still ends both, the task only after the loop.
TEST_F(WebCodecsStandIn, ACancellationWhileBothHalvesWaitForRoomEndsTheSession) {
  start();
  next_chunk();
  // The deadline keeps a stalled stream from hanging the test; the assertion after the loop then
  // reports how full the queue got.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (receiver_.size() < 64 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(receiver_.size(), 64U) << "the outbound queue filled up";
  // At 30 frames a second this is about 9 frames, more than the channel's 2 and the one or two in
  // the hands of the waiting halves.
  std::this_thread::sleep_for(300ms);  // a few frames more fill the loop's channel of 2
  cancel();
  // Ready means the whole task has finished, so neither wait may ignore the cancellation. The
  // raised flag below shows that the loop was told to stop too.
  EXPECT_EQ(done_.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(stop_->load());
}

}  // namespace
}  // namespace jorv::media
