#pragma once

// The patch scan: pending macOS software updates (`softwareupdate --list`) and outdated Homebrew
// formulae and casks (`brew outdated --json=v2`), as one `PatchScanSnapshot`.
//
// The scan blocks its thread until both tools exit. The connection task runs `collect_patch_scan`
// inline; the "patch.scan" command runs `patch_scan_task` on the blocking pool. Scans share no
// state and may run at the same time.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/agent_message.h"
#include "shared/expected.h"
#include "shared/records/patching.h"

namespace jorv::patch_scan {

inline constexpr std::string_view kSoftwareUpdateProgram = "softwareupdate";
inline constexpr std::string_view kPanicMessage = "Patch scan panicked";

// Never fails: a failed scan is described in the snapshot's `error`.
PatchScanSnapshot collect_patch_scan();

// The patches of both sources in order (macOS updates, then formulae, then casks), or the joined
// error texts when nothing was found and at least one source failed.
Expected<std::vector<PendingPatch>, PatchScanError> scan_macos_patches();

// Hands one message to the connection's outbound queue; false when the queue has closed.
using SendMessage = std::function<bool(AgentMessage)>;

// Scans (with `collect`, the real scan unless a caller such as the session hands its own) and
// queues one "patch_scan" report. A closed queue drops the report silently.
void patch_scan_task(std::string device_id, const SendMessage& send,
                     const std::function<PatchScanSnapshot()>& collect = {});

// The entries of `softwareupdate --list` output (decoded lossily), in output order.
std::vector<PendingPatch> parse_softwareupdate_list(std::string_view softwareupdate_stdout);

// The formulae then the casks of `brew outdated --json=v2` output; nothing for empty or invalid
// JSON or a value that is not an object.
std::vector<PendingPatch> parse_brew_outdated_json(std::string_view brew_stdout);

}  // namespace jorv::patch_scan
