#pragma once

// libzip, opened at run time on the first folder download (which it turns into a ZIP archive)
// rather than linked: it drags in a second copy of the TLS library and two compressors, which the
// daemon would otherwise map for as long as it runs. The members are the functions of the same
// name; <zip.h> supplies their types and constants at build time only.
//
// Any thread. The first call loads the library; every later call shares that outcome; the library
// stays mapped until the process ends.

#include <zip.h>

#include <string_view>

#include "platform/runtime_library.h"

namespace jorv::platform {

#define JORV_LIBZIP_FUNCTIONS(X)                                                                                \
  X(zip_error_init) X(zip_error_strerror) X(zip_strerror) X(zip_stat_init) X(zip_source_buffer_create)         \
  X(zip_source_buffer) X(zip_source_keep) X(zip_source_free) X(zip_source_open) X(zip_source_stat)             \
  X(zip_source_read) X(zip_source_close) X(zip_source_error) X(zip_open_from_source) X(zip_discard) X(zip_close) \
  X(zip_dir_add) X(zip_file_add) X(zip_set_file_compression) X(zip_file_set_mtime)                             \
  X(zip_file_set_external_attributes)
struct Libzip {
  JORV_LIBZIP_FUNCTIONS(JORV_RUNTIME_MEMBER)
};

inline constexpr std::string_view kLibzipLabel = "libzip";
inline constexpr std::string_view kLibzipSoname = "libzip.so.4";

// The library's functions; fails with "opening library libzip.so.4 (libzip): ..." (or the missing
// function) when it cannot be loaded.
Result<const Libzip*> libzip();

}  // namespace jorv::platform
