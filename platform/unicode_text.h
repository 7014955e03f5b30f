#pragma once

// Unicode text operations the agent needs from the system: full lower-casing (root locale, with
// context such as a word-final sigma), used to order names in file listings. On macOS this is
// CoreFoundation's. An implementation that needs a library of its own for it opens that library on
// first use (the stand-in opens ICU's C API), so the daemon, which lists no files, never maps it.
//
// Any thread. The first call loads what it needs; every later call shares that outcome.

#include <string>
#include <string_view>

#include "shared/error.h"

namespace jorv::platform {

// `utf8` lower-cased. Fails when the system's Unicode library cannot be opened (an error naming it,
// the same for every call of the process) or the text is not valid UTF-8.
Result<std::string> unicode_lower(std::string_view utf8);

}  // namespace jorv::platform
