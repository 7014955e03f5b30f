#pragma once

#include <string>
#include <string_view>

namespace jorv::wire {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or code points
// beyond U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Replaces every ill-formed sequence with U+FFFD, as a lossy decoder does.
std::string utf8_lossy(std::string_view s);

}  // namespace jorv::wire
