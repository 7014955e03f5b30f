#pragma once

// FFmpeg (libavutil 57, libavcodec 59, libswscale 6), opened at run time by the media loader
// (media_libraries.h) in the remote-helper role only: the video encoder is its one user. The three
// libraries load together on first use, once per process; every later caller gets the same
// outcome. Thread-safe. The FFmpeg headers are used for the functions' types and the structures'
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

#include "platform/media_libraries.h"

namespace jorv::platform::media {

struct AvUtil {
  decltype(&::av_frame_alloc) av_frame_alloc = nullptr;
  decltype(&::av_frame_free) av_frame_free = nullptr;
  decltype(&::av_frame_get_buffer) av_frame_get_buffer = nullptr;
  decltype(&::av_dict_set) av_dict_set = nullptr;
  decltype(&::av_dict_get) av_dict_get = nullptr;
  decltype(&::av_dict_free) av_dict_free = nullptr;
  decltype(&::av_strerror) av_strerror = nullptr;
  decltype(&::av_opt_set_int) av_opt_set_int = nullptr;
  decltype(&::av_log_set_level) av_log_set_level = nullptr;
};
inline constexpr std::array<Symbol<AvUtil>, 9> kAvUtilSymbols = {
    JORV_MEDIA_SYMBOL(AvUtil, av_frame_alloc), JORV_MEDIA_SYMBOL(AvUtil, av_frame_free),
    JORV_MEDIA_SYMBOL(AvUtil, av_frame_get_buffer), JORV_MEDIA_SYMBOL(AvUtil, av_dict_set),
    JORV_MEDIA_SYMBOL(AvUtil, av_dict_get), JORV_MEDIA_SYMBOL(AvUtil, av_dict_free),
    JORV_MEDIA_SYMBOL(AvUtil, av_strerror), JORV_MEDIA_SYMBOL(AvUtil, av_opt_set_int),
    JORV_MEDIA_SYMBOL(AvUtil, av_log_set_level),
};

struct AvCodec {
  decltype(&::avcodec_find_encoder_by_name) avcodec_find_encoder_by_name = nullptr;
  decltype(&::avcodec_find_encoder) avcodec_find_encoder = nullptr;
  decltype(&::avcodec_alloc_context3) avcodec_alloc_context3 = nullptr;
  decltype(&::avcodec_free_context) avcodec_free_context = nullptr;
  decltype(&::avcodec_open2) avcodec_open2 = nullptr;
  decltype(&::avcodec_send_frame) avcodec_send_frame = nullptr;
  decltype(&::avcodec_receive_packet) avcodec_receive_packet = nullptr;
  decltype(&::av_packet_alloc) av_packet_alloc = nullptr;
  decltype(&::av_packet_free) av_packet_free = nullptr;
  decltype(&::av_packet_unref) av_packet_unref = nullptr;
};
inline constexpr std::array<Symbol<AvCodec>, 10> kAvCodecSymbols = {
    JORV_MEDIA_SYMBOL(AvCodec, avcodec_find_encoder_by_name), JORV_MEDIA_SYMBOL(AvCodec, avcodec_find_encoder),
    JORV_MEDIA_SYMBOL(AvCodec, avcodec_alloc_context3),       JORV_MEDIA_SYMBOL(AvCodec, avcodec_free_context),
    JORV_MEDIA_SYMBOL(AvCodec, avcodec_open2),                JORV_MEDIA_SYMBOL(AvCodec, avcodec_send_frame),
    JORV_MEDIA_SYMBOL(AvCodec, avcodec_receive_packet),       JORV_MEDIA_SYMBOL(AvCodec, av_packet_alloc),
    JORV_MEDIA_SYMBOL(AvCodec, av_packet_free),               JORV_MEDIA_SYMBOL(AvCodec, av_packet_unref),
};

struct SwScale {
  decltype(&::sws_alloc_context) sws_alloc_context = nullptr;
  decltype(&::sws_init_context) sws_init_context = nullptr;
  decltype(&::sws_freeContext) sws_freeContext = nullptr;
  decltype(&::sws_scale_frame) sws_scale_frame = nullptr;
};
inline constexpr std::array<Symbol<SwScale>, 4> kSwScaleSymbols = {
    JORV_MEDIA_SYMBOL(SwScale, sws_alloc_context), JORV_MEDIA_SYMBOL(SwScale, sws_init_context),
    JORV_MEDIA_SYMBOL(SwScale, sws_freeContext), JORV_MEDIA_SYMBOL(SwScale, sws_scale_frame),
};

inline constexpr std::string_view kAvUtilSoname = "libavutil.so.57";
inline constexpr std::string_view kAvCodecSoname = "libavcodec.so.59";
inline constexpr std::string_view kSwScaleSoname = "libswscale.so.6";

struct Ffmpeg {
  AvUtil util;
  AvCodec codec;
  SwScale scale;
};
Result<const Ffmpeg*> ffmpeg();

// FFmpeg's own text for an error code ("Resource temporarily unavailable").
std::string ffmpeg_error_text(const Ffmpeg& api, int code);

}  // namespace jorv::platform::media
