#pragma once

// One input action of the remote operator on a remote-desktop session, tagged by "kind". Events
// travel inside server commands and desktop-helper requests, so they are always read from a value
// that is already buffered, and their faults carry no position. The text an operator types or
// copies shows as <redacted> in the diagnostic form: it holds passwords.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "shared/expected.h"
#include "shared/wire/tagged.h"

namespace jorv {

enum class MouseButton : uint8_t { None, Left, Middle, Right, X1, X2 };

enum class KeyName : uint8_t {
  Escape,
  F1,
  F2,
  F3,
  F4,
  F5,
  F6,
  F7,
  F8,
  F9,
  F10,
  F11,
  F12,
  Tab,
  CapsLock,
  ShiftLeft,
  ShiftRight,
  ControlLeft,
  ControlRight,
  AltLeft,
  AltRight,
  MetaLeft,
  MetaRight,
  Enter,
  NumpadEnter,
  Backspace,
  Delete,
  Insert,
  Home,
  End,
  PageUp,
  PageDown,
  ArrowUp,
  ArrowDown,
  ArrowLeft,
  ArrowRight,
  PrintScreen,
  ScrollLock,
  Pause,
  NumLock,
  ContextMenu,
  Printable,  // any key that types a character; the character is the event's text
};

}  // namespace jorv

namespace jorv::wire {

template <>
struct EnumNames<MouseButton> {
  static constexpr std::array<std::string_view, 6> wire = {"none", "left", "middle", "right", "x1", "x2"};
  static constexpr std::array<std::string_view, 6> debug = {"None", "Left", "Middle", "Right", "X1", "X2"};
};

template <>
struct EnumNames<KeyName> {
  static constexpr std::array<std::string_view, 42> wire = {
      "escape",       "f1",          "f2",          "f3",         "f4",           "f5",
      "f6",           "f7",          "f8",          "f9",         "f10",          "f11",
      "f12",          "tab",         "caps_lock",   "shift_left", "shift_right",  "control_left",
      "control_right", "alt_left",   "alt_right",   "meta_left",  "meta_right",   "enter",
      "numpad_enter", "backspace",   "delete",      "insert",     "home",         "end",
      "page_up",      "page_down",   "arrow_up",    "arrow_down", "arrow_left",   "arrow_right",
      "print_screen", "scroll_lock", "pause",       "num_lock",   "context_menu", "printable"};
  static constexpr std::array<std::string_view, 42> debug = {
      "Escape",       "F1",         "F2",        "F3",        "F4",          "F5",
      "F6",           "F7",         "F8",        "F9",        "F10",         "F11",
      "F12",          "Tab",        "CapsLock",  "ShiftLeft", "ShiftRight",  "ControlLeft",
      "ControlRight", "AltLeft",    "AltRight",  "MetaLeft",  "MetaRight",   "Enter",
      "NumpadEnter",  "Backspace",  "Delete",    "Insert",    "Home",        "End",
      "PageUp",       "PageDown",   "ArrowUp",   "ArrowDown", "ArrowLeft",   "ArrowRight",
      "PrintScreen",  "ScrollLock", "Pause",     "NumLock",   "ContextMenu", "Printable"};
};

}  // namespace jorv::wire

namespace jorv::input_event {

using wire::field;

// Positions are on a 0..65535 scale across the session's display; `display_id` is carried but
// display selection travels in its own command.
struct PointerMove {
  int32_t x = 0;
  int32_t y = 0;
  std::optional<uint32_t> display_id;
  static constexpr std::string_view wire_name = "PointerMove";
  static constexpr std::string_view wire_tag = "pointer_move";
  static constexpr auto wire_fields() {
    return std::tuple{field("x", &PointerMove::x), field("y", &PointerMove::y),
                      field("display_id", &PointerMove::display_id).defaulted().omit_when_absent()};
  }
  bool operator==(const PointerMove&) const = default;
};

struct PointerButton {
  int32_t x = 0;
  int32_t y = 0;
  MouseButton button = MouseButton::None;
  bool down = false;
  std::optional<uint32_t> display_id;
  static constexpr std::string_view wire_name = "PointerButton";
  static constexpr std::string_view wire_tag = "pointer_button";
  static constexpr auto wire_fields() {
    return std::tuple{field("x", &PointerButton::x), field("y", &PointerButton::y),
                      field("button", &PointerButton::button), field("down", &PointerButton::down),
                      field("display_id", &PointerButton::display_id).defaulted().omit_when_absent()};
  }
  bool operator==(const PointerButton&) const = default;
};

struct PointerWheel {
  int32_t x = 0;
  int32_t y = 0;
  int32_t dx = 0;
  int32_t dy = 0;
  std::optional<uint32_t> display_id;
  static constexpr std::string_view wire_name = "PointerWheel";
  static constexpr std::string_view wire_tag = "pointer_wheel";
  static constexpr auto wire_fields() {
    return std::tuple{field("x", &PointerWheel::x), field("y", &PointerWheel::y), field("dx", &PointerWheel::dx),
                      field("dy", &PointerWheel::dy),
                      field("display_id", &PointerWheel::display_id).defaulted().omit_when_absent()};
  }
  bool operator==(const PointerWheel&) const = default;
};

struct Key {
  KeyName code = KeyName::Escape;
  bool down = false;
  std::string text;  // for `Printable`, what the key types; may be empty
  static constexpr std::string_view wire_name = "Key";
  static constexpr std::string_view wire_tag = "key";
  static constexpr auto wire_fields() {
    return std::tuple{field("code", &Key::code), field("down", &Key::down), field("text", &Key::text).redacted()};
  }
  bool operator==(const Key&) const = default;
};

struct ClipboardSet {
  std::string text;
  static constexpr std::string_view wire_name = "ClipboardSet";
  static constexpr std::string_view wire_tag = "clipboard_set";
  static constexpr auto wire_fields() { return std::tuple{field("text", &ClipboardSet::text).redacted()}; }
  bool operator==(const ClipboardSet&) const = default;
};

struct InputText {
  std::string text;
  static constexpr std::string_view wire_name = "InputText";
  static constexpr std::string_view wire_tag = "input_text";
  static constexpr auto wire_fields() { return std::tuple{field("text", &InputText::text).redacted()}; }
  bool operator==(const InputText&) const = default;
};

}  // namespace jorv::input_event

namespace jorv {

using InputEvent = std::variant<input_event::PointerMove, input_event::PointerButton, input_event::PointerWheel,
                                input_event::Key, input_event::ClipboardSet, input_event::InputText>;

// One event as a compact JSON object, "kind" first.
void write_input_event(std::string& out, const InputEvent& event);
std::string input_event_to_json(const InputEvent& event);

// One event, or a list of them, from a buffered value; faults carry no position.
Expected<InputEvent, wire::DecodeError> read_input_event(wire::Value value);
Expected<std::vector<InputEvent>, wire::DecodeError> read_input_event_list(wire::Value value);

// One event from its own text: the JSON grammar's faults carry a position, the event's do not.
Expected<InputEvent, wire::DecodeError> decode_input_event(std::string_view text);
Expected<std::vector<InputEvent>, wire::DecodeError> decode_input_event_list(std::string_view text);

// The diagnostic form for logs: `PointerMove { x: 100, y: 200, display_id: None }`.
std::string input_event_debug(const InputEvent& event);

}  // namespace jorv

namespace jorv::wire {

template <>
struct TaggedInfo<InputEvent> {
  static constexpr std::string_view name = "InputEvent";
  static constexpr std::string_view tag_key = "kind";
};

}  // namespace jorv::wire
