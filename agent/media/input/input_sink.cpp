// The macOS input sink: pointer, wheel and key events, and the clipboard.

#include "agent/media/input/input_sink.h"

#include <mutex>

#include "agent/logging/log.h"
#include "agent/logging/log_targets.h"
#include "agent/media/input/clipboard.h"
#include "agent/media/input/key_codes.h"
#include "platform/input_events.h"
#include "platform/permissions.h"

namespace jorv::media {
namespace {

// Turns operator input into platform mouse, scroll and key events, and hands clipboard calls to
// the pbcopy and pbpaste wrappers. The operations that post events first pass the Accessibility
// gate, pointer ones then map their position through the active display, and `posted` turns the
// platform's yes or no into a Result. The mutex guards only the display rectangle, which is copied
// out so that no lock is held while an event is posted.
void warn_us_key_layout_once() {
  static std::once_flag once;
  std::call_once(once, [] { log::warn(kPlatformTarget, kKeyLayoutWarning); });
}

// The first code point of UTF-8 text (U+FFFD for a malformed start) and its length in bytes.
std::pair<char32_t, std::size_t> first_code_point(std::string_view s) {
  // `char` may be signed; without the cast, bytes from 0x80 up could turn negative and pass the
  // ASCII test below. `s` must not be empty, which both callers check first.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  // A stray continuation byte or a sequence cut short uses up one byte, so a loop over the text
  // always moves forward.
  if (len == 0 || len > s.size()) return {U'\uFFFD', 1};
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {U'\uFFFD', 1};
    // Each continuation byte adds six bits: C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = U+00E9.
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  return {cp, len};
}

std::u16string utf16_from_utf8(std::string_view s) {
  std::u16string out;
  while (!s.empty()) {
    auto [cp, len] = first_code_point(s);
    s.remove_prefix(len);
    if (cp >= 0x10000) {
      // Code points above U+FFFF need a surrogate pair: U+1F600 leaves 0xF600, which splits into
      // D83D and DE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

Result<Unit> posted(bool created, std::string_view failure) {
  if (!created) return fail(Error(std::string(failure)));
  return Unit{};
}

constexpr std::string_view kMouseNull = "CGEventCreateMouseEvent returned null";
constexpr std::string_view kScrollNull = "CGEventCreateScrollWheelEvent2 returned null";
constexpr std::string_view kKeyNull = "CGEventCreateKeyboardEvent returned null";

}  // namespace

MacInputSink::MacInputSink(std::optional<DisplayRect> active_display) : active_display_(active_display) {}

void MacInputSink::set_active_display(std::optional<DisplayRect> rect) {
  std::lock_guard lock(mutex_);
  active_display_ = rect;
}

std::optional<DisplayRect> MacInputSink::active_display() const {
  std::lock_guard lock(mutex_);
  return active_display_;
}

Result<Unit> MacInputSink::require_accessibility() {
  if (platform::accessibility_trusted()) return Unit{};
  // `exchange` returns the old value, so even with several threads failing at once a single one
  // logs. The refusal is still returned on each failing call.
  if (!accessibility_warned_.exchange(true)) log::warn(kPlatformTarget, platform::kAccessibilityRefusalText);
  return fail(Error(std::string(platform::kAccessibilityRefusalText)));
}

Result<Unit> MacInputSink::pointer_move(int32_t x, int32_t y) {
  if (auto gate = require_accessibility(); !gate) return gate;
  // With a display 1920 points wide at origin 0, x = 32768 lands on 960 and x = 65535 on 1919, the
  // last column.
  const GlobalPoint p = map_pointer(x, y, active_display());
  return posted(platform::post_mouse_event({platform::MouseEventType::Moved, static_cast<double>(p.x),
                                            static_cast<double>(p.y), platform::MouseButtonArg::Left}),
                kMouseNull);
}

Result<Unit> MacInputSink::pointer_button(int32_t x, int32_t y, MouseButton button, bool down) {
  // Answered before the gate, so it succeeds even while the grant is missing.
  if (button == MouseButton::None) return Unit{};
  if (auto gate = require_accessibility(); !gate) return gate;
  const GlobalPoint p = map_pointer(x, y, active_display());
  using T = platform::MouseEventType;
  platform::MouseEvent event{.x = static_cast<double>(p.x), .y = static_cast<double>(p.y)};
  switch (button) {
    case MouseButton::Left:
      event.type = down ? T::LeftDown : T::LeftUp;
      event.button = platform::MouseButtonArg::Left;
      break;
    case MouseButton::Right:
      event.type = down ? T::RightDown : T::RightUp;
      event.button = platform::MouseButtonArg::Right;
      break;
    case MouseButton::Middle:
    case MouseButton::X1:
    case MouseButton::X2:
      event.type = down ? T::OtherDown : T::OtherUp;
      event.button = platform::MouseButtonArg::Center;
      // Button numbers count from 0 for left, 1 for right and 2 for middle, so the extra buttons
      // are 3 and 4. Middle keeps the field's default.
      if (button == MouseButton::X1) event.button_number = 3;
      if (button == MouseButton::X2) event.button_number = 4;
      break;
    case MouseButton::None:
      break;
  }
  return posted(platform::post_mouse_event(event), kMouseNull);
}

Result<Unit> MacInputSink::pointer_wheel(int32_t x, int32_t y, int32_t dx, int32_t dy) {
  if (dx == 0 && dy == 0) return Unit{};
  if (auto gate = require_accessibility(); !gate) return gate;
  const GlobalPoint p = map_pointer(x, y, active_display());
  // The wheel acts where the pointer is; a move that cannot be created is skipped.
  (void)platform::post_mouse_event(
      {platform::MouseEventType::Moved, static_cast<double>(p.x), static_cast<double>(p.y)});
  // The first wheel axis is the vertical one, hence `dy` before `dx`.
  return posted(platform::post_scroll_event({.wheel1 = dy, .wheel2 = dx}), kScrollNull);
}

Result<Unit> MacInputSink::key(KeyName code, bool down, std::string_view text) {
  if (auto gate = require_accessibility(); !gate) return gate;
  platform::KeyEvent event{.down = down};
  if (code == KeyName::Printable) {
    if (text.empty()) return Unit{};
    const char32_t c = first_code_point(text).first;
    // Only ASCII letters and digits have a key code here, chosen by the first code point alone.
    // "A" shares the code of "a" and needs the shift flag to stay a capital. Anything else, such
    // as "é", travels as the whole text on key code 0.
    if (auto key_code = character_key_code(c)) {
      event.code = *key_code;
      if (c >= U'A' && c <= U'Z') event.flags = platform::kShiftFlag;
    } else {
      event.code = 0;
      event.text = utf16_from_utf8(text);
    }
  } else {
    warn_us_key_layout_once();
    // The table has an entry for each key placed before Printable in the enum, so the fallback to
    // 0 is reached only by a value beyond it.
    event.code = named_key_code(code).value_or(0);
  }
  return posted(platform::post_key_event(event), kKeyNull);
}

// The `media::` prefix is needed: the bare name would find this member and call itself without
// end. No Accessibility gate applies, since no event is posted.
Result<Unit> MacInputSink::clipboard_set(std::string_view text) { return media::clipboard_set(text); }

Result<std::optional<std::string>> MacInputSink::clipboard_get() { return media::clipboard_get(); }

Result<Unit> MacInputSink::input_text(std::string_view) { return Unit{}; }

}  // namespace jorv::media
