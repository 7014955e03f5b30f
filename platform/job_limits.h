#pragma once

// Limits of long device jobs that the stand-in lets a person or a test shorten. On macOS there is
// no override: the agent's own limits hold. On this build JORV_STANDIN_PATCH_LIMIT_SECS (a whole
// number of seconds, at least 1) replaces the patch job's limit, so a demo or a test can watch a
// time-out without waiting half an hour.
//
// Callable from any thread; the environment is read at every call.

#include <chrono>
#include <optional>
#include <string_view>

namespace jorv::platform {

inline constexpr std::string_view kStandinPatchLimitEnv = "JORV_STANDIN_PATCH_LIMIT_SECS";

// None when the platform's limit holds (always on macOS; on the stand-in when the variable is
// unset or not a positive whole number).
std::optional<std::chrono::seconds> patch_job_limit_override();

}  // namespace jorv::platform
