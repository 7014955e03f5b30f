// Opening FFmpeg's three libraries at run time.

#include "platform/ffmpeg_library.h"

namespace jorv::platform::media {
namespace {

constexpr std::string_view kLabel = "FFmpeg";

// Stops at the first library that fails to load and passes that error on, so an Ffmpeg value
// exists only when all three loads have succeeded.
Result<Ffmpeg> load_ffmpeg() {
  static constexpr auto kAvUtilSymbols = JORV_RUNTIME_SYMBOLS(AvUtil, JORV_AVUTIL_FUNCTIONS);
  static constexpr auto kAvCodecSymbols = JORV_RUNTIME_SYMBOLS(AvCodec, JORV_AVCODEC_FUNCTIONS);
  static constexpr auto kSwScaleSymbols = JORV_RUNTIME_SYMBOLS(SwScale, JORV_SWSCALE_FUNCTIONS);
  // avutil first: the other two need it, and dlopen finds it already mapped.
  auto util = runtime::load_library(kLabel, kAvUtilSoname, kAvUtilSymbols);
  if (!util) return fail(std::move(util.error()));
  auto codec = runtime::load_library(kLabel, kAvCodecSoname, kAvCodecSymbols);
  if (!codec) return fail(std::move(codec.error()));
  auto scale = runtime::load_library(kLabel, kSwScaleSoname, kSwScaleSymbols);
  if (!scale) return fail(std::move(scale.error()));
  return Ffmpeg{*util, *codec, *scale};
}

}  // namespace

// Hands over the loader's address instead of calling it, which leaves running it to runtime::once.
Result<const Ffmpeg*> ffmpeg() { return runtime::once(&load_ffmpeg); }

// Needs an already loaded table, because the description comes from the library's own av_strerror.
std::string ffmpeg_error_text(const Ffmpeg& api, int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  // A negative return means av_strerror has no description for the code; -9999 would then read
  // "FFmpeg error -9999".
  if (api.util.av_strerror(code, text, sizeof text) < 0) return "FFmpeg error " + std::to_string(code);
  return text;
}

}  // namespace jorv::platform::media
