#pragma once

// The stand-in screen's picture and the frame number it draws into every picture, and how a receiver reads it back:
// a strip of 32 squares of 16 x 16 pixels at the top left (x 0..511, y 0..15), one bit a square,
// most significant first, white for 1 and black for 0. The number is the index of the 1/30 s tick
// of CLOCK_MONOTONIC at which the picture was drawn (mod 2^32); the clock is the machine's, so a
// receiver in another process tells which picture it got and how old it is.
//
// Pure functions over caller-owned pixels; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace jorv::platform::standin {

inline constexpr uint32_t kStripSquare = 16;
inline constexpr uint32_t kStripBits = 32;
inline constexpr uint32_t kTicksPerSecond = 30;

// The current tick of CLOCK_MONOTONIC.
uint32_t monotonic_tick();

// A view of pixels with `channels` bytes each (3: RGB, 4: RGBA or BGRA; the strip is grey, so
// the channel order does not matter), rows `bytes_per_row` apart.
struct PixelView {
  const uint8_t* data = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  std::size_t bytes_per_row = 0;
  uint32_t channels = 4;
};

// Draws `tick` into 4-byte pixels (alpha 255). Squares beyond the picture's edge are left out.
void draw_frame_strip(uint8_t* pixels, uint32_t width, uint32_t height, std::size_t bytes_per_row, uint32_t tick);

// The stand-in screen's whole picture for a tick, 4-byte BGRA pixels with packed rows: every
// channel of every pixel moves with the tick and none falls below 64, so consecutive pictures
// differ everywhere and none reads as dark; the strip sits on top. `black`: every byte 0.
void draw_standin_picture(uint8_t* pixels, uint32_t width, uint32_t height, uint32_t tick, bool black = false);

// Reads the tick from a picture that may have been scaled down from the drawn one by `scale`
// (picture width / drawn width, at most 1), compressed or both: each square's centre is compared
// with mid-grey. None when the strip does not fit the picture or a centre is neither clearly
// light nor clearly dark.
std::optional<uint32_t> read_frame_strip(const PixelView& picture, double scale = 1.0);

}  // namespace jorv::platform::standin
