#pragma once

// One captured picture and the newest-frame-wins hand-over between a capture stream and its
// consumer: the stream's delivery converts each BGRA pixel buffer to packed RGBA and puts it in the
// slot, replacing a picture nobody took; the consumer takes the newest one, waiting a bounded time.
//
// The slot is shared (by counted reference) between the capture backend and the stream's delivery
// function; `put` runs on the stream's thread, `take` on the consumer's. Both are thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/screen_capture.h"
#include "shared/wire/timestamp.h"

namespace jorv::media {

// One picture: R, G, B, A bytes a pixel, rows packed (stride exactly width x 4). Moved, never shared.
struct CapturedFrame {
  std::vector<uint8_t> data;
  wire::Timestamp captured_at;
  uint32_t width = 0;
  uint32_t height = 0;
  // The relay's duplicate hash of `data` (relay_picture.h), made by the delivery while each row is
  // still in the cache; none when the frame was made some other way.
  std::optional<uint64_t> sparse_hash;
};

class LatestFrameSlot {
 public:
  // Replaces (and frees) an untaken picture, then wakes one waiter; a wake-up with nobody waiting
  // is kept as one permit.
  void put(CapturedFrame frame);
  // The newest untaken picture, waiting at most `limit` for one; none when the time ran out.
  std::optional<CapturedFrame> take(std::chrono::milliseconds limit);

  // A consumer done with a picture hands its buffer back; the next delivery of the same size fills
  // it instead of allocating (and zeroing) a fresh one. One spare is kept.
  void recycle(std::vector<uint8_t> buffer);
  std::vector<uint8_t> spare_buffer();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<CapturedFrame> frame_;
  std::vector<uint8_t> spare_;
};

// The stream's delivery step: copies a BGRA buffer into a packed RGBA picture and puts it in the
// slot. A buffer with no pixels, no base address or rows shorter than width x 4 bytes is dropped
// and the slot left as it was.
void deliver_pixel_buffer(LatestFrameSlot& slot, const platform::PixelBuffer& buffer);

// The conversion alone: `dst` receives width x height x 4 packed bytes. Returns the sparse hash of
// what it wrote.
uint64_t bgra_to_rgba(const platform::PixelBuffer& buffer, uint8_t* dst);

}  // namespace jorv::media
