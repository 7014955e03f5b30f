#pragma once

// agent/device/ changes the Mac on the operator's behalf: install and uninstall, self-update,
// packages, patch installs, notifications, keep-awake and power actions. A feature: it may use
// collect/, desktop/ and the building blocks.
//
// Self-update: download and verify the new program, stage it beside the running executable, make
// sure it starts, swap it in with the old one kept as a backup, re-sign the bundle and hand the
// restart to the watchdog; and, at start-up, the removal of what an interrupted update, install or
// package download left behind.
// Logging goes to "jorv_agent::update".
//
// `apply_self_update` is awaited on the I/O thread; its download is received there, and the
// download's hashing and writing and its file and process work are awaited on the blocking pool.
// The other functions block.

#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent/device/download.h"
#include "shared/error.h"

namespace jorv {

// Removes "<executable>.new" when it exists, and beside it the part files an interrupted download
// of the update or an interrupted install's copy of the program left: INFO "removed stale update
// artifact" for each, or WARN "failed to remove stale update artifact" when one cannot be removed.
// Part files are removed only when they are regular files of this process's user. Never fails.
void remove_stale_update_artifacts_beside(std::string_view executable_path);

// The same for package downloads in `temp_folder`: the stored packages and their part files. Only
// regular files of this process's user are removed there, never a link.
void remove_stale_package_downloads(const std::string& temp_folder);

// Both: beside the running executable (when its path can be found) and in the temporary directory.
void remove_stale_update_artifacts();

namespace device {

struct UpdateRequest {
  std::string url;
  std::string build_id;
  std::string sha256;
  // The running executable, taken once before anything moves: after the swap the running
  // process's own path names the backup.
  std::string executable;
};

// Steps that block: the preflight, the swap, the signing and the watchdog.
boost::asio::awaitable<Result<Unit>> apply_self_update(UpdateRequest request, DownloadSettings settings,
                                                       boost::asio::any_io_executor blocking);

// Sets mode 0755 ("stat staged artifact {}", "chmod +x {}").
Result<Unit> make_executable(const std::string& path);

// Runs `path version`; a start failure or a non-zero exit is an error.
Result<Unit> preflight_staged_binary(const std::string& path);

// Moves `current` to `backup` (replacing an earlier backup) and `staged` to `current`. When the
// second move fails the backup is moved back, so the executable's path is never left empty.
Result<Unit> swap_update_artifacts(const std::string& current, const std::string& staged, const std::string& backup,
                                   std::string_view build_id, std::string_view label);

// Moves the backup back over the new program: the undo of a swap whose restart cannot be watched.
Result<Unit> undo_swap(const std::string& current, const std::string& backup);

// Writes the entitlements again and re-signs the bundle; failures only warn.
void resign_app_after_update(std::string_view build_id);

}  // namespace device
}  // namespace jorv
