// The relay stream: the loop's rules against a scripted capture source and a fake clock, then the
// whole session against the stand-in screen with pictures decoded and their frame numbers read.

#include "agent/media/relay_stream.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <future>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "agent/async/runtime.h"
#include "agent/media/media_timings.h"
#include "platform/permissions.h"
#include "platform/standin/fixture.h"
#include "platform/standin/frame_strip.h"
#include "shared/wire/base64.h"
#include "tests/agent/support/fake_tools.h"
#include "tests/agent/support/log_capture.h"
#include "tests/agent/support/standin_session.h"

namespace jorv::media {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;

// Time stands still until the loop sleeps or the test advances it. Sleeping returns at once and
// only moves the clock on, so rules that span a minute run quickly and give the same times on each
// run.
class FakeClock final : public RelayClock {
 public:
  time_point now() override { return now_; }
  void sleep_for(std::chrono::steady_clock::duration d) override {
    // The record is cut to whole milliseconds, while the clock below moves by the full duration.
    sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    now_ += d;
  }
  void advance(std::chrono::steady_clock::duration d) { now_ += d; }
  std::chrono::milliseconds since_start() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - start_);
  }
  std::vector<std::chrono::milliseconds> sleeps;

 private:
  // Must stay declared before now_, which copies it: members are initialised in the order of their
  // declaration.
  time_point start_ = time_point(std::chrono::hours(1));
  time_point now_ = start_;
};

// A capture source whose pictures and display switches the test scripts.
class ScriptedSource final : public CaptureSource {
 public:
  explicit ScriptedSource(FakeClock& clock) : clock_(clock) {}
  const std::vector<DisplayInfo>& displays() const override { return displays_list; }
  const std::optional<std::string>& open_error() const override { return error; }
  Result<std::optional<CapturedFrame>> next_frame() override {
    // The cost is charged before the picture is handed over, so it counts as part of the turn that
    // asked for it. The pacing test relies on this.
    clock_.advance(frame_cost);
    return frames();
  }
  Result<bool> select_display(uint32_t id) override {
    // Noted before the scripted answer is known, so refused and failing attempts are listed too,
    // each with its time since the clock's start.
    selections.emplace_back(id, clock_.since_start());
    return select(id);
  }

  // The two widths differ, so a logged width of 64 or 80 tells which display was opened.
  std::vector<DisplayInfo> displays_list = {{1, "Display 1", 64, 64, 0, 0, true}, {2, "Display 2", 80, 60, 64, 0, false}};
  std::optional<std::string> error;
  std::chrono::milliseconds frame_cost{0};
  // By default there is no new picture: the call succeeds with an empty optional, which is not an
  // error.
  std::function<Result<std::optional<CapturedFrame>>()> frames = [] { return std::optional<CapturedFrame>{}; };
  std::function<Result<bool>(uint32_t)> select = [](uint32_t) { return true; };
  std::vector<std::pair<uint32_t, std::chrono::milliseconds>> selections;

 private:
  FakeClock& clock_;
};

// The alpha byte gets the same value as the colours. A side of 0 leaves the data empty, which
// makes a malformed frame.
CapturedFrame solid(uint32_t w, uint32_t h, uint8_t value) {
  CapturedFrame f;
  f.width = w;
  f.height = h;
  f.data.assign(std::size_t{w} * h * 4, value);
  return f;
}

// Holds everything a RelayLoop is built from, so a test can change the source, the watches or the
// stop flag between turns and see the next turn react. Tests declare it before the loop, so the
// loop is destroyed first. Nothing reads the queue while turns run, so its capacity of 10000 has
// to hold all that is sent between two drains.
struct LoopHarness {
  LoopHarness() {
    auto [tx, rx] = async::make_bounded_queue<AgentMessage>(10000);
    sender = std::move(tx);
    receiver = std::move(rx);
  }
  std::unique_ptr<RelayLoop> make(RelayControl initial, std::optional<uint32_t> requested = std::nullopt) {
    // The encoder is dereferenced here, so its creation must have succeeded before make() is
    // called.
    return std::make_unique<RelayLoop>(RelaySessionIds{"dev-1", "s-1"}, initial, requested, sender, watches, stop,
                                       clock, *encoder);
  }
  // Takes only what is already queued and never waits, which fits a loop that the test turns on
  // its own thread.
  std::vector<AgentMessage> drain() {
    std::vector<AgentMessage> out;
    while (auto m = receiver.try_receive()) out.push_back(std::move(*m));
    return out;
  }
  template <class T>
  std::vector<T> drain_of() {
    // The whole queue is emptied first, so messages of other types are lost. A test that wants two
    // types from the same turns has to use drain() and sort them itself.
    std::vector<T> out;
    for (auto& m : drain())
      if (auto* t = std::get_if<T>(&m)) out.push_back(std::move(*t));
    return out;
  }

