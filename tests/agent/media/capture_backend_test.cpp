// The capture backend against the stand-in screen: opening and its failures, the display list,
// switching displays, bounded waits on a still screen, and the delivery code every stream feeds.

#include "agent/media/capture_backend.h"

#include <gtest/gtest.h>

#include <chrono>

#include "agent/media/black_frame.h"
#include "agent/media/media_timings.h"
#include "agent/media/sparse_hash.h"
#include "platform/permissions.h"
#include "platform/standin/fixture.h"
#include "platform/standin/frame_strip.h"
#include "platform/standin/settings.h"
#include "tests/agent/support/fake_tools.h"
#include "tests/agent/support/log_capture.h"

namespace jorv::media {
namespace {

using namespace std::chrono_literals;
using platform::standin::Fixture;
using testing::ScopedEnv;

// The stand-in screen with Screen Recording granted; restored afterwards.
class StandinScreen : public ::testing::Test {
 protected:
  // The environment members below are initialized before this body runs, so the display settings
  // are already in place when the fixture is set.
  StandinScreen() { platform::standin::set_fixture(Fixture{.screen_recording = true}); }
  // The body runs before the members are destroyed, so fixture, version and timings are reset
  // first and the environment variables are restored after them. Tests may therefore change any of
  // these without cleaning up.
  ~StandinScreen() override {
    platform::standin::reset_fixture();
    platform::standin::set_macos_version(std::nullopt);
    set_media_timings(MediaTimings{});
  }
  // The two displays differ in both width and height, so one picture's size is enough to tell
  // which display a stream is showing.
  ScopedEnv displays_{"JORV_STANDIN_DISPLAYS", "640x360,800x600"};
  // These three are pinned so that values in the surrounding shell can't change the results. A
  // test that needs one declares its own `ScopedEnv` on top.
  ScopedEnv black_{"JORV_STANDIN_BLACK", std::nullopt};
  ScopedEnv still_{"JORV_STANDIN_STILL", std::nullopt};
  ScopedEnv console_{"JORV_STANDIN_CONSOLE_USER", std::nullopt};
};

// The next picture, waiting past the empty turns a fresh stream may have.
CapturedFrame next_picture(CaptureBackend& backend) {
  // Each turn has two layers: the outer result says whether the call failed, the inner optional
  // whether a picture came. An error is recorded but doesn't end the loop. After 40 turns without
  // a picture the test is marked failed and the caller goes on with a default frame.
  for (int i = 0; i < 40; ++i) {
    auto frame = backend.next_frame();
    EXPECT_TRUE(frame);
    if (frame && *frame) return std::move(**frame);
  }
  ADD_FAILURE() << "no picture arrived";
  return {};
}

TEST_F(StandinScreen, OpensTheMainDisplayAndListsEveryDisplaySideBySide) {
  auto backend = CaptureBackend::open();
  EXPECT_EQ(backend->open_error(), std::nullopt);
  // The second display starts at x = 640, the width of the first, and only the first carries the
  // main flag.
  const std::vector<DisplayInfo> want = {{1, "Display 1", 640, 360, 0, 0, true}, {2, "Display 2", 800, 600, 640, 0, false}};
  EXPECT_EQ(backend->displays(), want);
  EXPECT_EQ(backend->active_display_id(), 1U);

  CapturedFrame frame = next_picture(*backend);
  EXPECT_EQ(frame.width, 640U);
  EXPECT_EQ(frame.height, 360U);
  EXPECT_EQ(frame.data.size(), 640U * 360 * 4);
  EXPECT_FALSE(is_dark_frame(frame));
  // The frame number is readable from the packed RGBA picture and is recent.
  auto tick = platform::standin::read_frame_strip({frame.data.data(), 640, 360, 640 * 4, 4});
  ASSERT_TRUE(tick);
  // Allows up to 30 ticks between drawing the picture and reading it here, which a stale picture
  // would exceed.
  EXPECT_LE(platform::standin::monotonic_tick() - *tick, 30U);

  EXPECT_EQ(display_rect_for_id(2), (DisplayRect{640, 0, 800, 600}));
  EXPECT_EQ(main_display_rect(), (DisplayRect{0, 0, 640, 360}));
  EXPECT_EQ(display_rect_for_id(3), std::nullopt);
}

TEST_F(StandinScreen, FailedOpensRecordTheirReasonAndListNothing) {
  const std::string permission(platform::kScreenRecordingRefusalText);
  const std::string too_old =
      "macOS 12.3 or later is required for screen capture (ScreenCaptureKit); this Mac is running an older version.";
  struct Case {
    const char* name;
    std::string version;
    Fixture fixture;
    std::optional<std::string> displays;
    std::string want;
    std::string logged;
  };
  // Each row breaks one thing and leaves the rest working, so the refusal has one possible cause.
  // In the last three rows the caller sees the same permission text, and only the log tells a
  // declined grant, a failed fetch and an empty display list apart.
  const Case cases[] = {
      {"12.2 is too old", "12.2", {.screen_recording = true}, "640x360", too_old, too_old},
      {"no Screen Recording grant", "14.5", {}, "640x360", permission,
       "ScreenCaptureKit shareable-content probe failed reason=\"The user declined TCCs"},
      {"fetch fails", "14.5", {.screen_recording = true, .fetch_error = "boom"}, "640x360", permission,
       "ScreenCaptureKit shareable-content probe failed reason=\"boom\""},
      {"no console user, no displays", "14.5", {.screen_recording = true}, std::nullopt, permission,
       "SCShareableContent reported zero displays"},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that a line logged by an earlier row can't satisfy this one.
    testing::LogCapture logs;
    platform::standin::set_macos_version(c.version);
    platform::standin::set_fixture(c.fixture);
    // Overrides the two-display list of the test class for this row; the last row passes no list
    // at all.
    ScopedEnv displays("JORV_STANDIN_DISPLAYS", c.displays);
    auto backend = CaptureBackend::open();
    EXPECT_EQ(backend->open_error(), c.want) << c.name;
    EXPECT_TRUE(backend->displays().empty()) << c.name;
    EXPECT_EQ(backend->active_display_id(), std::nullopt) << c.name;
    EXPECT_TRUE(logs.contains(c.logged)) << c.name;
    EXPECT_EQ(no_displays_error(*backend, "no displays available for relayed remote desktop").full(),
              "no displays available for relayed remote desktop: " + c.want);
    // Without a stream every call pauses briefly and returns nothing.
    const auto t0 = std::chrono::steady_clock::now();
    // Having no stream is not an error here: the call succeeds with an empty optional. The pause
    // of at least 30 ms keeps a caller that polls in a loop from spinning.
    auto frame = backend->next_frame();
    ASSERT_TRUE(frame);
    EXPECT_FALSE(*frame);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
  }
}

TEST_F(StandinScreen, DefaultsToOneFullHdDisplayWhenAConsoleUserExists) {
  // Both settings matter: with no list and no console user, the table above expects zero displays,
  // so the user alone makes the default display appear.
  ScopedEnv no_list("JORV_STANDIN_DISPLAYS", std::nullopt);
  ScopedEnv user("JORV_STANDIN_CONSOLE_USER", "nobody");
  auto backend = CaptureBackend::open();
  ASSERT_EQ(backend->displays().size(), 1U);
  EXPECT_EQ(backend->displays()[0], (DisplayInfo{1, "Display 1", 1920, 1080, 0, 0, true}));
}

TEST_F(StandinScreen, SelectingADisplayMovesTheStreamOrChangesNothing) {
  auto backend = CaptureBackend::open();
  // The result has three outcomes: true when the stream moved, false when nothing needed or could
  // be changed, and an error when the fetch failed. The active display and an unknown id both give
  // false.
  auto same = backend->select_display(1);
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  auto unknown = backend->select_display(9);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
  EXPECT_EQ(backend->active_display_id(), 1U);

  auto moved = backend->select_display(2);
  ASSERT_TRUE(moved);
  EXPECT_TRUE(*moved);
  EXPECT_EQ(backend->active_display_id(), 2U);
  // A picture of the old display may still sit in the old slot; the new slot only has new ones.
  CapturedFrame frame = next_picture(*backend);
  // Checked on the first picture after the switch, so a leftover 640x360 picture would fail here.
  EXPECT_EQ(frame.width, 800U);
  EXPECT_EQ(frame.height, 600U);

  // A fetch that fails keeps the running stream.
  platform::standin::set_fixture(Fixture{.screen_recording = true, .fetch_error = "content went away"});
  auto failed = backend->select_display(1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().full(), "content went away");
  // The id alone could be right while the stream had stopped, so the next line also asks for a
  // picture and expects display 2's width.
  EXPECT_EQ(backend->active_display_id(), 2U);
  EXPECT_EQ(next_picture(*backend).width, 800U);
}

TEST_F(StandinScreen, AFailedBackendStartsStreamingWhenASelectionSucceeds) {
  // A default fixture has no Screen Recording grant, so opening fails and the backend starts
  // without a stream or a display list.
  platform::standin::set_fixture(Fixture{});
  auto backend = CaptureBackend::open();
  ASSERT_TRUE(backend->open_error());
  platform::standin::set_fixture(Fixture{.screen_recording = true});
  // A successful selection has to do all that opening could not: clear the stored error, fill the
  // display list and start the stream, directly on display 2 rather than on the main one.
  auto selected = backend->select_display(2);
  ASSERT_TRUE(selected);
  EXPECT_TRUE(*selected);
  EXPECT_EQ(backend->open_error(), std::nullopt);
  EXPECT_EQ(backend->displays().size(), 2U);
  EXPECT_EQ(next_picture(*backend).height, 600U);
}

TEST_F(StandinScreen, AStillScreenReturnsNothingWithinTheWaitLimit) {
  ScopedEnv still("JORV_STANDIN_STILL", "1");
  auto backend = CaptureBackend::open();
  // Even a still screen delivers a first picture. It is taken here so that the waits below start
  // with nothing pending.
  next_picture(*backend);
  // Repeated so that the limit is shown to hold for later calls too, not just for the first wait
  // after a picture.
  for (int i = 0; i < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto frame = backend->next_frame();
    const auto waited = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(frame);
    EXPECT_FALSE(*frame);
    // The lower bound shows that the call really waits for a picture; the upper one is loose so
    // that a busy machine doesn't fail the test.
    EXPECT_GE(waited, 240ms);
    EXPECT_LT(waited, 2s);
  }
}

TEST_F(StandinScreen, BlackScreenDeliversDarkPictures) {
  ScopedEnv black("JORV_STANDIN_BLACK", "1");
  auto backend = CaptureBackend::open();
  // A threshold of 3 replaces the default of 45 frames, so three pictures are enough to reach the
  // transition.
  BlackFrameDetector detector(3);
  std::vector<FrameObservation> seen;
  for (int i = 0; i < 3; ++i) seen.push_back(detector.observe(next_picture(*backend)));
  EXPECT_EQ(seen, (std::vector<FrameObservation>{FrameObservation::Unchanged, FrameObservation::Unchanged,
                                                 FrameObservation::EnteredBlack}));
}

TEST(FrameDelivery, ConvertsBgraToPackedRgbaAndDropsWhatItCannotRead) {
  // 2x2 pixels with 4 bytes of padding after each row.
  const std::vector<uint8_t> padded = {10, 20, 30, 255, 1, 2, 3, 4, 0xEE, 0xEE, 0xEE, 0xEE,
                                       5,  6,  7,  8,   9, 10, 11, 12, 0xEE, 0xEE, 0xEE, 0xEE};
  struct Case {
    const char* name;
    platform::PixelBuffer buffer;
    std::optional<std::vector<uint8_t>> want;
  };
  // The first row's stride of 12 is 8 bytes of pixels plus 4 of padding, so the second row starts
  // at byte 12. Its first pixel 5, 6, 7, 8 becomes 7, 6, 5, 8: blue and red change places and
  // alpha stays. A stride of 7 can't hold two pixels, so that buffer is dropped.
  const Case cases[] = {
      {"padding dropped, bytes swapped", {padded.data(), 2, 2, 12},
       std::vector<uint8_t>{30, 20, 10, 255, 3, 2, 1, 4, 7, 6, 5, 8, 11, 10, 9, 12}},
      {"stride below width x 4", {padded.data(), 2, 2, 7}, std::nullopt},
      {"no base address", {nullptr, 2, 2, 12}, std::nullopt},
      {"zero width", {padded.data(), 0, 2, 12}, std::nullopt},
      {"zero height", {padded.data(), 2, 0, 12}, std::nullopt},
  };
  for (const auto& c : cases) {
    LatestFrameSlot slot;
    deliver_pixel_buffer(slot, c.buffer);
    // Delivery has already finished on this thread, so no wait is needed, and an empty slot means
    // that the buffer was dropped.
    auto frame = slot.take(0ms);
    ASSERT_EQ(frame.has_value(), c.want.has_value()) << c.name;
    if (!frame) continue;
    EXPECT_EQ(frame->data, *c.want) << c.name;
    // The delivered hash must equal one computed over the converted RGBA bytes, not over the BGRA
    // input.
    EXPECT_EQ(frame->sparse_hash, sparse_picture_hash(frame->data)) << c.name;
    EXPECT_EQ(frame->width, 2U);
    EXPECT_GT(frame->captured_at.secs, 0);
  }
}

TEST(FrameDelivery, TheHashCoversEverySixtyFourthByteOfTheWholePicture) {
  // Rows of 5 pixels (20 bytes): hashed offsets fall at different places in every row.
  std::vector<uint8_t> bgra(5 * 9 * 4);
  // The 180 bytes all differ, because 13 is odd and fewer than 256 values are used, so reading a
  // wrong offset picks up a different byte. With a step of 64, offsets 64 and 128 fall at byte 4
  // of row 3 and byte 8 of row 6.
  for (std::size_t i = 0; i < bgra.size(); ++i) bgra[i] = static_cast<uint8_t>(i * 13 + 1);
  LatestFrameSlot slot;
  deliver_pixel_buffer(slot, {bgra.data(), 5, 9, 20});
  auto frame = slot.take(0ms);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->sparse_hash, sparse_picture_hash(frame->data));
}

TEST(FrameDelivery, ARecycledBufferCarriesTheNextPicture) {
  std::vector<uint8_t> bgra(4 * 4 * 4, 50);
  LatestFrameSlot slot;
  deliver_pixel_buffer(slot, {bgra.data(), 4, 4, 16});
  auto first = slot.take(0ms);
  ASSERT_TRUE(first);
  // The address is kept before the vector is moved away. Moving a vector hands over its storage,
  // so the same address in the second picture proves that the recycled buffer was used again.
  const uint8_t* buffer = first->data.data();
  slot.recycle(std::move(first->data));
  deliver_pixel_buffer(slot, {bgra.data(), 4, 4, 16});
  auto second = slot.take(0ms);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->data.data(), buffer);
  // Still 4 x 4 x 4 bytes: the new picture replaces the old contents instead of being appended to
  // them.
  EXPECT_EQ(second->data.size(), 64U);
}

