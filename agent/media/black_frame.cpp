// Black-frame detection over a sparse sample of each picture.

#include "agent/media/black_frame.h"

#include <algorithm>
#include <limits>

namespace jorv::media {
namespace {

// Judges each picture dark or visible from pixels taken at a fixed stride, then feeds that verdict
// to a small state machine that reports only changes. Going black takes a run of dark pictures,
// while one visible picture resets the run.
constexpr uint64_t kMinimumSamples = 64;
constexpr uint32_t kDarkLuma = 3328;  // 13 on a 0..255 scale, with weights summing to 256

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t out;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<uint64_t>::max();
  return out;
}

}  // namespace

bool is_dark_frame(const CapturedFrame& frame) {
  const uint64_t pixels = uint64_t{frame.width} * frame.height;
  // The division bounds pixels first, so the multiplication by 4 cannot wrap.
  if (pixels == 0 || pixels > std::numeric_limits<uint64_t>::max() / 4 || frame.data.size() < pixels * 4) return false;
  const uint64_t step = std::max<uint64_t>(pixels >> 12, 1);
  // Rounds up: 1920x1080 gives step 506 and 4099 samples, the last at pixel 2073588 of 2073600,
  // still inside the data.
  const uint64_t samples = (pixels + step - 1) / step;
  if (samples < kMinimumSamples) return false;
  uint64_t dark = 0;
  for (uint64_t k = 0; k < samples; ++k) {
    const uint8_t* p = frame.data.data() + k * step * 4;
    const uint32_t luma = 54U * p[0] + 183U * p[1] + 19U * p[2];
    if (luma < kDarkLuma) ++dark;
  }
  // Whole-number form of 99.5 %: 4099 samples need 4079 dark ones.
  return saturating_mul(dark, 1000) >= saturating_mul(samples, 995);
}

FrameObservation BlackFrameDetector::observe(const CapturedFrame& frame) {
  if (is_dark_frame(frame)) {
    if (consecutive_dark_ < std::numeric_limits<uint32_t>::max()) ++consecutive_dark_;
    if (is_black_ || consecutive_dark_ < threshold_) return FrameObservation::Unchanged;
    is_black_ = true;
    return FrameObservation::EnteredBlack;
  }
  consecutive_dark_ = 0;
  if (!is_black_) return FrameObservation::Unchanged;
  is_black_ = false;
  return FrameObservation::BecameVisible;
}

}  // namespace jorv::media
