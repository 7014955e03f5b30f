#pragma once

// FFmpeg (libavutil 57, libavcodec 59, libswscale 6), opened at run time (runtime_library.h) in
// the remote-helper role only: the video encoder is its one user. The three libraries load
// together on first use, once per process; every later caller gets the same outcome. Thread-safe. The FFmpeg headers are used for the functions' types and the structures'
// layout only.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <string>
#include <string_view>

#include "platform/runtime_library.h"

namespace jorv::platform::media {

#define JORV_AVUTIL_FUNCTIONS(X)                                                                       \
  X(av_frame_alloc) X(av_frame_free) X(av_frame_get_buffer) X(av_dict_set) X(av_dict_get) X(av_dict_free) \
  X(av_strerror) X(av_opt_set_int) X(av_log_set_level)
struct AvUtil {
  JORV_AVUTIL_FUNCTIONS(JORV_RUNTIME_MEMBER)
};

#define JORV_AVCODEC_FUNCTIONS(X)                                                                   \
  X(avcodec_find_encoder_by_name) X(avcodec_find_encoder) X(avcodec_alloc_context3) X(avcodec_free_context) \
  X(avcodec_open2) X(avcodec_send_frame) X(avcodec_receive_packet) X(av_packet_alloc) X(av_packet_free)    \
  X(av_packet_unref)
struct AvCodec {
  JORV_AVCODEC_FUNCTIONS(JORV_RUNTIME_MEMBER)
};

#define JORV_SWSCALE_FUNCTIONS(X) X(sws_alloc_context) X(sws_init_context) X(sws_freeContext) X(sws_scale_frame)
struct SwScale {
  JORV_SWSCALE_FUNCTIONS(JORV_RUNTIME_MEMBER)
};

inline constexpr std::string_view kAvUtilSoname = "libavutil.so.57";
inline constexpr std::string_view kAvCodecSoname = "libavcodec.so.59";
inline constexpr std::string_view kSwScaleSoname = "libswscale.so.6";

struct Ffmpeg {
  AvUtil util;
  AvCodec codec;
  SwScale scale;
};
// Fails with "opening library libavcodec.so.59 (FFmpeg): ..." (or the missing function).
Result<const Ffmpeg*> ffmpeg();

// FFmpeg's own text for an error code ("Resource temporarily unavailable").
std::string ffmpeg_error_text(const Ffmpeg& api, int code);

}  // namespace jorv::platform::media
