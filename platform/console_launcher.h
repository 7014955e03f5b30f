#pragma once

// How the root daemon starts a program inside the console user's login session, as that user
// (uid, gid and groups), where that user's privacy grants apply. The result is only the command
// line to start; the caller starts it with its own streams and reaps it. A daemon that is not
// root can start programs only as itself.
//
// Callable from any thread; the user database lookup may block briefly.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "shared/error.h"

namespace jorv::platform {

struct LaunchCommand {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const LaunchCommand&) const = default;
};

// The command that runs `program` with `args` as user `name` (uid `uid`) in that user's session.
// The program gets the daemon's environment as far as the platform's way of switching users
// keeps it; the variables named in `keep_env` always reach it. Fails when this process may not
// start programs as that user, or the user does not exist.
Result<LaunchCommand> console_user_launch(uid_t uid, std::string_view name, std::string program,
                                          std::vector<std::string> args, std::vector<std::string> keep_env = {});

// The uid that a program started by console_user_launch for `uid` runs as: what the daemon
// expects at the other end of that program's socket.
uid_t console_launch_uid(uid_t uid);

// The form used on macOS: bootstrap into the user's session, then drop to the user (sudo resets
// the environment but for what it is told to keep).
inline LaunchCommand launchctl_asuser_command(uid_t uid, std::string_view name, std::string program,
                                              std::vector<std::string> args, std::vector<std::string> keep_env = {}) {
  LaunchCommand cmd{"/bin/launchctl", {"asuser", std::to_string(uid), "/usr/bin/sudo"}};
  if (!keep_env.empty()) {
    std::string keep = "--preserve-env=";
    for (std::size_t i = 0; i < keep_env.size(); ++i) keep += (i ? "," : "") + keep_env[i];
    cmd.args.push_back(std::move(keep));
  }
  cmd.args.push_back("-u");
  cmd.args.emplace_back(name);
  cmd.args.push_back(std::move(program));
  for (auto& a : args) cmd.args.push_back(std::move(a));
  return cmd;
}

}  // namespace jorv::platform
