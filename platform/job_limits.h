#pragma once

// Limits of long device jobs that the platform may replace. On macOS there is no override: the
// agent's own limits hold. A build made for demonstrations and tests may shorten them.
//
// Callable from any thread; every call asks afresh.

#include <chrono>
#include <optional>

namespace jorv::platform {

// The patch job's limit in place of the agent's own; none when that holds (always on macOS).
std::optional<std::chrono::seconds> patch_job_limit_override();

}  // namespace jorv::platform
