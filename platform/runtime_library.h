#pragma once

// Libraries the agent opens at run time instead of linking, so that a role which never uses them
// never maps them (nor what they drag in): the media stack (TurboJPEG, FFmpeg, GStreamer) in the
// remote helper, ICU and libzip for the file features. Each library is one list of the functions
// the agent calls; the list gives both the struct of function pointers the callers use and the
// table that fills it:
//
//   #define JORV_TURBOJPEG_FUNCTIONS(X) X(tjInitCompress) X(tjDestroy)
//   struct TurboJpeg { JORV_TURBOJPEG_FUNCTIONS(JORV_RUNTIME_MEMBER) };
//   constexpr auto kSymbols = JORV_RUNTIME_SYMBOLS(TurboJpeg, JORV_TURBOJPEG_FUNCTIONS);
//
// `load_once` (and `once`, for libraries that load together) opens on first use, once per process,
// and gives every later caller the same outcome; it is thread-safe. A missing library or function
// is an error naming it. A library stays mapped until the process ends. The libraries' headers are
// used at build time only, for the functions' types.

#include <array>
#include <string_view>

#include "shared/error.h"

namespace jorv::platform::runtime {

// One function of a library: its exported name and where its address goes in the library's table.
template <class Api>
struct Symbol {
  const char* name;
  void (*store)(Api&, void*);
};

// A Symbol entry for `Api::member`, exported by the library as `name`.
#define JORV_RUNTIME_SYMBOL(Api, member, name)                                                        \
  ::jorv::platform::runtime::Symbol<Api> {                                                           \
    name, [](Api& api, void* address) { api.member = reinterpret_cast<decltype(api.member)>(address); } \
  }

// A member named and typed like the C function it will hold.
#define JORV_RUNTIME_MEMBER(function) decltype(&::function) function = nullptr;

// The table of every function of `FUNCTIONS` (a list macro as above) for `Api`, each exported under
// its own name.
#define JORV_RUNTIME_SYMBOLS(Api, FUNCTIONS)                                                          \
  [] {                                                                                              \
    using JorvRuntimeApi = Api;                                                                     \
    return ::std::to_array<::jorv::platform::runtime::Symbol<Api>>({FUNCTIONS(JORV_RUNTIME_LISTED)}); \
  }()
#define JORV_RUNTIME_LISTED(function) JORV_RUNTIME_SYMBOL(JorvRuntimeApi, function, #function),

// dlopen with immediate binding; "opening library {soname} ({label}): {system text}".
Result<void*> open_library(std::string_view label, std::string_view soname);
// "library {soname} ({label}) has no function {name}: {system text}".
Result<void*> resolve_symbol(void* handle, std::string_view label, std::string_view soname, const char* name);
void close_library(void* handle);

// Opens the library and fills an `Api` from its symbol table; on any failure nothing stays open.
template <class Api, std::size_t N>
Result<Api> load_library(std::string_view label, std::string_view soname, const std::array<Symbol<Api>, N>& symbols) {
  auto handle = open_library(label, soname);
  if (!handle) return fail(std::move(handle.error()));
  Api api{};
  for (const Symbol<Api>& symbol : symbols) {
    auto address = resolve_symbol(*handle, label, soname, symbol.name);
    if (!address) {
      close_library(*handle);
      return fail(std::move(address.error()));
    }
    symbol.store(api, *address);
  }
  return api;
}

// The one outcome of `load`, run on the first call and kept for the life of the process: for a set
// of libraries that load together. One `Api` type per set: the outcome is kept per type.
template <class Api>
Result<const Api*> once(Result<Api> (*load)()) {
  static const Result<Api> loaded = load();
  if (!loaded) return fail(loaded.error());
  return &*loaded;
}

// The same for a single library.
template <class Api, std::size_t N>
Result<const Api*> load_once(std::string_view label, std::string_view soname, const std::array<Symbol<Api>, N>& symbols) {
  static const Result<Api> loaded = load_library(label, soname, symbols);
  if (!loaded) return fail(loaded.error());
  return &*loaded;
}

}  // namespace jorv::platform::runtime
