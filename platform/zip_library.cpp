// Opening libzip at run time.

#include "platform/zip_library.h"

#include <array>

#include "platform/runtime_library.h"

namespace jorv::platform {
namespace {

#define JORV_LIBZIP_SYMBOL(function) JORV_RUNTIME_SYMBOL(Libzip, function, #function),
constexpr runtime::Symbol<Libzip> kLibzipSymbolList[] = {JORV_LIBZIP_FUNCTIONS(JORV_LIBZIP_SYMBOL)};
#undef JORV_LIBZIP_SYMBOL

constexpr auto kLibzipSymbols = std::to_array(kLibzipSymbolList);

}  // namespace

Result<const Libzip*> libzip() { return runtime::load_once(kLibzipLabel, kLibzipSoname, kLibzipSymbols); }

}  // namespace jorv::platform
