#pragma once

// A folder as a ZIP archive built in memory, for downloads: depth first, the folder's contents
// (not the folder itself), links and special files skipped, names beginning with "." included.
// Every entry carries the time 1980-01-01 00:00 and the mode 0644 (files) or 0755 (folders);
// files are deflated at level 6, folders stored. At most 50 MiB of file data: each file is
// checked against what is left before it is kept. Entry names are the paths below the folder
// joined with "/", with every "\" in a name written as "_".
//
// Blocking: call it on the pool. The folder is opened as named; everything below it is reached from
// its parent's descriptor without following links, so only what lies inside the folder is read.

#include <cstdint>
#include <string>
#include <vector>

#include "shared/error.h"

namespace jorv::files {

Result<std::vector<uint8_t>> zip_directory(const std::string& folder);

}  // namespace jorv::files
