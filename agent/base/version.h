#pragma once

#include <string_view>

namespace jorv {

// The agent's own version: reported in "hello", enrolment and `jorv-agent version`.
inline constexpr std::string_view kAgentVersion = "0.1.0";

// The build the server knows this agent by: reported in "hello", heartbeats and diagnostics.
inline constexpr std::string_view kBuildId = "0.600";

}  // namespace jorv