  FakeClock clock;
  ScriptedSource source{clock};
  OutboundSender sender;
  OutboundReceiver receiver;
  RelayWatches watches{async::WatchCell<RelayControl>(RelayControl{64, 64, 30, std::nullopt}),
                       async::WatchCell<uint32_t>(0)};
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  Result<JpegEncoder> encoder = JpegEncoder::create();
};

TEST(RelayLoop, StartSendsTheDisplayListAndPicksTheRequestedDisplay) {
  struct Case {
    const char* name;
    std::optional<uint32_t> requested;
    std::function<Result<bool>(uint32_t)> select;
    std::vector<uint32_t> selected;
    const char* warning;
    uint32_t logged_width;
  };
  // A null select leaves the source's default, which agrees to each switch; an empty selected list
  // then proves that no switch was asked for. Display 1 is first in the list and needs none. A
  // switch that is refused or fails costs only a warning, and the logged width stays 64, that of
  // the first display.
  const Case cases[] = {
      {"none requested", std::nullopt, nullptr, {}, nullptr, 64},
      {"the first listed: no switch, even if another is open", 1, nullptr, {}, nullptr, 64},
      {"another one", 2, [](uint32_t) -> Result<bool> { return true; }, {2}, nullptr, 80},
      {"not found", 7, [](uint32_t) -> Result<bool> { return false; }, {7},
       "requested display not found at relay session start; using default", 64},
      {"switch fails", 2, [](uint32_t) -> Result<bool> { return fail("busy"); }, {2},
       "failed to select requested display at relay session start; using default", 64},
  };
  for (const auto& c : cases) {
    // Has to exist before start(), whose log lines the case checks.
    testing::LogCapture logs;
    LoopHarness h;
    ASSERT_TRUE(h.encoder);
    if (c.select) h.source.select = c.select;
    auto loop = h.make({64, 64, 30, std::nullopt}, c.requested);
    auto started = loop->start(h.source);
    ASSERT_TRUE(started) << c.name;
    // Success with true means that the loop should go on; false would be an orderly end.
    EXPECT_TRUE(*started);
    std::vector<uint32_t> selected;
    for (auto& [id, at] : h.source.selections) selected.push_back(id);
    EXPECT_EQ(selected, c.selected) << c.name;
    if (c.warning) {
      EXPECT_TRUE(logs.contains(c.warning, "session_id=\"s-1\"")) << c.name;
    }
    EXPECT_TRUE(logs.contains("relayed remote desktop capture opened",
                              "display_width=" + std::to_string(c.logged_width)))
        << c.name;
    auto displays = h.drain_of<agent_msg::RemoteDesktopDisplays>();
    // The list goes out exactly once, whichever way the choice of display ended.
    ASSERT_EQ(displays.size(), 1U) << c.name;
    EXPECT_EQ(displays[0].displays, h.source.displays_list);
    EXPECT_EQ(displays[0].session_id, "s-1");
  }
}

TEST(RelayLoop, NoDisplaysIsAnErrorCarryingTheOpenFailure) {
  LoopHarness h;
  h.source.displays_list.clear();
  // The source's open error is appended to the loop's own text, so the reader learns why the list
  // is empty and not just that it is.
  h.source.error = "macOS Screen Recording permission is not granted";
  auto loop = h.make({64, 64, 30, std::nullopt});
  auto started = loop->start(h.source);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().full(),
            "no displays available for relayed remote desktop: macOS Screen Recording permission is not granted");
}

