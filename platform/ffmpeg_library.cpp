// Opening FFmpeg's three libraries at run time.

#include "platform/ffmpeg_library.h"

#include <string>

namespace jorv::platform::media {
namespace {

Result<Ffmpeg> load_ffmpeg() {
  // avutil first: the other two need it, and dlopen finds it already mapped.
  auto util = load_library("FFmpeg", kAvUtilSoname, kAvUtilSymbols);
  if (!util) return fail(std::move(util.error()));
  auto codec = load_library("FFmpeg", kAvCodecSoname, kAvCodecSymbols);
  if (!codec) return fail(std::move(codec.error()));
  auto scale = load_library("FFmpeg", kSwScaleSoname, kSwScaleSymbols);
  if (!scale) return fail(std::move(scale.error()));
  return Ffmpeg{*util, *codec, *scale};
}

}  // namespace

Result<const Ffmpeg*> ffmpeg() {
  static const Result<Ffmpeg> loaded = load_ffmpeg();
  if (!loaded) return fail(loaded.error());
  return &*loaded;
}

std::string ffmpeg_error_text(const Ffmpeg& api, int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (api.util.av_strerror(code, text, sizeof text) < 0) return "FFmpeg error " + std::to_string(code);
  return text;
}

}  // namespace jorv::platform::media
