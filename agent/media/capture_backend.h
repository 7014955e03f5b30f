#pragma once

// The screen capture backend: the displays capture may show, the display being captured and its
// running stream, whose pictures arrive through the newest-frame slot (frame_slot.h). Each
// remote-desktop transport owns one backend for its session and uses it from its own capture
// thread: every operation blocks (opening and switching ask the system for its displays, which may
// take up to 5 s; `next_frame` waits up to MediaTimings::next_frame_wait), so none may run on the
// I/O thread. A backend is used by one
// thread at a time and may move between threads.
//
// `CaptureSource` is the part of it the encode loops use, so their tests can feed pictures and
// display switches of their own.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/media/frame_slot.h"
#include "platform/screen_capture.h"
#include "shared/enums.h"
#include "shared/error.h"
#include "shared/remote_desktop.h"

namespace jorv::media {

// A display's rectangle in global points, for mapping pointer positions; width and height >= 1.
struct DisplayRect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const DisplayRect&) const = default;
};

class CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  // As of the last successful open or switch; empty after a failed open.
  virtual const std::vector<DisplayInfo>& displays() const = 0;
  // Why the open failed; none while a stream runs.
  virtual const std::optional<std::string>& open_error() const = 0;
  // The newest picture, none when nothing arrived in time, or an error.
  virtual Result<std::optional<CapturedFrame>> next_frame() = 0;
  // true: the stream moved to that display; false: nothing changed (already active, or no such
  // display); an error: the switch failed and the previous stream goes on.
  virtual Result<bool> select_display(uint32_t display_id) = 0;
  // Hands back a picture the caller is done with, so its buffer can carry a later one.
  virtual void recycle(CapturedFrame frame) { (void)frame; }
};

class CaptureBackend final : public CaptureSource {
 public:
  // Opens a stream on the main display (the first one when no display is the main one). Never
  // fails: a failure leaves the backend without displays or stream, the reason in open_error. The
  // preference is for other systems' capture methods; it is ignored here.
  static std::unique_ptr<CaptureBackend> open(LinuxCaptureBackend preference = LinuxCaptureBackend::Auto);
  ~CaptureBackend() override;

  const std::vector<DisplayInfo>& displays() const override { return displays_; }
  const std::optional<std::string>& open_error() const override { return open_error_; }
  std::optional<uint32_t> active_display_id() const { return active_display_id_; }

  // Without a stream: pauses MediaTimings::idle_frame_pause and returns none. With one: waits at
  // most MediaTimings::next_frame_wait for a picture.
  Result<std::optional<CapturedFrame>> next_frame() override;
  // The old stream is stopped once the new one runs.
  Result<bool> select_display(uint32_t display_id) override;
  void recycle(CapturedFrame frame) override;

 private:
  struct Stream {
    std::shared_ptr<LatestFrameSlot> slot;
    std::unique_ptr<platform::ScreenStream> stream;
  };
  CaptureBackend() = default;
  void open_main();

  std::vector<DisplayInfo> displays_;
  std::optional<std::string> open_error_;
  std::optional<uint32_t> active_display_id_;
  std::optional<Stream> stream_;
};

// `open_capture_backend` under the name the transports use.
inline std::unique_ptr<CaptureBackend> open_capture_backend(LinuxCaptureBackend preference) {
  return CaptureBackend::open(preference);
}

// "{message}", or "{message}: {open_error}" when the open recorded one.
Error no_displays_error(const CaptureSource& source, std::string_view message);

// The display's record: "Display {id}", its size, the origin of its bounds truncated toward zero.
DisplayInfo display_info_from(const platform::ScreenDisplay& display, uint32_t main_display_id);

// The display's bounds rounded to whole points (halves away from zero); none unless the rounded
// width and height are both at least 1. Any thread; blocks briefly.
std::optional<DisplayRect> display_rect_for_id(uint32_t display_id);
std::optional<DisplayRect> main_display_rect();
// The rounding step alone.
std::optional<DisplayRect> display_rect_from_bounds(const platform::DisplayBounds& bounds);

}  // namespace jorv::media
