/*
 * Checks how a program is started as the console user, first as text and then for real. The
 * command builders are called with fixed ids and their results flattened to one string, so those
 * cases need neither root nor a second account. The root-only test then starts a shell through the
 * launcher and compares what the shell reports about itself with the account's entries. The last
 * test asks for a uid without an account and expects an error instead of a command.
 */
#include "platform/console_launcher.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "agent/process/child.h"
#include "platform/standin/console_launcher.h"

namespace jorv::platform {
namespace {

// "program|arg|arg", or "error: text".
std::string describe(const Result<LaunchCommand>& cmd) {
  if (!cmd) return "error: " + cmd.error().full();
  std::string out = cmd->program;
  for (const auto& a : cmd->args) out += "|" + a;
  return out;
}

TEST(ConsoleLauncher, CommandForms) {
  const struct {
    const char* name;
    Result<LaunchCommand> got;
    std::string expected;
  } cases[] = {
      {"macOS: bootstrap into the user's session, then drop to the user",
       launchctl_asuser_command(501, "alice", "/opt/jorv/jorv-agent", {"macos-desktop-helper"}),
       "/bin/launchctl|asuser|501|/usr/bin/sudo|-u|alice|/opt/jorv/jorv-agent|macos-desktop-helper"},
      {"macOS: sudo told which variables to keep",
       launchctl_asuser_command(501, "alice", "/opt/jorv/jorv-agent", {"remote-helper", "--connect", "127.0.0.1:5"},
                                {"JORV_HELPER_TOKEN"}),
       "/bin/launchctl|asuser|501|/usr/bin/sudo|--preserve-env=JORV_HELPER_TOKEN|-u|alice|/opt/jorv/jorv-agent|"
       "remote-helper|--connect|127.0.0.1:5"},
      {"stand-in as root: setpriv drops to the user's ids and groups",
       standin::launch_command(0, 65534, 65533, "nobody", "/opt/jorv/jorv-agent", {"macos-desktop-helper"}),
       "/usr/bin/setpriv|--reuid=65534|--regid=65533|--init-groups|--|/opt/jorv/jorv-agent|macos-desktop-helper"},
      {"stand-in as the user itself: the program as it is",
       standin::launch_command(1000, 1000, 1000, "dev", "/opt/jorv/jorv-agent", {"macos-desktop-helper"}),
       "/opt/jorv/jorv-agent|macos-desktop-helper"},
      {"stand-in as another user: refused",
       standin::launch_command(1000, 1001, 1001, "eve", "/opt/jorv/jorv-agent", {"macos-desktop-helper"}),
       "error: cannot start a program as eve (uid 1001): the agent runs as uid 1000, and only root starts programs "
       "as another user"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.got), c.expected) << c.name;
}

// What a process started through the launcher prints about itself.
struct Launched {
  // Stays -1 when the launch failed, and `text` then holds the error.
  pid_t pid = -1;
  std::string text;
};

Launched launch_reporter(uid_t uid, const std::string& name) {
  // The shell expands `$$` to its own pid even in the arguments of `grep` and `cut`, so the lines
  // describe the shell and not those children. Field 5 of `stat` is the process group.
  const std::string report =
      "echo $$; grep -E '^(Uid|Gid|Groups|CapEff):' /proc/$$/status; cut -d' ' -f5 /proc/$$/stat; "
      "printf '%s\\n' \"$JORV_LAUNCH_MARK\"";
  auto cmd = console_user_launch(uid, name, "/bin/sh", {"-c", report});
  if (!cmd) return {-1, cmd.error().full()};
  process::SpawnOptions options;
  options.stdin_mode = process::Stdio::Null;
  options.stdout_mode = process::Stdio::Pipe;
  // Makes the child lead its own group, so the group it prints must equal its pid.
  options.new_process_group = true;
  // Set on the launcher command, so it reaches the shell only if the switch of user keeps the
  // environment.
  options.env_set = {{"JORV_LAUNCH_MARK", "kept through the switch"}};
  auto child = process::spawn(cmd->program, cmd->args, options);
  if (!child) return {-1, child.error().full()};
  auto out = process::communicate(*child);
  (void)child->wait();
  return {child->pid(), out ? out->stdout_text : out.error().full()};
}

TEST(ConsoleLauncher, RootStartsTheProgramAsTheUserInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root starts programs as another user";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // The ids are copied out because `getpwnam` returns static storage that a later account lookup
  // may overwrite.
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  EXPECT_EQ(console_launch_uid(uid), uid);

  std::vector<gid_t> groups(64);
  // `count` goes in as the capacity and comes back as the number of groups found. The call returns
  // -1 if 64 places are too few.
  int count = static_cast<int>(groups.size());
  ASSERT_GE(::getgrouplist("nobody", gid, groups.data(), &count), 0);
  groups.resize(static_cast<std::size_t>(count));
  // The kernel lists supplementary groups in ascending order, each followed by a space, so the
  // expected text needs the same order and the trailing space.
  std::sort(groups.begin(), groups.end());
  std::string group_list;
  for (gid_t g : groups) group_list += std::to_string(g) + " ";

  const Launched launched = launch_reporter(uid, "nobody");
  ASSERT_GT(launched.pid, 0) << launched.text;
  // The pid appears twice, as the process and as its group. The four equal ids are the real,
  // effective, saved and file system ones.
  const std::string expected = fmt::format(
      "{0}\nUid:\t{1}\t{1}\t{1}\t{1}\nGid:\t{2}\t{2}\t{2}\t{2}\nGroups:\t{3}\nCapEff:\t0000000000000000\n{0}\n"
      "kept through the switch\n",
      launched.pid, uid, gid, group_list);
  EXPECT_EQ(launched.text, expected)
      << "the started pid runs the program itself, leads its group, holds only the user's ids, groups and no "
         "capability, and keeps the environment";
}

TEST(ConsoleLauncher, AnAccountThatDoesNotExistIsRefused) {
  // No account has this uid on a test machine.
  auto cmd = console_user_launch(3999999999u, "ghost", "/bin/true", {});
  ASSERT_FALSE(cmd);
  // The uid is above 2147483647, so the message also shows that it is printed unsigned; as a
  // signed 32-bit number it would read -294967297.
  EXPECT_EQ(cmd.error().full(), "cannot start a program as ghost: no account has uid 3999999999");
}

}  // namespace
}  // namespace jorv::platform