TEST(RelayLoop, UnchangedScreensAreSentAgainOnlyEverySixtiethDuplicate) {
  LoopHarness h;
  h.source.frames = [] { return std::optional<CapturedFrame>(solid(16, 16, 77)); };
  auto loop = h.make({64, 64, 30, std::nullopt});
  ASSERT_TRUE(loop->start(h.source));
  // Throws away the display list that start() queued, so that only the turns' messages are looked
  // at.
  h.drain();
  std::vector<int> sent_at;
  for (int i = 1; i <= 122; ++i) {
    ASSERT_TRUE(loop->turn());
    if (!h.drain_of<agent_msg::RemoteDesktopFrame>().empty()) sent_at.push_back(i);
  }
  // Turn 1 sends the picture. Turns 2 to 61 bring 60 duplicates, and the sixtieth goes out at turn
  // 61; the count then starts again and reaches 60 at turn 121. Turn 122 shows that the next one
  // is held back.
  EXPECT_EQ(sent_at, (std::vector<int>{1, 61, 121}));
}

TEST(RelayLoop, SendsEachPictureScaledIntoTheBoxAsBase64Jpeg) {
  LoopHarness h;
  uint8_t shade = 0;
  h.source.frames = [&] {
    // Each call gives a new shade, so the duplicate rule cannot hold a picture back.
    CapturedFrame f = solid(200, 100, ++shade);
    return std::optional<CapturedFrame>(std::move(f));
  };
  auto loop = h.make({50, 50, 30, std::nullopt});
  ASSERT_TRUE(loop->start(h.source));
  h.drain();
  ASSERT_TRUE(loop->turn());
  auto frames = h.drain_of<agent_msg::RemoteDesktopFrame>();
  ASSERT_EQ(frames.size(), 1U);
  // 200x100 into 50x50 is limited by the width: the factor 0.25 gives 50x25.
  EXPECT_EQ(frames[0].width, 50U);
  EXPECT_EQ(frames[0].height, 25U);
  EXPECT_EQ(frames[0].format, "jpeg");
  EXPECT_EQ(frames[0].device_id, "dev-1");
  auto jpeg = wire::base64_decode(frames[0].data_base64);
  ASSERT_TRUE(jpeg);
  ASSERT_GT(jpeg->size(), 4U);
  // 0xFF 0xD8 is the marker that begins a JPEG file, so the text decodes to a JPEG and not to raw
  // pixels.
  EXPECT_EQ((*jpeg)[0], 0xFF);
  EXPECT_EQ((*jpeg)[1], 0xD8);

  // A frame without size goes out as one black pixel.
  h.source.frames = [] { return std::optional<CapturedFrame>(solid(0, 10, 0)); };
  ASSERT_TRUE(loop->turn());
  frames = h.drain_of<agent_msg::RemoteDesktopFrame>();
  ASSERT_EQ(frames.size(), 1U);
  EXPECT_EQ(frames[0].width, 1U);
  EXPECT_EQ(frames[0].height, 1U);
}

TEST(RelayLoop, PacesEachTurnToTheRequestedRate) {
  struct Case {
    uint32_t fps;
    std::chrono::milliseconds cost;
    std::chrono::milliseconds sleep;
  };
  // The sleep is the interval less the time the turn has used. 0 counts as 1 a second: 1000 - 10 =
  // 990. 45 counts as 30 and gives 33. 15 gives 66 - 20 = 46. At 30 a cost of 40 ms is over the 33
  // ms interval, so nothing is left to sleep.
  const Case cases[] = {{0, 10ms, 990ms}, {45, 0ms, 33ms}, {15, 20ms, 46ms}, {30, 40ms, 0ms}};
  for (const auto& c : cases) {
    LoopHarness h;
    h.source.frame_cost = c.cost;
    auto loop = h.make({64, 64, c.fps, std::nullopt});
    ASSERT_TRUE(loop->start(h.source));
    // The default source gives no picture, so this also shows that an empty turn is paced;
    // otherwise the loop would spin on a still screen.
    ASSERT_TRUE(loop->turn());
    if (c.sleep.count() == 0) {
      // A late turn does not call sleep_for at all, not even with zero.
      EXPECT_TRUE(h.clock.sleeps.empty()) << c.fps;
    } else {
      EXPECT_EQ(h.clock.sleeps, std::vector<std::chrono::milliseconds>{c.sleep}) << c.fps;
    }
  }
}

