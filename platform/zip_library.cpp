// Opening libzip at run time.

#include "platform/zip_library.h"

namespace jorv::platform {

Result<const Libzip*> libzip() {
  static constexpr auto kSymbols = JORV_RUNTIME_SYMBOLS(Libzip, JORV_LIBZIP_FUNCTIONS);
  return runtime::load_once(kLibzipLabel, kLibzipSoname, kSymbols);
}

}  // namespace jorv::platform
