#pragma once

// Baseline JPEG from packed RGBA pictures through TurboJPEG (opened at run time by the media
// loader): alpha ignored, three components sampled 1 x 1 (4:4:4), the standard tables scaled by the
// quality the way the reference implementation scales them.
//
// One encoder per encode loop, used by that loop's thread alone. The output buffer is the
// encoder's own and is reused: the returned bytes stay valid until the next `encode` or the
// encoder's end. It is sized for the worst case of the largest picture so far, so the compressor
// never reallocates it; only the pages a picture's bytes reach are ever touched.

#include <cstdint>
#include <span>

#include "platform/turbojpeg_library.h"
#include "shared/error.h"

namespace jorv::media {

class JpegEncoder {
 public:
  // Fails when TurboJPEG cannot be opened or will not start a compressor.
  static Result<JpegEncoder> create();
  JpegEncoder(JpegEncoder&& o) noexcept;
  JpegEncoder& operator=(JpegEncoder&&) = delete;
  JpegEncoder(const JpegEncoder&) = delete;
  ~JpegEncoder();

  // `rgba` holds width x height x 4 bytes; quality 1..100.
  Result<std::span<const uint8_t>> encode(std::span<const uint8_t> rgba, uint32_t width, uint32_t height, int quality);

 private:
  JpegEncoder(const platform::media::TurboJpeg* api, void* handle) : api_(api), handle_(handle) {}
  const platform::media::TurboJpeg* api_ = nullptr;
  void* handle_ = nullptr;
  unsigned char* buffer_ = nullptr;
  unsigned long capacity_ = 0;
};

}  // namespace jorv::media
