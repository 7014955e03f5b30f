// The latest-frame slot and the delivery code every capture stream feeds.

#include "agent/media/frame_slot.h"

#include <cstring>

#include "agent/media/sparse_hash.h"

namespace jorv::media {

void LatestFrameSlot::put(CapturedFrame frame) {
  std::optional<CapturedFrame> replaced;
  {
    std::lock_guard lock(mutex_);
    replaced = std::exchange(frame_, std::move(frame));
  }
  ready_.notify_one();
}

std::optional<CapturedFrame> LatestFrameSlot::take(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, limit, [this] { return frame_.has_value(); });
  return std::exchange(frame_, std::nullopt);
}

void LatestFrameSlot::recycle(std::vector<uint8_t> buffer) {
  std::lock_guard lock(mutex_);
  if (buffer.capacity() > spare_.capacity()) spare_ = std::move(buffer);
}

std::vector<uint8_t> LatestFrameSlot::spare_buffer() {
  std::lock_guard lock(mutex_);
  return std::exchange(spare_, {});
}

uint64_t bgra_to_rgba(const platform::PixelBuffer& buffer, uint8_t* dst) {
  const std::size_t row_bytes = std::size_t{buffer.width} * 4;
  SparseHash hash;
  std::size_t next_hashed = 0;  // the next offset that is a multiple of the hash's stride
  for (uint32_t y = 0; y < buffer.height; ++y) {
    const uint8_t* src = buffer.base + y * buffer.bytes_per_row;
    uint8_t* out = dst + y * row_bytes;
    // Whole pixels as 32-bit words: swapping bytes 0 and 2 of each keeps the loop vectorisable.
    for (uint32_t x = 0; x < buffer.width; ++x) {
      uint32_t p;
      std::memcpy(&p, src + 4 * x, 4);
      p = (p & 0xFF00FF00U) | ((p & 0x000000FFU) << 16) | ((p >> 16) & 0x000000FFU);
      std::memcpy(out + 4 * x, &p, 4);
    }
    const std::size_t row_end = (y + 1) * row_bytes;
    for (; next_hashed < row_end; next_hashed += kSparseHashStride) hash.add(dst[next_hashed]);
  }
  return hash.value;
}

void deliver_pixel_buffer(LatestFrameSlot& slot, const platform::PixelBuffer& buffer) {
  if (buffer.base == nullptr || buffer.width == 0 || buffer.height == 0) return;
  // A stride below a row's bytes would read past the buffer's end.
  if (buffer.bytes_per_row < std::size_t{buffer.width} * 4) return;
  CapturedFrame frame;
  frame.width = buffer.width;
  frame.height = buffer.height;
  frame.data = slot.spare_buffer();
  frame.data.resize(std::size_t{buffer.width} * buffer.height * 4);
  frame.sparse_hash = bgra_to_rgba(buffer, frame.data.data());
  frame.captured_at = wire::Timestamp::now();
  slot.put(std::move(frame));
}

}  // namespace jorv::media
