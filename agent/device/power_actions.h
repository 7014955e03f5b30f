#pragma once

// Locking the screen, logging the user out, restarting and shutting the Mac down, each by one
// system program that runs as the agent's user and is waited for. The programs come from
// platform/system_paths.h: the Mac's own, or on this build only those under the stand-in root
// (without one every action is refused and nothing starts).
//
// Blocking: run it from the blocking pool, never on the I/O thread. Callable from any thread.

#include <string_view>

#include "shared/enums.h"
#include "shared/error.h"

namespace jorv::power {

inline constexpr std::string_view kLockProgram =
    "/System/Library/CoreServices/Menu Extras/User.menu/Contents/Resources/CGSession";

// Runs the action's program to its end: success on exit status 0, else "{program} exited with
// {status}" or "spawning {program}: {cause}"; `sas` and `restart_service` are refused with their
// texts and run nothing.
Result<Unit> perform_power_action(PowerActionKind kind);

}  // namespace jorv::power