TEST(RelayLoop, AdoptsLiveControlChangesAndLogsOnlyRealOnes) {
  testing::LogCapture logs;
  LoopHarness h;
  uint8_t shade = 0;
  h.source.frames = [&] { return std::optional<CapturedFrame>(solid(200, 100, ++shade)); };
  auto loop = h.make({64, 64, 30, std::nullopt});
  ASSERT_TRUE(loop->start(h.source));
  h.drain();

  // Setting a watch is not enough to count as a change: the loop compares the values, so this
  // neither logs nor alters the picture size.
  h.watches.control.set(RelayControl{64, 64, 30, std::nullopt});  // the same values again
  ASSERT_TRUE(loop->turn());
  EXPECT_TRUE(logs.matching("applying live relay control update").empty());
  EXPECT_EQ(h.drain_of<agent_msg::RemoteDesktopFrame>().at(0).width, 64U);

  h.watches.control.set(RelayControl{100, 100, 1, 40});
  ASSERT_TRUE(loop->turn());
  EXPECT_EQ(logs.matching("applying live relay control update").size(), 1U);
  EXPECT_TRUE(logs.contains("applying live relay control update",
                            "new_control=RelayControl { target_width: 100, target_height: 100, target_fps: 1, "
                            "target_quality: Some(40) }"));
  // The new rate already holds in the turn that adopts it: 1 a second with no capture cost sleeps
  // the full 1000 ms. The new box holds as well, as the next check shows.
  EXPECT_EQ(h.clock.sleeps.back(), 1000ms);
  EXPECT_EQ(h.drain_of<agent_msg::RemoteDesktopFrame>().at(0).width, 100U);

  // A closed watch is ignored.
  h.watches.control.close();
  ASSERT_TRUE(loop->turn());
  EXPECT_EQ(logs.matching("applying live relay control update").size(), 1U);
}

TEST(RelayLoop, DisplaySwitchRetriesForSixSecondsThenGivesUpOnce) {
  testing::LogCapture logs;
  LoopHarness h;
  h.source.select = [](uint32_t) -> Result<bool> { return fail("display asleep"); };
  auto loop = h.make({64, 64, 30, std::nullopt});
  ASSERT_TRUE(loop->start(h.source));
  h.drain();
  h.watches.requested_display.set(2);
  // 400 turns of 33 ms are 13.2 s, more than twice the retry window, so attempts or messages after
  // giving up would show here.
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(loop->turn());

  const auto& attempts = h.source.selections;
  ASSERT_GE(attempts.size(), 2U);
  // The first attempt comes in the first turn after the request, before that turn sleeps.
  EXPECT_EQ(attempts.front().second, 0ms);
  for (std::size_t i = 1; i < attempts.size(); ++i) {
    // Attempts can only fall on turn boundaries, 33 ms apart. Nine turns make 297 ms, just short
    // of the 300 ms pause, so the next attempt comes after ten, at 330 ms; hence the upper bound
    // of 340.
    EXPECT_GE(attempts[i].second - attempts[i - 1].second, 300ms);
    EXPECT_LT(attempts[i].second - attempts[i - 1].second, 340ms);
  }
  // In steps of 330 ms the attempt at 5940 ms is still inside the window, and the one at 6270 ms
  // is the first past it and the last made.
  EXPECT_GE(attempts.back().second, 6000ms);
  EXPECT_LT(attempts[attempts.size() - 2].second, 6000ms);
  auto diagnostics = h.drain_of<agent_msg::RemoteDesktopDiagnostic>();
  // The watch still asks for display 2 in all the turns that follow, yet the operator is told only
  // once.
  ASSERT_EQ(diagnostics.size(), 1U);
  EXPECT_EQ(diagnostics[0].code, "display_switch_failed");
  EXPECT_EQ(diagnostics[0].severity, "warning");
  EXPECT_EQ(diagnostics[0].message, "Could not switch to the selected monitor: display asleep");
  EXPECT_EQ(logs.matching("giving up on relay display switch after retry window elapsed").size(), 1U);
}

