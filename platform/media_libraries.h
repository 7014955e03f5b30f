#pragma once

// The media libraries (TurboJPEG now; FFmpeg and GStreamer join the same way) are opened at run
// time, never linked: only the remote helper uses them, and linking would map them into the
// daemon and every other role. Each library is one table: its label, its soname, and the
// functions the agent calls, resolved into one struct of function pointers. Adding a library is a
// struct, a symbol table and an accessor.
//
// Accessors open their library on first use, once per process, and give every later caller the
// same outcome; they are thread-safe. A missing library or symbol is an error naming it. The
// libraries stay mapped until the process ends. The headers are used at build time only, for the
// functions' types.

#include <array>
#include <string_view>

#include <turbojpeg.h>

#include "shared/error.h"

namespace jorv::platform::media {

// One function of a library: its name and where its address goes in the library's table.
template <class Api>
struct Symbol {
  const char* name;
  void (*store)(Api&, void*);
};

// A Symbol entry for the member of `Api` named like the function.
#define JORV_MEDIA_SYMBOL(Api, function)                                                       \
  ::jorv::platform::media::Symbol<Api> {                                                       \
    #function, [](Api& api, void* address) { api.function = reinterpret_cast<decltype(api.function)>(address); } \
  }

// dlopen with immediate binding; "opening media library {soname} ({label}): {system text}".
Result<void*> open_library(std::string_view label, std::string_view soname);
// "media library {soname} ({label}) has no function {name}: {system text}".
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

// TurboJPEG 2.1: the compressor the relay stream encodes its pictures with.
struct TurboJpeg {
  decltype(&::tjInitCompress) tjInitCompress = nullptr;
  decltype(&::tjCompress2) tjCompress2 = nullptr;
  decltype(&::tjDestroy) tjDestroy = nullptr;
  decltype(&::tjAlloc) tjAlloc = nullptr;
  decltype(&::tjFree) tjFree = nullptr;
  decltype(&::tjGetErrorStr2) tjGetErrorStr2 = nullptr;
  decltype(&::tjBufSize) tjBufSize = nullptr;
};
inline constexpr std::string_view kTurboJpegLabel = "TurboJPEG";
inline constexpr std::string_view kTurboJpegSoname = "libturbojpeg.so.0";
inline constexpr std::array<Symbol<TurboJpeg>, 7> kTurboJpegSymbols = {
    JORV_MEDIA_SYMBOL(TurboJpeg, tjInitCompress), JORV_MEDIA_SYMBOL(TurboJpeg, tjCompress2),
    JORV_MEDIA_SYMBOL(TurboJpeg, tjDestroy),      JORV_MEDIA_SYMBOL(TurboJpeg, tjAlloc),
    JORV_MEDIA_SYMBOL(TurboJpeg, tjFree),         JORV_MEDIA_SYMBOL(TurboJpeg, tjGetErrorStr2),
    JORV_MEDIA_SYMBOL(TurboJpeg, tjBufSize),
};
Result<const TurboJpeg*> turbojpeg();

}  // namespace jorv::platform::media
