#pragma once

// The file the running process was started from, so the agent can start copies of itself in
// helper roles.

#include <string>

#include "shared/error.h"

namespace jorv::platform {

// The absolute path as raw bytes (not necessarily UTF-8); the error is the system's text.
Result<std::string> current_executable_path();

}  // namespace jorv::platform
