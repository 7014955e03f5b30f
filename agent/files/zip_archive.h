#pragma once

// A folder as a ZIP archive built in memory, for downloads: depth first, the folder's contents
// (not the folder itself), links and special files skipped, names beginning with "." included.
// Every entry carries the time 1980-01-01 00:00 and the mode 0644 (files) or 0755 (folders);
// files are deflated at level 6, folders stored. At most 50 MiB of file data: each file is
// checked against what is left before it is kept.
//
// Blocking: call it on the pool. Subfolders are opened without following links.

#include <cstdint>
#include <string>
#include <vector>

#include "shared/error.h"

namespace jorv::files {

Result<std::vector<uint8_t>> zip_directory(const std::string& folder);

}  // namespace jorv::files
