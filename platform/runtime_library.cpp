// Opening libraries at run time and resolving their functions.

#include "platform/runtime_library.h"

#include <dlfcn.h>

#include <string>

namespace jorv::platform::runtime {
namespace {

std::string dl_error_text() {
  // dlerror clears its message as it returns it, so it is read just once per failure.
  const char* text = ::dlerror();
  return text == nullptr ? std::string("unknown error") : std::string(text);
}

}  // namespace

Result<void*> open_library(std::string_view label, std::string_view soname) {
  // The copy supplies the terminating null that a string_view need not have. RTLD_NOW makes
  // unresolved functions fail here, not at their first call.
  void* handle = ::dlopen(std::string(soname).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return fail("opening library {} ({}): {}", soname, label, dl_error_text());
  return handle;
}

// Discards any older dlerror text first, so a failure reports this lookup's own.
Result<void*> resolve_symbol(void* handle, std::string_view label, std::string_view soname, const char* name) {
  ::dlerror();
  void* address = ::dlsym(handle, name);
  if (address == nullptr) return fail("library {} ({}) has no function {}: {}", soname, label, name, dl_error_text());
  return address;
}

void close_library(void* handle) {
  if (handle != nullptr) ::dlclose(handle);
}

}  // namespace jorv::platform::runtime
