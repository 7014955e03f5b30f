#pragma once

// A remote ICE candidate's text as the browser sends it, made fit for a stack that takes any text
// not starting "candidate:" as the end of the remote candidates: the grammar is checked here, so
// garbage fails instead of silently ending the candidates.
//
// Pure functions; safe from any thread.

#include <string>
#include <string_view>

#include "shared/error.h"

namespace jorv::media {

// The text with its "candidate:" prefix (added when missing) after checking the candidate
// attribute grammar (foundation, component 1-256, transport, 32-bit priority, address, port,
// "typ" and a type, then name/value extension pairs such as raddr/rport/tcptype/generation).
// The empty text, the end of the remote candidates, stays empty. A bad text fails with what is
// wrong with it.
Result<std::string> normalise_remote_candidate(std::string_view candidate);

}  // namespace jorv::media
