#pragma once

// agent/media/input/ turns the operator's input back into events on the Mac: this sink, the key
// codes and the clipboard. It uses media/ and the building blocks.
//
// Input injection: the `InputSink` interface the remote helper's input dispatch calls, one
// operation an input kind, and `MacInputSink`, which posts the operator's pointer, wheel and key
// events to the console user's session (platform/input_events.h) and reaches the clipboard with
// pbcopy and pbpaste (clipboard.h).
//
// Every operation is synchronous and blocks until its events are posted or its tool has ended:
// call it from the blocking pool, never the I/O thread. A `MacInputSink` is thread-safe. Make one
// per process (the remote helper owns it): its Accessibility warning is logged once per sink.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/media/capture_backend.h"
#include "shared/error.h"
#include "shared/input_event.h"

namespace jorv::media {

class InputSink {
 public:
  virtual ~InputSink() = default;
  virtual Result<Unit> pointer_move(int32_t x, int32_t y) = 0;
  virtual Result<Unit> pointer_button(int32_t x, int32_t y, MouseButton button, bool down) = 0;
  virtual Result<Unit> pointer_wheel(int32_t x, int32_t y, int32_t dx, int32_t dy) = 0;
  virtual Result<Unit> key(KeyName code, bool down, std::string_view text) = 0;
  virtual Result<Unit> clipboard_set(std::string_view text) = 0;
  // The clipboard's text; none when it cannot be read as text.
  virtual Result<std::optional<std::string>> clipboard_get() = 0;
  virtual Result<Unit> input_text(std::string_view text) = 0;
};

// Logged once per process, on the first named key.
inline constexpr std::string_view kKeyLayoutWarning =
    "macOS key injection uses a fixed US-layout CGKeyCode table; operators on non-US keyboard layouts may see "
    "incorrect characters for non-printable key combinations";

class MacInputSink final : public InputSink {
 public:
  // Pointer positions are on the 0..65535 scale across `active_display`; without one they are
  // global points.
  explicit MacInputSink(std::optional<DisplayRect> active_display = std::nullopt);

  void set_active_display(std::optional<DisplayRect> rect);
  std::optional<DisplayRect> active_display() const;

  // Fails with the Accessibility refusal text while the grant is missing, logging it the first
  // time for this sink.
  Result<Unit> require_accessibility();

  Result<Unit> pointer_move(int32_t x, int32_t y) override;
  Result<Unit> pointer_button(int32_t x, int32_t y, MouseButton button, bool down) override;
  Result<Unit> pointer_wheel(int32_t x, int32_t y, int32_t dx, int32_t dy) override;
  Result<Unit> key(KeyName code, bool down, std::string_view text) override;
  Result<Unit> clipboard_set(std::string_view text) override;
  Result<std::optional<std::string>> clipboard_get() override;
  // Text input is not supported on macOS: succeeds without effect.
  Result<Unit> input_text(std::string_view text) override;

 private:
  mutable std::mutex mutex_;
  std::optional<DisplayRect> active_display_;
  std::atomic<bool> accessibility_warned_{false};
};

}  // namespace jorv::media
