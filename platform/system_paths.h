#pragma once

// Where the agent finds the Mac's own files and the programs that change the machine (power,
// launchd, signing, installs). On macOS every answer is the path or program exactly as the agent's
// design names it; a program named without a path is found through PATH when it is started.
//
// This build's stand-in runs on a machine that is not a Mac and must never change it. The
// environment variable JORV_STANDIN_ROOT names a stand-in root R: an absolute macOS path P becomes
// R + P, and a machine-changing program comes from R only, never from PATH ("shutdown" is
// R/sbin/shutdown, "/usr/bin/caffeinate" is R/usr/bin/caffeinate). Without R, or with an R that is
// not absolute or is this machine's own root, every call here is refused with an error naming
// JORV_STANDIN_ROOT, so nothing starts and no file of this machine is touched.
//
// Callable from any thread. The environment is read at every call, so a test may set R for its
// own duration; nothing is cached. Answers are owned by the caller.

#include <optional>
#include <string>
#include <string_view>

#include "shared/error.h"

namespace jorv::platform {

inline constexpr std::string_view kStandinRootEnv = "JORV_STANDIN_ROOT";

// An absolute macOS path the agent reads, writes or passes on
// ("/Library/LaunchDaemons/com.jorv.agent.plist").
Result<std::string> system_path(std::string_view macos_path);

// A program that changes the machine, named as the design names it: bare ("shutdown", "launchctl")
// or absolute ("/usr/bin/caffeinate"). The result is what to start. On the stand-in a bare name
// must be one the table of machine programs knows (platform/standin/system_paths.cpp): each entry
// gives the program's macOS location, so a new program is one line there.
Result<std::string> machine_program(std::string_view name);

// Succeeds when the agent may replace or delete `path`, an existing file of the machine it
// manages (its own executable, say): always on macOS; on the stand-in only when `path`, with its
// links resolved, lies under R.
Result<Unit> check_machine_file(std::string_view path);

// The per-user temporary directory the system reports (confstr with _CS_DARWIN_USER_TEMP_DIR on
// macOS, with its trailing slash). The stand-in has none unless the environment variable
// JORV_STANDIN_USER_TEMP_DIR names one.
std::optional<std::string> per_user_temp_dir();

}  // namespace jorv::platform
