// Black-frame detection: what counts as dark, and the two transitions.

#include "agent/media/black_frame.h"

#include <gtest/gtest.h>

namespace jorv::media {
namespace {

// Fills a tightly packed RGBA picture with one colour, with no padding between rows. A zero width
// or height leaves the data empty, which the "no pixels" case uses.
CapturedFrame solid(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
  CapturedFrame f;
  f.width = w;
  f.height = h;
  // Widening `w` first makes the whole product `size_t` arithmetic, so a large picture can't wrap
  // at 32 bits.
  f.data.resize(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < f.data.size(); i += 4) {
    f.data[i] = r;
    f.data[i + 1] = g;
    f.data[i + 2] = b;
    f.data[i + 3] = a;
  }
  return f;
}

// A 1920x1080 black frame whose first `bright` samples (every 506th pixel) are white.
CapturedFrame black_with_bright_samples(uint32_t bright) {
  CapturedFrame f = solid(1920, 1080, 0, 0, 0);
  for (uint32_t k = 0; k < bright; ++k) {
    // 1920 x 1080 is 2,073,600 pixels, so a step of 506 gives samples 0 to 4098, which is the 4099
    // in the case names.
    uint8_t* p = f.data.data() + std::size_t{k} * 506 * 4;
    p[0] = p[1] = p[2] = 255;
  }
  return f;
}

TEST(BlackFrame, WhatCountsAsDark) {
  CapturedFrame short_data = solid(16, 16, 0, 0, 0);
  short_data.data.pop_back();
  struct Case {
    const char* name;
    CapturedFrame frame;
    bool dark;
  };
  // Most rows come in pairs around a limit: 12 x 256 = 3072 is below 3328 while 13 x 256 is equal
  // to it, and 20 of 4099 samples is 0.49% while 21 is 0.51%.
  const Case cases[] = {
      {"all (12,12,12)", solid(64, 64, 12, 12, 12), true},
      {"all (13,13,13): luma 3328 is not below 3328", solid(64, 64, 13, 13, 13), false},
      {"8x8 black: 64 samples", solid(8, 8, 0, 0, 0), true},
      {"9x7 black: 63 samples", solid(9, 7, 0, 0, 0), false},
      {"transparent black", solid(64, 64, 0, 0, 0, 0), true},
      {"one byte short", short_data, false},
      {"no pixels", solid(0, 0, 0, 0, 0), false},
      {"1080p, 20 of 4099 samples bright", black_with_bright_samples(20), true},
      {"1080p, 21 of 4099 samples bright", black_with_bright_samples(21), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_dark_frame(c.frame), c.dark) << c.name;
}

TEST(BlackFrame, ReportsEnteringAfterFortyFiveDarkFramesAndLeavingOnce) {
  const CapturedFrame dark = solid(64, 64, 0, 0, 0);
  const CapturedFrame visible = solid(64, 64, 200, 200, 200);

  BlackFrameDetector d;
  // One frame short of the 45 needed, so the visible frame must reset the count without reporting
  // a change.
  for (int i = 0; i < 44; ++i) EXPECT_EQ(d.observe(dark), FrameObservation::Unchanged);
  EXPECT_EQ(d.observe(visible), FrameObservation::Unchanged);
  EXPECT_EQ(d.consecutive_dark(), 0U);

  // Running on to 100 shows that a continuing black period isn't reported again.
  for (int i = 1; i <= 100; ++i) {
    EXPECT_EQ(d.observe(dark), i == 45 ? FrameObservation::EnteredBlack : FrameObservation::Unchanged) << i;
  }
  EXPECT_EQ(d.observe(visible), FrameObservation::BecameVisible);
  EXPECT_EQ(d.observe(visible), FrameObservation::Unchanged);

  // A malformed frame ends a black period like a visible one.
  for (int i = 0; i < 45; ++i) d.observe(dark);
  CapturedFrame malformed = dark;
  malformed.data.pop_back();
  EXPECT_EQ(d.observe(malformed), FrameObservation::BecameVisible);
}

}  // namespace
}  // namespace jorv::media