TEST(FrameDelivery, TheNewestUntakenPictureWins) {
  LatestFrameSlot slot;
  slot.put(CapturedFrame{.data = {1}, .width = 1});
  slot.put(CapturedFrame{.data = {2}, .width = 2});
  auto taken = slot.take(0ms);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->width, 2U);
  const auto t0 = std::chrono::steady_clock::now();
  // The first take emptied the slot and picture 1 was overwritten, so this call has to wait out
  // its limit. The check below accepts 45 ms to leave room for timer granularity.
  EXPECT_FALSE(slot.take(50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 45ms);
}

TEST(DisplayRects, RoundHalvesAwayFromZeroAndRefuseEmptyOnes) {
  struct Case {
    platform::DisplayBounds bounds;
    std::optional<DisplayRect> want;
  };
  // Rounding comes before the empty check: a width of 0.4 becomes 0 and is refused, while 0.5
  // becomes 1 and is kept. Negative origins round outwards as well, -0.5 to -1 and -2.6 to -3.
  const Case cases[] = {
      {{0, 0, 0.4, 100}, std::nullopt},
      {{0, 0, 100, 0.49}, std::nullopt},
      {{-0.5, 0.5, 1440, 900}, DisplayRect{-1, 1, 1440, 900}},
      {{10.4, -2.6, 0.5, 1.5}, DisplayRect{10, -3, 1, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(display_rect_from_bounds(c.bounds), c.want) << c.bounds.x;
}

TEST(FrameStrip, ReadsBackWhatWasDrawnAlsoWhenHalvedAsRgb) {
  // The values cover no bits, the lowest bit, both end bits, all bits and an uneven pattern that
  // would expose a reversed bit order.
  for (uint32_t tick : {0U, 1U, 0x80000001U, 0xFFFFFFFFU, 0x12345678U}) {
    std::vector<uint8_t> pixels(600 * 40 * 4, 128);
    platform::standin::draw_frame_strip(pixels.data(), 600, 40, 600 * 4, tick);
    EXPECT_EQ(platform::standin::read_frame_strip({pixels.data(), 600, 40, 600 * 4, 4}), tick);
    // Every other pixel of every other row, three bytes each.
    std::vector<uint8_t> half;
    // Copying three of the four bytes drops alpha, and skipping alternate rows and columns turns
    // 600x40 into 300x20. The reader is told of this through the 3-byte pixel size and the scale
    // of 0.5.
    for (uint32_t y = 0; y < 40; y += 2)
      for (uint32_t x = 0; x < 600; x += 2) half.insert(half.end(), &pixels[(y * 600 + x) * 4], &pixels[(y * 600 + x) * 4 + 3]);
    EXPECT_EQ(platform::standin::read_frame_strip({half.data(), 300, 20, 300 * 3, 3}, 0.5), tick);
  }
  std::vector<uint8_t> grey(600 * 40 * 4, 128);
  // Plain grey holds no strip, so the reader must return nothing rather than a made-up number. The
  // 500-wide view below uses the same larger buffer, so it stays within bounds.
  EXPECT_EQ(platform::standin::read_frame_strip({grey.data(), 600, 40, 600 * 4, 4}), std::nullopt);
  EXPECT_EQ(platform::standin::read_frame_strip({grey.data(), 500, 40, 500 * 4, 4}), std::nullopt);
}

}  // namespace
}  // namespace jorv::media
