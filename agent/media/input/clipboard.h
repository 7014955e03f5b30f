#pragma once

// The console user's clipboard through the system's `pbcopy` and `pbpaste` (found through PATH,
// run without a shell). Each call blocks until the tool has ended, at most
// MediaTimings::clipboard_tool_limit: a tool that takes longer is killed with its process group.
// Call from the blocking pool or a thread of its own, never the I/O thread.

#include <optional>
#include <string>
#include <string_view>

#include "shared/error.h"

namespace jorv::media {

// Hands `text` to pbcopy. Errors: "spawning pbcopy: {}", "writing to pbcopy: {}", "waiting on
// pbcopy: {}", "pbcopy exited with {}".
Result<Unit> clipboard_set(std::string_view text);

// pbpaste's output as text (invalid UTF-8 replaced, not trimmed); none when pbpaste fails. Error:
// "running pbpaste: {}".
Result<std::optional<std::string>> clipboard_get();

}  // namespace jorv::media
