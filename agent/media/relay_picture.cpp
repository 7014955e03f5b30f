// Fitting, scaling and hashing the relay stream's pictures.

#include "agent/media/relay_picture.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace jorv::media {
namespace {

// Turns a captured frame into the picture to send. `relay_picture` asks `fit_picture` for a size,
// then lends out the frame's own pixels or copies chosen ones into the caller's scratch buffer,
// and adds the hash. The result owns no pixels: a borrowed or scaled picture is valid only while
// the frame or the scratch buffer stays unchanged.
constexpr uint8_t kBlackPixel[4] = {0, 0, 0, 255};

// A 10000x1 strip scaled by 0.128 would lose its height: 0.128 rounds to 0 and is raised to 1.
uint32_t scaled_side(uint32_t side, float scale) {
  const float v = std::round(static_cast<float>(side) * scale);
  return v < 1.0f ? 1U : static_cast<uint32_t>(v);
}

}  // namespace

PictureSize relay_target_box(uint32_t target_width, uint32_t target_height) {
  return {std::max(1U, std::min(target_width, kRelayMaxWidth)), std::max(1U, std::min(target_height, kRelayMaxHeight))};
}

// Both sides must be above 0, as they divide; `relay_picture` checks that first. For 1920x1200 in
// a 1280x720 box the ratios are 0.667 and 0.6, giving 1152x720.
PictureSize fit_picture(uint32_t width, uint32_t height, PictureSize box) {
  const float scale = std::min({static_cast<float>(box.width) / static_cast<float>(width),
                                static_cast<float>(box.height) / static_cast<float>(height), 1.0f});
  return {scaled_side(width, scale), scaled_side(height, scale)};
}

RelayPicture relay_picture(const CapturedFrame& frame, PictureSize box, std::vector<uint8_t>& scratch) {
  const uint64_t bytes = uint64_t{frame.width} * frame.height * 4;
  if (frame.width == 0 || frame.height == 0 || frame.data.size() < bytes) {
    const std::span<const uint8_t> black(kBlackPixel, 4);
    return {{1, 1}, black, sparse_picture_hash(black)};
  }
  const PictureSize out = fit_picture(frame.width, frame.height, box);
  if (out.width == frame.width && out.height == frame.height) {
    const std::span<const uint8_t> own(frame.data.data(), bytes);
    // A delivered hash is taken only when no bytes follow the picture; extra ones could have been
    // hashed too.
    return {out, own, frame.sparse_hash && frame.data.size() == bytes ? *frame.sparse_hash : sparse_picture_hash(own)};
  }
  // Source column of every output column, once per picture rather than once per pixel.
  std::vector<uint32_t> columns(out.width);
  for (uint32_t x = 0; x < out.width; ++x) {
    // From 1920 to 1280 columns, outputs 0, 1, 2, 3 read columns 0, 1, 3, 4.
    columns[x] = static_cast<uint32_t>(uint64_t{x} * frame.width / out.width);
  }
  scratch.resize(std::size_t{out.width} * out.height * 4);
  uint8_t* dst = scratch.data();
  for (uint32_t y = 0; y < out.height; ++y) {
    const uint32_t sy = static_cast<uint32_t>(uint64_t{y} * frame.height / out.height);
    const uint8_t* src_row = frame.data.data() + std::size_t{sy} * frame.width * 4;
    for (uint32_t x = 0; x < out.width; ++x, dst += 4) std::memcpy(dst, src_row + std::size_t{columns[x]} * 4, 4);
  }
  return {out, std::span<const uint8_t>(scratch.data(), scratch.size()), sparse_picture_hash(scratch)};
}

int relay_jpeg_quality(std::optional<uint8_t> requested) {
  if (!requested) return 80;
  return std::clamp<int>(*requested, 30, 95);
}

}  // namespace jorv::media
