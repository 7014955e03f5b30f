// The stand-in screen's picture and its frame-number strip: drawing and reading.

#include "platform/standin/frame_strip.h"

#include <time.h>

#include <algorithm>
#include <cmath>

namespace jorv::platform::standin {

uint32_t monotonic_tick() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t ns = static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<uint64_t>(ts.tv_nsec);
  // One tick is 33,333,333 ns after integer division, so an uptime of 1 s gives tick 30. The cast
  // keeps the low 32 bits.
  return static_cast<uint32_t>(ns / (1'000'000'000ULL / kTicksPerSecond));
}

void draw_frame_strip(uint8_t* pixels, uint32_t width, uint32_t height, std::size_t bytes_per_row, uint32_t tick) {
  const uint32_t rows = std::min(height, kStripSquare);
  for (uint32_t bit = 0; bit < kStripBits; ++bit) {
    const uint32_t x0 = bit * kStripSquare;
    if (x0 >= width) break;
    const uint32_t x1 = std::min(width, x0 + kStripSquare);
    // Square 0 carries bit 31. Tick 5 (binary 101) therefore whitens squares 29 and 31 and leaves
    // the others black.
    const uint8_t value = ((tick >> (kStripBits - 1 - bit)) & 1U) ? 255 : 0;
    for (uint32_t y = 0; y < rows; ++y) {
      uint8_t* p = pixels + y * bytes_per_row + std::size_t{x0} * 4;
      for (uint32_t x = x0; x < x1; ++x, p += 4) {
        p[0] = p[1] = p[2] = value;
        p[3] = 255;
      }
    }
  }
}

void draw_standin_picture(uint8_t* pixels, uint32_t width, uint32_t height, uint32_t tick, bool black) {
  const std::size_t bytes = std::size_t{width} * height * 4;
  // A black picture has no strip either; read back, it gives tick 0.
  if (black) {
    std::fill(pixels, pixels + bytes, uint8_t{0});
    return;
  }
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = pixels + std::size_t{y} * width * 4;
    // The mask limits the moving part to 0..127, so a channel stays within 64..191. The factors 3,
    // 5 and 7 are not multiples of 128, so each tick changes all three colours of a pixel.
    const uint8_t g = static_cast<uint8_t>(64 + ((y + 5 * tick) & 127));
    for (uint32_t x = 0; x < width; ++x) {
      row[4 * x + 0] = static_cast<uint8_t>(64 + ((x + 3 * tick) & 127));
      row[4 * x + 1] = g;
      row[4 * x + 2] = static_cast<uint8_t>(64 + ((x + y + 7 * tick) & 127));
      row[4 * x + 3] = 255;
    }
  }
  // Drawn last, since the strip overwrites the pattern beneath it.
  draw_frame_strip(pixels, width, height, std::size_t{width} * 4, tick);
}

std::optional<uint32_t> read_frame_strip(const PixelView& picture, double scale) {
  if (picture.data == nullptr || picture.channels < 3 || scale <= 0 || scale > 1) return std::nullopt;
  const double square = kStripSquare * scale;
  // At scale 0.5 a square is 8 pixels wide, so square 0 is sampled at 4 and square 31 at 252.
  const auto centre = [&](uint32_t index) { return static_cast<uint32_t>(std::floor((index + 0.5) * square)); };
  // Centres grow with the index, so checking the last one across and the first one down covers all
  // 32.
  if (centre(kStripBits - 1) >= picture.width || centre(0) >= picture.height) return std::nullopt;
  const uint32_t y = centre(0);
  uint32_t tick = 0;
  for (uint32_t bit = 0; bit < kStripBits; ++bit) {
    const uint8_t* p = picture.data + y * picture.bytes_per_row + std::size_t{centre(bit)} * picture.channels;
    const unsigned grey = (unsigned{p[0]} + p[1] + p[2]) / 3;
    if (grey > 96 && grey < 160) return std::nullopt;  // neither: not our strip, or too blurred to trust
    // Shifting left for each square puts the first one read back into the top bit, matching the
    // drawing order.
    tick = (tick << 1) | (grey >= 160 ? 1U : 0U);
  }
  return tick;
}

}  // namespace jorv::platform::standin
