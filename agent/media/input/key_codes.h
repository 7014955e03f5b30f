#pragma once

// The operator's keys as macOS virtual key codes of Apple's US (ANSI) keyboard, and the pointer
// position mapping of the input injector. Pure; any thread.

#include <cstdint>
#include <optional>

#include "agent/media/capture_backend.h"
#include "shared/input_event.h"

namespace jorv::media {

// The code of a named key; none for `Printable`, whose character is in the event's text.
std::optional<uint16_t> named_key_code(KeyName key);

// The code of a character typed by `Printable`: ASCII digits and letters (upper case folded to
// lower case); none for anything else.
std::optional<uint16_t> character_key_code(char32_t c);

// A position on the 0..65535 scale across `rect`, clamped into the scale first, as global points:
// 0 is the left (top) edge, 65535 the right (bottom) one, halves rounded down. Computed in 64
// bits. Without a rectangle the numbers are global points already.
struct GlobalPoint {
  int64_t x = 0;
  int64_t y = 0;
  bool operator==(const GlobalPoint&) const = default;
};
GlobalPoint map_pointer(int32_t x, int32_t y, const std::optional<DisplayRect>& rect);

}  // namespace jorv::media
