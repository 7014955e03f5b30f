#pragma once

// The stand-in's way of starting a program as the console user, apart from the user lookup, so
// every case can be shown without being each of the users involved.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/console_launcher.h"
#include "shared/error.h"

namespace jorv::platform::standin {

inline constexpr std::string_view kSetprivPath = "/usr/bin/setpriv";

// What a process running with effective uid `self` starts to run `program` as uid `uid` (primary
// group `gid`). Root drops to the user with setpriv, which sets real, effective and saved ids, the
// user's groups, and then execs the program in place: the started pid is the program's, and the
// environment passes unchanged. Anyone else runs the program as it is, for itself only.
Result<LaunchCommand> launch_command(uid_t self, uid_t uid, gid_t gid, std::string_view name, std::string program,
                                     std::vector<std::string> args);

}  // namespace jorv::platform::standin
