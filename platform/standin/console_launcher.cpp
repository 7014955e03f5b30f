#include "platform/console_launcher.h"

#include <unistd.h>

namespace jorv::platform {

// There is one session here and the agent already runs in it: start the program as it is, as the
// current user. The macOS form is launchctl_asuser_command.
LaunchCommand console_user_launch(uid_t, std::string_view, std::string program, std::vector<std::string> args) {
  return LaunchCommand{std::move(program), std::move(args)};
}

uid_t console_launch_uid(uid_t) { return ::geteuid(); }

}  // namespace jorv::platform
