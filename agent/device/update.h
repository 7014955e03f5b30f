#pragma once

// agent/device/ changes the Mac on the operator's behalf: self-update, install and uninstall,
// packages, patch installs, notifications, keep-awake and power actions. A feature: it may use
// collect/, desktop/ and the building blocks.
//
// Self-update as far as it is built: the start-up clean-up of a replacement executable that an
// interrupted update left staged beside the running one. Downloading, staging and swapping come
// with the self-update feature.

#include <string_view>

namespace jorv {

// Removes "<executable>.new" when it exists: INFO "removed stale update artifact", or WARN "failed
// to remove stale update artifact" when it cannot be removed. Never fails.
void remove_stale_update_artifacts_beside(std::string_view executable_path);

// The same beside the running executable; does nothing when its path cannot be found.
void remove_stale_update_artifacts();

}  // namespace jorv
