// The server's uninstall: token, configuration and program removed, then the detached clean-up.

#include "agent/device/uninstall.h"

#include <unistd.h>

#include <cerrno>

#include "agent/config/protected_token.h"
#include "agent/device/bundle.h"
#include "agent/logging/log.h"
#include "agent/logging/log_targets.h"
#include "agent/process/async_child.h"
#include "agent/process/child.h"
#include "platform/system_paths.h"

namespace jorv::device {
namespace {

constexpr std::string_view kUnitFile = "/etc/systemd/system/jorv-agent.service";
constexpr std::string_view kNotifyLine =
    "command -v notify-send >/dev/null 2>&1 && notify-send \"Jorv\" \"Disconnected from the matrix\" || true";

constexpr std::string_view kTemplate = R"SCRIPT(#!/bin/sh
for i in $(seq 1 25); do
    kill -0 {pid} 2>/dev/null || break
    sleep 1
done
if command -v systemctl >/dev/null 2>&1; then
    systemctl stop {unit} >/dev/null 2>&1 || true
    systemctl disable {unit} >/dev/null 2>&1 || true
    rm -f {unit_file}
    systemctl daemon-reload >/dev/null 2>&1 || true
fi
if command -v launchctl >/dev/null 2>&1; then
    launchctl bootout {label} >/dev/null 2>&1 || true
    rm -f {plist}
fi
{notify}
)SCRIPT";

}  // namespace

std::string uninstall_cleanup_script(const CleanupScript& v) {
  return fmt::format(fmt::runtime(kTemplate), fmt::arg("pid", v.pid), fmt::arg("unit", v.unit),
                     fmt::arg("unit_file", v.unit_file), fmt::arg("label", v.label), fmt::arg("plist", v.plist),
                     fmt::arg("notify", v.notify ? kNotifyLine : std::string_view()));
}

Result<Unit> uninstall_self(bool notify, const std::string& config_path, std::string_view device_id,
                            const std::string& executable, const boost::asio::any_io_executor& reaper) {
  // Everything is placed and checked first, so a refusal removes nothing at all.
  auto unit_file = bundle::placed(kUnitFile);
  auto plist = bundle::placed(bundle::kDaemonPlist);
  auto search_path = platform::machine_script_path();
  if (!unit_file || !plist || !search_path) {
    Error e = !unit_file ? unit_file.error() : !plist ? plist.error() : search_path.error();
    return fail(std::move(e).context("refusing to uninstall"));
  }
  // The clean-up stops a systemd unit when it finds systemctl: on the stand-in that must be the
  // root's own, or the script would reach this machine's.
  if (auto systemctl = platform::machine_program("systemctl");
      !systemctl || (systemctl->starts_with('/') && ::access(systemctl->c_str(), X_OK) != 0)) {
    Error e = systemctl ? Error::format("{} is missing", *systemctl) : systemctl.error();
    return fail(std::move(e).context("refusing to uninstall"));
  }
  if (!executable.empty()) {
    if (auto mine = platform::check_machine_file(executable); !mine)
      return fail(std::move(mine.error()).context("refusing to uninstall"));
  }

  if (auto token = delete_device_token(device_id); !token)
    return fail(std::move(token.error()).context(fmt::format("removing protected token material for {}", device_id)));
  if (::unlink(config_path.c_str()) != 0) {
    return fail(Error(os_error_text(errno)).context(fmt::format("removing agent config at {}", config_path)));
  }
  if (!executable.empty() && ::unlink(executable.c_str()) != 0) {
    log::debug(kUninstallTarget, "removing agent binary",
               {log::kv("error", os_error_text(errno)), log::kv("path", executable)});
  }

  CleanupScript values;
  values.pid = ::getpid();
  values.unit_file = *unit_file;
  values.plist = *plist;
  values.notify = notify;
  process::SpawnOptions options;
  // launchd ends the whole job's process group when the daemon exits; the clean-up must outlive it.
  options.new_session = true;
  options.env_set.emplace_back("PATH", *search_path);
  const std::vector<std::string> args{"-c", uninstall_cleanup_script(values)};
  auto child = process::spawn("/bin/sh", args, options);
  if (!child) {
    log::warn(kUninstallTarget, "failed to spawn uninstall cleanup helper", {log::kv("error", child.error().full())});
    return Unit{};
  }
  // Reaped when it ends (if the agent is still there), never killed.
  if (auto watched = process::reap_when_ended(reaper, std::move(*child)); !watched) {
    log::warn(kUninstallTarget, "uninstall cleanup helper runs unwatched", {log::kv("error", watched.error().full())});
  }
  return Unit{};
}

}  // namespace jorv::device
