// Key-code tables and pointer mapping.

#include "agent/media/input/key_codes.h"

#include <algorithm>
#include <array>

namespace jorv::media {
namespace {

constexpr int64_t kScaleMax = 65535;

// In KeyName's order; Printable has no code of its own.
constexpr std::array<uint16_t, 41> kNamedKeyCodes = {
    53,                                                      // escape
    122, 120, 99,  118, 96,  97,  98,  100, 101, 109, 103, 111,  // f1 .. f12
    48,                                                      // tab
    57,                                                      // caps_lock
    56,  60,                                                 // shift_left, shift_right
    59,  62,                                                 // control_left, control_right
    58,  61,                                                 // alt_left, alt_right
    55,  54,                                                 // meta_left, meta_right
    36,  76,                                                 // enter, numpad_enter
    51,                                                      // backspace: the Delete key
    117,                                                     // delete: forward delete
    114,                                                     // insert: the Help key
    115, 119, 116, 121,                                      // home, end, page_up, page_down
    126, 125, 123, 124,                                      // arrow_up, arrow_down, arrow_left, arrow_right
    105, 107, 113,                                           // print_screen, scroll_lock, pause: F13, F14, F15
    71,                                                      // num_lock: keypad Clear
    110,                                                     // context_menu
};
static_assert(static_cast<std::size_t>(KeyName::Printable) == kNamedKeyCodes.size());

constexpr std::array<uint16_t, 10> kDigitCodes = {29, 18, 19, 20, 21, 23, 22, 26, 28, 25};
constexpr std::array<uint16_t, 26> kLetterCodes = {0,  11, 8,  2,  14, 3,  5,  4,  34, 38, 40, 37, 46,
                                                   45, 31, 35, 12, 15, 1,  17, 32, 9,  13, 7,  16, 6};

int64_t map_axis(int32_t v, int32_t origin, int32_t size) {
  const int64_t clamped = std::clamp<int64_t>(v, 0, kScaleMax);
  if (size <= 1) return origin;
  return int64_t{origin} + (clamped * (int64_t{size} - 1) + kScaleMax / 2) / kScaleMax;
}

}  // namespace

std::optional<uint16_t> named_key_code(KeyName key) {
  const auto index = static_cast<std::size_t>(key);
  if (index >= kNamedKeyCodes.size()) return std::nullopt;
  return kNamedKeyCodes[index];
}

std::optional<uint16_t> character_key_code(char32_t c) {
  if (c >= U'0' && c <= U'9') return kDigitCodes[c - U'0'];
  if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
  if (c >= U'a' && c <= U'z') return kLetterCodes[c - U'a'];
  return std::nullopt;
}

GlobalPoint map_pointer(int32_t x, int32_t y, const std::optional<DisplayRect>& rect) {
  if (!rect) return {x, y};
  return {map_axis(x, rect->x, rect->width), map_axis(y, rect->y, rect->height)};
}

}  // namespace jorv::media
