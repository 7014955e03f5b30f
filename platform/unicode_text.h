#pragma once

// Unicode text operations the agent needs from the system: full lower-casing (root locale, with
// context such as a word-final sigma), used to order names in file listings. On macOS this would
// be CoreFoundation's; this build opens ICU's C API at run time on first use (the daemon never
// maps ICU, and nothing else of the agent needs it).
//
// Any thread. The first call loads the library; every later call shares that outcome.

#include <string>
#include <string_view>

#include "shared/error.h"

namespace jorv::platform {

// `utf8` lower-cased. Fails when the system's Unicode library cannot be opened (an error naming it,
// the same for every call of the process) or the text is not valid UTF-8.
Result<std::string> unicode_lower(std::string_view utf8);

}  // namespace jorv::platform
