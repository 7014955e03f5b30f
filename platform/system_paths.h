#pragma once

// Where the agent finds the Mac's own files and the programs that change the machine (power,
// launchd, signing, installs). On macOS every answer is the path or program exactly as the agent's
// design names it; a program named without a path is found through PATH when it is started. A
// build that runs on a machine it must never change (the stand-in) places them elsewhere or
// refuses them with an error that says why, and the agent reports that error as the action's
// failure.
//
// Callable from any thread; every call asks afresh, nothing is cached. Answers are owned by the
// caller.

#include <optional>
#include <string>
#include <string_view>

#include "shared/error.h"

namespace jorv::platform {

// An absolute macOS path the agent reads, writes or passes on
// ("/Library/LaunchDaemons/com.jorv.agent.plist").
Result<std::string> system_path(std::string_view macos_path);

// A program that changes the machine, named as the design names it: bare ("shutdown", "launchctl")
// or absolute ("/usr/bin/caffeinate"). The result is what to start. A build that places programs
// elsewhere knows each bare name in a table (the stand-in's is in its system_paths.cpp).
Result<std::string> machine_program(std::string_view name);

// The PATH a shell script that changes the machine runs with (signing, the uninstall clean-up), so
// that the script's `security`, `launchctl` and `systemctl` are the ones machine_program would
// give: the agent's own PATH on macOS.
Result<std::string> machine_script_path();

// Succeeds when the agent may replace or delete `path`, an existing file of the machine it
// manages (its own executable, say): always on macOS.
Result<Unit> check_machine_file(std::string_view path);

// The per-user temporary directory the system reports (confstr with _CS_DARWIN_USER_TEMP_DIR on
// macOS, with its trailing slash); none when the system has no such directory.
std::optional<std::string> per_user_temp_dir();

}  // namespace jorv::platform
