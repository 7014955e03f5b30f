// Starting a program as the console user on the stand-in: a real privilege drop through setpriv
// when the agent is root; one session, so nothing else to enter.

#include "platform/standin/console_launcher.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include <fmt/format.h>

namespace jorv::platform {

namespace standin {

Result<LaunchCommand> launch_command(uid_t self, uid_t uid, gid_t gid, std::string_view name, std::string program,
                                     std::vector<std::string> args) {
  if (self == uid) return LaunchCommand{std::move(program), std::move(args)};
  if (self != 0) {
    return fail("cannot start a program as {} (uid {}): the agent runs as uid {}, and only root starts programs as "
                "another user",
                name, uid, self);
  }
  LaunchCommand cmd{std::string(kSetprivPath),
                    {fmt::format("--reuid={}", uid), fmt::format("--regid={}", gid), "--init-groups", "--",
                     std::move(program)}};
  for (auto& a : args) cmd.args.push_back(std::move(a));
  return cmd;
}

}  // namespace standin

// setpriv keeps the whole environment, so `keep_env` needs nothing here.
Result<LaunchCommand> console_user_launch(uid_t uid, std::string_view name, std::string program,
                                          std::vector<std::string> args, std::vector<std::string>) {
  const uid_t self = ::geteuid();
  gid_t gid = 0;
  if (self != uid) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
      return fail("cannot start a program as {}: no account has uid {}", name, uid);
    }
    gid = found->pw_gid;
  }
  return standin::launch_command(self, uid, gid, name, std::move(program), std::move(args));
}

// Root drops to the user; anyone else starts programs only for itself, which is the user too.
uid_t console_launch_uid(uid_t uid) { return uid; }

}  // namespace jorv::platform
