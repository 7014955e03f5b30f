#pragma once

// Noticing sustained black capture (a locked or blanked screen, capture attached to the wrong
// desktop) and its recovery, so the encode loops can tell the operator. One detector per encode
// loop, owned and used by that loop's thread alone.

#include <cstdint>
#include <string_view>

#include "agent/media/frame_slot.h"

namespace jorv::media {

enum class FrameObservation : uint8_t { EnteredBlack, BecameVisible, Unchanged };

// Consecutive dark pictures before the loop is told; both encode loops use it.
inline constexpr uint32_t kBlackFrameThreshold = 45;

struct BlackFrameDiagnostic {
  std::string_view code;
  std::string_view severity;
  std::string_view message;
};
inline constexpr BlackFrameDiagnostic kDarkFramesDiagnostic{
    "capture_dark_frames", "warning",
    "The remote capture is producing sustained black frames. The endpoint may be locked, on the secure desktop/UAC "
    "prompt, blanked, or the capture backend may not be attached to the active desktop."};
inline constexpr BlackFrameDiagnostic kFramesRecoveredDiagnostic{
    "capture_frames_recovered", "info", "Remote capture recovered and is producing visible frame content again."};

class BlackFrameDetector {
 public:
  explicit BlackFrameDetector(uint32_t threshold = kBlackFrameThreshold) : threshold_(threshold) {}

  // The threshold-th dark picture in a row enters black; the first visible one after leaves it.
  // A malformed picture (no pixels, data shorter than its size) counts as visible.
  FrameObservation observe(const CapturedFrame& frame);

  uint32_t consecutive_dark() const { return consecutive_dark_; }
  bool is_black() const { return is_black_; }

 private:
  uint32_t consecutive_dark_ = 0;
  uint32_t threshold_;
  bool is_black_ = false;
};

// Whether at least 99.5 % of about 4096 evenly spaced pixels are darker than 13 of 255 (alpha
// ignored); a picture of fewer than 64 samples never is.
bool is_dark_frame(const CapturedFrame& frame);

}  // namespace jorv::media
