// Opening TurboJPEG at run time.

#include "platform/turbojpeg_library.h"

namespace jorv::platform::media {

Result<const TurboJpeg*> turbojpeg() {
  static constexpr auto kSymbols = JORV_RUNTIME_SYMBOLS(TurboJpeg, JORV_TURBOJPEG_FUNCTIONS);
  return runtime::load_once(kTurboJpegLabel, kTurboJpegSoname, kSymbols);
}

}  // namespace jorv::platform::media