TEST(RelayLoop, ANewDisplayRequestRestartsTheWindow) {
  LoopHarness h;
  // Each display fails with its own text, so the message tells which request was given up.
  h.source.select = [](uint32_t id) -> Result<bool> {
    if (id == 2) return fail("display 2 asleep");
    return fail("display 3 asleep");
  };
  auto loop = h.make({64, 64, 30, std::nullopt});
  ASSERT_TRUE(loop->start(h.source));
  h.watches.requested_display.set(2);
  while (h.clock.since_start() < 3000ms) ASSERT_TRUE(loop->turn());
  // Display 2 has been failing for about 3 s here, half its window. Without a restart display 3
  // would inherit that time and be given up about 3 s too early.
  h.watches.requested_display.set(3);
  const auto restarted = h.clock.since_start();
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(loop->turn());
  auto diagnostics = h.drain_of<agent_msg::RemoteDesktopDiagnostic>();
  // The replaced request leaves no diagnostic of its own, as its window never ran out.
  ASSERT_EQ(diagnostics.size(), 1U);
  EXPECT_EQ(diagnostics[0].message, "Could not switch to the selected monitor: display 3 asleep");
  const auto last = h.source.selections.back();
  EXPECT_EQ(last.first, 3U);
  // The six seconds count from the new request. The upper bound leaves room for one more pause
  // between attempts and for the turn it lands on.
  EXPECT_GE(last.second, restarted + 6000ms);
  EXPECT_LT(last.second, restarted + 6400ms);
}

TEST(RelayLoop, CaptureErrorsWarnAtMostEveryThirtySeconds) {
  testing::LogCapture logs;
  LoopHarness h;
  h.source.frames = []() -> Result<std::optional<CapturedFrame>> { return fail("stream stalled"); };
  auto loop = h.make({64, 64, 30, std::nullopt});
  ASSERT_TRUE(loop->start(h.source));
  std::vector<std::chrono::milliseconds> warned_at;
  // A failing capture does not end the loop: each turn still succeeds and sleeps its 33 ms, which
  // is what moves this loop on to 65 s.
  while (h.clock.since_start() <= 65000ms) {
    // Read before the turn, because the turn's sleep moves the clock past the moment of the
    // warning.
    const auto at = h.clock.since_start();
    const std::size_t before = logs.matching_lines("relay capture failed session_id").size();
    ASSERT_TRUE(loop->turn());
    if (logs.matching_lines("relay capture failed session_id").size() > before) warned_at.push_back(at);
  }
  ASSERT_EQ(warned_at.size(), 3U);
  EXPECT_EQ(warned_at[0], 0ms);
  EXPECT_GE(warned_at[1], 30000ms);
  // 909 turns make 29997 ms, so the second warning waits for turn boundary 910 at 30030 ms. The
  // third comes another 910 turns later, at 60060 ms, so the bounds widen with each warning.
  EXPECT_LT(warned_at[1], 30040ms);
  EXPECT_GE(warned_at[2], 60000ms);
  EXPECT_LT(warned_at[2], 60080ms);
  for (const auto& line : logs.matching_lines("relay capture failed session_id")) {
    EXPECT_EQ(line.level, log::Level::Warn);
    EXPECT_NE(line.text.find("error=\"stream stalled\""), std::string::npos);
  }
}

TEST(RelayLoop, TellsTheOperatorWhenCaptureTurnsBlackAndRecovers) {
  LoopHarness h;
  int n = 0;
  // Pictures 1 to 45 are all zero and the 46th is bright, so the last of the 46 turns below is the
  // one that can report recovery.
  h.source.frames = [&] { return std::optional<CapturedFrame>(solid(16, 16, ++n <= 45 ? 0 : 200)); };
  auto loop = h.make({64, 64, 30, std::nullopt});
  ASSERT_TRUE(loop->start(h.source));
  h.drain();
  for (int i = 0; i < 46; ++i) ASSERT_TRUE(loop->turn());
  auto diagnostics = h.drain_of<agent_msg::RemoteDesktopDiagnostic>();
  // The long dark run gives one warning, not one for each picture, and the first bright picture
  // gives one message that it is over.
  ASSERT_EQ(diagnostics.size(), 2U);
  EXPECT_EQ(diagnostics[0].code, "capture_dark_frames");
  EXPECT_EQ(diagnostics[0].severity, "warning");
  EXPECT_EQ(diagnostics[1].code, "capture_frames_recovered");
  EXPECT_EQ(diagnostics[1].severity, "info");
}

