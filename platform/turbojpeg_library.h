#pragma once

// TurboJPEG 2.1, opened at run time (runtime_library.h) in the remote-helper role only: the relay
// stream encodes its pictures with it. Loaded on first use, once per process; every later caller
// gets the same outcome. Thread-safe.

#include <turbojpeg.h>

#include <string_view>

#include "platform/runtime_library.h"

namespace jorv::platform::media {

#define JORV_TURBOJPEG_FUNCTIONS(X) \
  X(tjInitCompress) X(tjCompress2) X(tjDestroy) X(tjAlloc) X(tjFree) X(tjGetErrorStr2) X(tjBufSize)
struct TurboJpeg {
  JORV_TURBOJPEG_FUNCTIONS(JORV_RUNTIME_MEMBER)
};

inline constexpr std::string_view kTurboJpegLabel = "TurboJPEG";
inline constexpr std::string_view kTurboJpegSoname = "libturbojpeg.so.0";

// Fails with "opening library libturbojpeg.so.0 (TurboJPEG): ..." (or the missing function).
Result<const TurboJpeg*> turbojpeg();

}  // namespace jorv::platform::media
