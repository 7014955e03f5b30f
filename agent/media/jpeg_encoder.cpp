// JPEG encoding of relay pictures with TurboJPEG.

#include "agent/media/jpeg_encoder.h"

#include <cstdint>
#include <utility>

namespace jorv::media {

// Starts a TurboJPEG compressor through the function table the loader returns and turns raw
// pictures into JPEG bytes with it. `create` hands out an object only once the compressor has
// started, so `encode` does not test the handle. `encode` checks the sizes, grows the buffer if
// needed and compresses into it; the destructor gives both back to the library that made them.
Result<JpegEncoder> JpegEncoder::create() {
  auto api = platform::media::turbojpeg();
  if (!api) return fail(std::move(api.error()));
  tjhandle handle = (*api)->tjInitCompress();
  if (handle == nullptr) return fail("starting the TurboJPEG compressor: {}", (*api)->tjGetErrorStr2(nullptr));
  return JpegEncoder(*api, handle);
}

// The source is left with null pointers, so nothing is freed twice.
JpegEncoder::JpegEncoder(JpegEncoder&& o) noexcept
    : api_(o.api_),
      handle_(std::exchange(o.handle_, nullptr)),
      buffer_(std::exchange(o.buffer_, nullptr)),
      capacity_(std::exchange(o.capacity_, 0)) {}

JpegEncoder::~JpegEncoder() {
  if (buffer_ != nullptr) api_->tjFree(buffer_);
  if (handle_ != nullptr) api_->tjDestroy(handle_);
}

Result<std::span<const uint8_t>> JpegEncoder::encode(std::span<const uint8_t> rgba, uint32_t width, uint32_t height,
                                                     int quality) {
  // A row takes width x 4 bytes and is passed as an int, hence the tighter limit on the width.
  if (width == 0 || height == 0 || width > INT32_MAX / 4 || height > INT32_MAX ||
      rgba.size() < uint64_t{width} * height * 4) {
    return fail("a {}x{} picture needs {} bytes, got {}", width, height, uint64_t{width} * height * 4, rgba.size());
  }
  const unsigned long needed = api_->tjBufSize(static_cast<int>(width), static_cast<int>(height), TJSAMP_444);
  if (needed == static_cast<unsigned long>(-1) || needed > INT32_MAX) {
    return fail("a {}x{} picture is too large to encode", width, height);
  }
  if (needed > capacity_) {
    if (buffer_ != nullptr) api_->tjFree(buffer_);
    // Cleared first: if the allocation fails, the next call sees no capacity and allocates again.
    capacity_ = 0;
    buffer_ = api_->tjAlloc(static_cast<int>(needed));
    if (buffer_ == nullptr) return fail("allocating a JPEG buffer of {} bytes", needed);
    capacity_ = needed;
  }
  // Goes in as the room available and comes back as the JPEG's length.
  unsigned long size = capacity_;
  const int rc = api_->tjCompress2(handle_, rgba.data(), static_cast<int>(width), static_cast<int>(width) * 4,
                                   static_cast<int>(height), TJPF_RGBX, &buffer_, &size, TJSAMP_444, quality,
                                   TJFLAG_NOREALLOC);
  if (rc != 0) return fail(Error(api_->tjGetErrorStr2(handle_)));
  return std::span<const uint8_t>(buffer_, size);
}

}  // namespace jorv::media
