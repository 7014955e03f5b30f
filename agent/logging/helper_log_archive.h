#pragma once

// Keeps the shared helper log from growing without bound: when it is larger than 8 MiB its content
// is compressed (zstd, level 3) into an archive beside it and the file is truncated. Checked at
// start-up on the calling thread and then every 300 s on one detached thread per process.
//
// The file lives in a world-writable directory, so nothing here follows a final symbolic link or
// touches anything but a regular file of this process's user with a single link.

#include <chrono>
#include <cstdint>
#include <string>

#include "shared/error.h"
#include "shared/wire/timestamp.h"

namespace jorv {

inline constexpr uint64_t kHelperLogArchiveThreshold = 8ull * 1024 * 1024;  // archived when larger
inline constexpr std::chrono::seconds kHelperLogCheckPeriod{300};
inline constexpr int kHelperLogCompressionLevel = 3;

// The helper roles pass true. Only the first call in a process does anything.
void start_helper_log_archiving(bool enabled);

// One check of `path`: true when it was archived, false when there was nothing to do (missing, a
// symbolic link, or not over the threshold).
Result<bool> archive_log_file(const std::string& path);

// "<name>.<%Y%m%dT%H%M%SZ>-<uuid v4>.zst" beside `path`; "jorv.log" stands in for a missing or
// non-UTF-8 final name.
std::string archive_path_for(const std::string& path, wire::Timestamp now, const std::string& uuid);

}  // namespace jorv
