#pragma once

// How the root daemon starts a program inside the console user's login session, where that
// user's privacy grants apply. The result is only the command line to start; the caller starts it
// with its own streams and reaps it.

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace jorv::platform {

struct LaunchCommand {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const LaunchCommand&) const = default;
};

// The command that runs `program` with `args` as user `name` (uid `uid`) in that user's session.
LaunchCommand console_user_launch(uid_t uid, std::string_view name, std::string program,
                                  std::vector<std::string> args);

// The uid that a program started by console_user_launch for `uid` runs as: what the daemon
// expects at the other end of that program's socket.
uid_t console_launch_uid(uid_t uid);

// The form used on macOS: bootstrap into the user's session, then drop to the user.
inline LaunchCommand launchctl_asuser_command(uid_t uid, std::string_view name, std::string program,
                                              std::vector<std::string> args) {
  LaunchCommand cmd{"/bin/launchctl", {"asuser", std::to_string(uid), "/usr/bin/sudo", "-u", std::string(name),
                                       std::move(program)}};
  for (auto& a : args) cmd.args.push_back(std::move(a));
  return cmd;
}

}  // namespace jorv::platform
