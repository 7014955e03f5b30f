#pragma once

// The one-shot token that proves a connection on the helper's loopback port comes from the helper
// the daemon just started: two random version-4 UUIDs in simple form, 64 lower-case hex digits,
// made afresh for every helper. It travels only in the helper's environment and on its socket, is
// compared in constant time and never logged. Pure; any thread.

#include <cstddef>
#include <string_view>

#include "agent/base/secret.h"

namespace jorv {

inline constexpr std::size_t kHelperTokenLength = 64;
inline constexpr std::string_view kHelperTokenEnv = "JORV_HELPER_TOKEN";

SecretString make_helper_token();

// Whether a token line, white space at both ends removed, is `token`.
bool helper_token_matches(const SecretString& token, std::string_view line);

}  // namespace jorv
