// Opening the media libraries at run time and resolving their functions.

#include "platform/media_libraries.h"

#include <dlfcn.h>

#include <string>

namespace jorv::platform::media {
namespace {

std::string dl_error_text() {
  const char* text = ::dlerror();
  return text == nullptr ? std::string("unknown error") : std::string(text);
}

// The one outcome of a library's first load, kept for the life of the process.
template <class Api, std::size_t N>
Result<const Api*> load_once(std::string_view label, std::string_view soname, const std::array<Symbol<Api>, N>& symbols) {
  static const Result<Api> loaded = load_library(label, soname, symbols);
  if (!loaded) return fail(loaded.error());
  return &*loaded;
}

}  // namespace

Result<void*> open_library(std::string_view label, std::string_view soname) {
  void* handle = ::dlopen(std::string(soname).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return fail("opening media library {} ({}): {}", soname, label, dl_error_text());
  return handle;
}

Result<void*> resolve_symbol(void* handle, std::string_view label, std::string_view soname, const char* name) {
  ::dlerror();
  void* address = ::dlsym(handle, name);
  if (address == nullptr) return fail("media library {} ({}) has no function {}: {}", soname, label, name, dl_error_text());
  return address;
}

void close_library(void* handle) {
  if (handle != nullptr) ::dlclose(handle);
}

Result<const TurboJpeg*> turbojpeg() { return load_once(kTurboJpegLabel, kTurboJpegSoname, kTurboJpegSymbols); }

}  // namespace jorv::platform::media
