// The relay stream's picture rules: fitting, nearest-neighbour scaling, the sparse hash, quality
// and pacing.

#include "agent/media/relay_picture.h"

#include <gtest/gtest.h>

#include "agent/media/relay_stream.h"

namespace jorv::media {
namespace {

// The byte count is passed separately from the size, so a test can build a frame whose data does
// not match its width and height. The fill wraps at 256 and adds 1 every four bytes, so
// neighbouring pixels differ.
CapturedFrame frame_of(uint32_t w, uint32_t h, std::size_t bytes) {
  CapturedFrame f;
  f.width = w;
  f.height = h;
  f.data.resize(bytes);
  for (std::size_t i = 0; i < bytes; ++i) f.data[i] = static_cast<uint8_t>(i * 7 + i / 4);
  return f;
}

TEST(RelayPicture, FitsIntoTheViewersBoxWithoutEnlarging) {
  struct Case {
    const char* name;
    uint32_t w, h, tw, th;
    PictureSize want;
  };
  const Case cases[] = {
      {"2880x1800 into 1280x720: height limits, 0.4", 2880, 1800, 1280, 720, {1152, 720}},
      {"1280x720 into 3840x2160: as it is", 1280, 720, 3840, 2160, {1280, 720}},
      {"width 0 makes a box 1 wide", 1920, 1080, 0, 1080, {1, 1}},
      {"box above the 4K limit is limited", 7680, 4320, 10000, 10000, {3840, 2160}},
      {"halves round away from zero: 2.5 gives 3", 10, 5, 5, 100, {5, 3}},
      {"1x5000 strip keeps a side of 1", 1, 5000, 1920, 1080, {1, 1080}},
  };
  for (const auto& c : cases) {
    // The viewer's numbers first become a legal box, then the picture is fitted into it. For
    // 2880x1800 in 1280x720 the ratios are 0.44 and 0.4; the smaller wins and gives 1152x720. The
    // 1x5000 strip shrinks by 0.216, which would round its width to 0, so it is raised to 1.
    EXPECT_EQ(fit_picture(c.w, c.h, relay_target_box(c.tw, c.th)), c.want) << c.name;
  }
}

TEST(RelayPicture, ScalesByNearestNeighbourFromIntegerPositions) {
  // 4x2 picture, each pixel's bytes tell its position; halved to 2x1.
  CapturedFrame f;
  f.width = 4;
  f.height = 2;
  for (uint8_t y = 0; y < 2; ++y)
    for (uint8_t x = 0; x < 4; ++x) f.data.insert(f.data.end(), {x, y, 7, 255});
  std::vector<uint8_t> scratch;
  // Output column 1 reads source column floor(1 * 4 / 2) = 2 and the only output row reads source
  // row 0, hence the expected positions (0,0) and (2,0). No colours are mixed.
  RelayPicture p = relay_picture(f, {2, 1}, scratch);
  ASSERT_EQ(p.size, (PictureSize{2, 1}));
  EXPECT_EQ(std::vector<uint8_t>(p.rgba.begin(), p.rgba.end()), (std::vector<uint8_t>{0, 0, 7, 255, 2, 0, 7, 255}));

  // 3 -> 2 columns: source columns 0 and 1 (floor(1 * 3 / 2)).
  CapturedFrame g;
  g.width = 3;
  g.height = 1;
  for (uint8_t x = 0; x < 3; ++x) g.data.insert(g.data.end(), {x, 0, 0, 255});
  // The 3x1 picture shrinks by 2/3; its height of 0.67 rounds back to 1, so only the columns
  // change.
  p = relay_picture(g, {2, 1}, scratch);
  ASSERT_EQ(p.size, (PictureSize{2, 1}));
  EXPECT_EQ(p.rgba[0], 0);
  EXPECT_EQ(p.rgba[4], 1);
}

TEST(RelayPicture, UsesTheFramesOwnPixelsWhenTheyFit) {
  CapturedFrame f = frame_of(8, 4, 8 * 4 * 4);
  std::vector<uint8_t> scratch;
  RelayPicture p = relay_picture(f, {100, 100}, scratch);
  // Equal pointers mean that the result is a view of the frame's own bytes, not a copy, so the
  // frame must outlive the picture.
  EXPECT_EQ(p.rgba.data(), f.data.data());
  EXPECT_TRUE(scratch.empty());
}

TEST(RelayPicture, MalformedFramesBecomeOneOpaqueBlackPixel) {
  // No width, no height, and 63 bytes where 4x4 pixels need 64.
  const CapturedFrame cases[] = {frame_of(0, 10, 0), frame_of(10, 0, 0), frame_of(4, 4, 4 * 4 * 4 - 1)};
  std::vector<uint8_t> scratch;
  for (const auto& f : cases) {
    RelayPicture p = relay_picture(f, {100, 100}, scratch);
    EXPECT_EQ(p.size, (PictureSize{1, 1})) << f.width << "x" << f.height;
    EXPECT_EQ(std::vector<uint8_t>(p.rgba.begin(), p.rgba.end()), (std::vector<uint8_t>{0, 0, 0, 255}));
  }
}

TEST(RelayPicture, HashSeesOnlyEverySixtyFourthByte) {
  std::vector<uint8_t> a(4096, 9);
  std::vector<uint8_t> b = a;
  // Offsets 1, 63 and 4095 are no multiples of 64, so changing them leaves the hash alone; offset
  // 64 is the second byte it reads.
  b[1] = 200;
  b[63] = 1;
  b[4095] = 3;
  EXPECT_EQ(sparse_picture_hash(a), sparse_picture_hash(b));
  b[64] = 10;
  EXPECT_NE(sparse_picture_hash(a), sparse_picture_hash(b));
  // FNV-1a of the single byte 'a' is a published value.
  const uint8_t one[] = {'a'};
  // A match also shows that the length is not mixed into the hash.
  EXPECT_EQ(sparse_picture_hash(one), 0xaf63dc4c8601ec8cULL);
}

TEST(RelayPicture, QualityAndRateRules) {
  // No request gives 80; a requested value is clamped to 30..95, so 10 becomes 30 and 100 becomes
  // 95.
  const std::pair<std::optional<uint8_t>, int> qualities[] = {{std::nullopt, 80}, {10, 30}, {100, 95},
                                                               {50, 50},           {30, 30}, {95, 95}};
  for (const auto& [requested, want] : qualities) EXPECT_EQ(relay_jpeg_quality(requested), want);

  // The rate is clamped to 1..30 before the interval is taken, and the division drops the
  // fraction: 1000 / 15 gives 66 ms, and a request for 45 is paced as 30, which gives 33 ms.
  const std::tuple<uint32_t, uint32_t, int> rates[] = {{0, 1, 1000}, {1, 1, 1000}, {15, 15, 66}, {30, 30, 33},
                                                       {45, 30, 33}};
  for (const auto& [requested, fps, interval_ms] : rates) {
    EXPECT_EQ(relay_fps(requested), fps) << requested;
    EXPECT_EQ(relay_interval(relay_fps(requested)).count(), interval_ms) << requested;
  }
}

TEST(RelayPicture, ControlDebugFormNamesEveryField) {
  EXPECT_EQ(relay_control_debug({1280, 720, 30, 80}),
            "RelayControl { target_width: 1280, target_height: 720, target_fps: 30, target_quality: Some(80) }");
  EXPECT_EQ(relay_control_debug({1, 2, 3, std::nullopt}),
            "RelayControl { target_width: 1, target_height: 2, target_fps: 3, target_quality: None }");
}

}  // namespace
}  // namespace jorv::media