TEST(RelayLoop, EndsOnTheStopFlagAndWhenTheChannelCloses) {
  {
    testing::LogCapture logs;
    LoopHarness h;
    // Set before start(), which then reports an orderly end: success with false, not an error.
    h.stop->store(true);
    auto loop = h.make({64, 64, 30, std::nullopt});
    auto started = loop->start(h.source);
    ASSERT_TRUE(started);
    EXPECT_FALSE(*started);
    EXPECT_TRUE(logs.contains("relay session cancel requested; ending capture loop", "session_id=\"s-1\""));
  }
  {
    LoopHarness h;
    auto loop = h.make({64, 64, 30, std::nullopt});
    ASSERT_TRUE(loop->start(h.source));
    ASSERT_TRUE(*loop->turn());
    h.stop->store(true);
    auto more = loop->turn();
    ASSERT_TRUE(more);
    EXPECT_FALSE(*more);
  }
  {
    LoopHarness h;
    // Gives the turn something to send, so that it meets the closed channel. A receiver that has
    // gone away ends the loop like the stop flag does, without an error.
    h.source.frames = [] { return std::optional<CapturedFrame>(solid(8, 8, 50)); };
    auto loop = h.make({64, 64, 30, std::nullopt});
    ASSERT_TRUE(loop->start(h.source));
    h.receiver.close();
    auto more = loop->turn();
    ASSERT_TRUE(more);
    EXPECT_FALSE(*more);
  }
}

// TurboJPEG's decompressor, opened through the same loader, to look into the pictures sent.
#define JORV_JPEG_DECODER_FUNCTIONS(X) X(tjInitDecompress) X(tjDecompress2) X(tjDestroy)
// The members and the symbol table below are both made from the one list of functions, so a
// further function is added there and the two stay in step.
struct JpegDecoder {
  JORV_JPEG_DECODER_FUNCTIONS(JORV_RUNTIME_MEMBER)
};
constexpr auto kDecoderSymbols = JORV_RUNTIME_SYMBOLS(JpegDecoder, JORV_JPEG_DECODER_FUNCTIONS);

std::optional<uint32_t> frame_tick_of(const agent_msg::RemoteDesktopFrame& frame, uint32_t display_width) {
  // Static, so the library is loaded at the first call and kept for the later ones.
  static const auto api = platform::runtime::load_library("TurboJPEG", "libturbojpeg.so.0", kDecoderSymbols);
  EXPECT_TRUE(api);
  auto jpeg = wire::base64_decode(frame.data_base64);
  EXPECT_TRUE(jpeg);
  // Three bytes a pixel with no padding. This has to agree with TJPF_RGB and the pitch of 0 below,
  // which means tightly packed rows, and with the row length given to the strip reader.
  std::vector<uint8_t> rgb(std::size_t{frame.width} * frame.height * 3);
  tjhandle d = api->tjInitDecompress();
  const int rc = api->tjDecompress2(d, jpeg->data(), jpeg->size(), rgb.data(), static_cast<int>(frame.width), 0,
                                    static_cast<int>(frame.height), TJPF_RGB, 0);
  api->tjDestroy(d);
  EXPECT_EQ(rc, 0);
  // The strip was drawn at the display's full size, so the reader needs the factor by which the
  // picture shrank: 320 / 640 = 0.5. The result is empty when no number can be read.
  return platform::standin::read_frame_strip({rgb.data(), frame.width, frame.height, std::size_t{frame.width} * 3, 3},
                                             static_cast<double>(frame.width) / display_width);
}

// The whole session on the stand-in screen, on the agent's runtime.
class RelaySession : public testing::StandInSessionTest {
 protected:
  RelaySession() : StandInSessionTest(32) {}

