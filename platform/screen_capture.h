#pragma once

// What screen capture needs of the operating system: the shareable content (the displays capture
// may show), display geometry, and a running stream that hands each captured picture, as a BGRA
// pixel buffer, to a delivery function the caller gives (on macOS the stream-output delegate's
// sample-buffer method; the conversion and the newest-frame slot belong to the caller).
//
// `fetch_shareable_content`, `main_display_id` and `display_bounds` are callable from any thread
// and block at most 5 s. A stream calls its delivery function on a thread of its own, one picture
// at a time; the buffer is valid only during the call. Stopping (or destroying) a stream waits
// until no delivery is running and none follows, so the delivery function may refer to state
// that outlives the stream object.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "shared/error.h"

namespace jorv::platform {

// One display of the shareable content, as ScreenCaptureKit describes it.
struct ScreenDisplay {
  uint32_t id = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const ScreenDisplay&) const = default;
};

// The displays in the system's order. The error carries the system's own text, or
// "shareable content completion handler did not respond within 5s".
Result<std::vector<ScreenDisplay>> fetch_shareable_content();

// A display's rectangle in global display coordinates (points, double precision), as
// CGDisplayBounds gives it; a display that does not exist has an empty rectangle.
struct DisplayBounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};
DisplayBounds display_bounds(uint32_t display_id);
uint32_t main_display_id();

// One captured picture as the stream delivers it: 4 bytes a pixel in the order B, G, R, A, rows
// `bytes_per_row` apart (which may exceed width x 4). A null `base` or a zero size is possible and
// is the receiver's to drop.
struct PixelBuffer {
  const uint8_t* base = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  std::size_t bytes_per_row = 0;
};
using FrameDelivery = std::function<void(const PixelBuffer&)>;

class ScreenStream {
 public:
  virtual ~ScreenStream() = default;
  // Ends delivery; after it returns the delivery function is not called again. Idempotent.
  virtual void stop() = 0;
};

// Starts a stream of `display` at its full size, 30 pictures a second at most, without the cursor.
// Errors: "addStreamOutput:type:sampleHandlerQueue:error: {}", "startCapture failed: {}",
// "startCaptureWithCompletionHandler did not respond within 5s".
Result<std::unique_ptr<ScreenStream>> start_screen_stream(const ScreenDisplay& display, FrameDelivery deliver);

}  // namespace jorv::platform
