#pragma once

// The directory the agent's temporary files go in (script files, staged packages, the restart
// watchdog, uploads): TMPDIR when it is set and not empty, else the per-user temporary directory
// the system reports (macOS), else "/tmp". One answer shared by every feature that writes there.
//
// Callable from any thread; reads the environment at each call. The directory is not created or
// checked: a caller that creates a file there opens it exclusively and without following links.

#include <filesystem>
#include <string_view>

namespace jorv {

inline constexpr const char* kFallbackTempDir = "/tmp";
inline constexpr std::string_view kTempDirEnv = "TMPDIR";

std::filesystem::path temporary_directory();

}  // namespace jorv
