#pragma once

// Posting input events to the console user's session, as CoreGraphics does it: each call creates
// one event, posts it at the HID event tap and releases it. A call returns false when the system
// would not create the event (nothing is posted then).
//
// Callable from any thread; each call posts before it returns. The Accessibility gate is the
// caller's (platform/permissions.h, accessibility_trusted).

#include <cstdint>
#include <optional>
#include <string>

namespace jorv::platform {

// CoreGraphics' mouse event types and button numbers.
enum class MouseEventType : uint32_t {
  LeftDown = 1,
  LeftUp = 2,
  RightDown = 3,
  RightUp = 4,
  Moved = 5,
  OtherDown = 25,
  OtherUp = 26,
};
enum class MouseButtonArg : uint32_t { Left = 0, Right = 1, Center = 2 };

struct MouseEvent {
  MouseEventType type = MouseEventType::Moved;
  double x = 0;
  double y = 0;
  MouseButtonArg button = MouseButtonArg::Left;
  std::optional<int64_t> button_number;  // the event's integer field 3, when set
};

// A scroll of pixel units on two wheels: wheel 1 vertical, wheel 2 horizontal.
struct ScrollEvent {
  int32_t wheel1 = 0;
  int32_t wheel2 = 0;
};

inline constexpr uint64_t kShiftFlag = 0x20000;

struct KeyEvent {
  uint16_t code = 0;
  bool down = false;
  std::optional<uint64_t> flags;        // set with CGEventSetFlags; none keeps the created flags
  std::optional<std::u16string> text;  // set with CGEventKeyboardSetUnicodeString
};

bool post_mouse_event(const MouseEvent& event);
bool post_scroll_event(const ScrollEvent& event);
bool post_key_event(const KeyEvent& event);

}  // namespace jorv::platform