  void start(RelayControl c, std::optional<uint32_t> display = std::nullopt) {
    // Moves sender_ out, so start() can be called only once in a test. The watches and the stop
    // flag stay usable afterwards, and the tests steer the running session through them.
    spawn(run_relay_capture({.device_id = "dev-1",
                             .session_id = "s-1",
                             .control = c,
                             .display_id = display,
                             .capture_backend = LinuxCaptureBackend::Auto,
                             .sender = std::move(sender_),
                             .watches = {control_, requested_display_},
                             .stop_requested = stop_}));
  }
  agent_msg::RemoteDesktopFrame next_frame() { return next_of<agent_msg::RemoteDesktopFrame>(); }

  async::WatchCell<RelayControl> control_{RelayControl{320, 180, 30, std::nullopt}};
};

TEST_F(RelaySession, StreamsRecentScaledPicturesFollowsADisplaySwitchAndStopsOnTheFlag) {
  start({320, 180, 30, std::nullopt});
  // The display list has to come before the first picture.
  auto first = next_message();
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<agent_msg::RemoteDesktopDisplays>(*first));
  EXPECT_EQ(std::get<agent_msg::RemoteDesktopDisplays>(*first).displays.size(), 2U);

  auto frame = next_frame();
  EXPECT_EQ(frame.width, 320U);
  EXPECT_EQ(frame.height, 180U);
  auto tick = frame_tick_of(frame, 640);
  ASSERT_TRUE(tick) << "the frame number survives halving and JPEG";
  EXPECT_LE(platform::standin::monotonic_tick() - *tick, 15U) << "a picture a fraction of a second old";

  // 30 pictures a second at most, each a newer one.
  const auto t0 = std::chrono::steady_clock::now();
  uint32_t last = *tick;
  int count = 0;
  while (std::chrono::steady_clock::now() - t0 < 1s) {
    auto f = next_frame();
    auto t = frame_tick_of(f, 640);
    ASSERT_TRUE(t);
    // Strictly greater: neither a repeated picture nor an old one that was overtaken may arrive.
    EXPECT_GT(*t, last);
    last = *t;
    ++count;
  }
  // An interval of 33 ms allows 30.3 pictures a second; the bound leaves a little room for one
  // already queued when the second began. The lower bound is loose, so a slow machine passes and a
  // stalled stream does not.
  EXPECT_LE(count, 32);
  EXPECT_GE(count, 5);

  requested_display_.set(2);
  bool switched = false;
  // Pictures of the old display may still arrive after the request, so up to 40 are read before
  // the switch counts as failed.
  for (int i = 0; i < 40 && !switched; ++i) {
    auto f = next_frame();
    switched = f.width == 240 && f.height == 180;  // 800x600 into 320x180
  }
  EXPECT_TRUE(switched);

  stop_->store(true);
  // Ending on the flag is a success, not an error.
  auto result = finished();
  EXPECT_TRUE(result) << result.error().full();
}

TEST_F(RelaySession, AStillScreenStillSeesTheStopFlagAndCancellationStopsTheLoop) {
  // Has to be set before start(), so the session sees a still screen from its beginning.
  ScopedEnv still("JORV_STANDIN_STILL", "1");
  start({320, 180, 30, 60});
  // Only one picture is awaited: on a still screen the next would be the sixtieth duplicate, about
  // 2 s later.
  next_frame();
  const auto t0 = std::chrono::steady_clock::now();
  // Cancelling the waiting task asks the loop to stop; the task ends once the thread has.
  cancel();
  auto result = finished();
  EXPECT_TRUE(result) << result.error().full();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // The test never sets the flag itself; finding it set shows that cancelling the task reaches the
  // capture loop through the same flag as an ordinary stop.
  EXPECT_TRUE(stop_->load());
}

TEST_F(RelaySession, FailsWithThePermissionTextWithoutScreenRecording) {
  platform::standin::set_fixture(platform::standin::Fixture{});
  start({320, 180, 30, std::nullopt});
  auto result = finished();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full(),
            "no displays available for relayed remote desktop: " + std::string(platform::kScreenRecordingRefusalText));
}

}  // namespace
}  // namespace jorv::media
