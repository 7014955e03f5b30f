#pragma once

// The picture steps of the relay stream, pure: fitting a captured frame into
// the viewer's box (never enlarged, never above 3840 x 2160), nearest-neighbour scaling, the sparse
// hash that spots unchanged screens, and the JPEG quality rule. Any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "agent/media/frame_slot.h"
#include "agent/media/sparse_hash.h"

namespace jorv::media {

inline constexpr uint32_t kRelayMaxWidth = 3840;
inline constexpr uint32_t kRelayMaxHeight = 2160;

struct PictureSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PictureSize&) const = default;
};

// The viewer's box: each side limited to the maximum, 0 counted as 1.
PictureSize relay_target_box(uint32_t target_width, uint32_t target_height);
// The size a width x height picture takes in `box`: scaled by the smaller of the two ratios and 1
// (single precision), rounded half away from zero, at least 1 a side.
PictureSize fit_picture(uint32_t width, uint32_t height, PictureSize box);

// A packed RGBA picture that either borrows the frame's pixels or owns scaled ones.
struct RelayPicture {
  PictureSize size;
  std::span<const uint8_t> rgba;
  uint64_t hash = 0;  // sparse_picture_hash of rgba
};

// Makes the picture the relay sends for `frame`: the frame's own pixels when they fit the box as
// they are, nearest-neighbour scaled into `scratch` otherwise, and one opaque black pixel for a
// frame with no size or short data. `scratch` keeps its capacity between calls. The hash the
// delivery made is used when the picture is the frame's own.
RelayPicture relay_picture(const CapturedFrame& frame, PictureSize box, std::vector<uint8_t>& scratch);

// The requested quality limited to 30..95; 80 when none was asked for.
int relay_jpeg_quality(std::optional<uint8_t> requested);

}  // namespace jorv::media
