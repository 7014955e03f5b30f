#pragma once

// The restart watchdog of a self-update: a small shell script submitted to launchd as a job of its
// own, so it outlives the agent. It waits for the old process to end, restarts the LaunchDaemon,
// keeps the new program when the service comes up and otherwise puts the backup back and re-signs
// the bundle. Logging of the submission goes to "jorv_agent::update".
//
// Blocking (file work and one child process); called on a pool thread by the update.

#include <string>
#include <string_view>

#include <sys/types.h>

#include "shared/error.h"

namespace jorv::device {

// Everything the script names. Paths are as this machine sees them (macOS paths on a Mac).
struct WatchdogScript {
  pid_t pid = 0;
  std::string log;            // appended to by the script
  std::string plist;          // the LaunchDaemon property list
  std::string app;            // the bundle
  std::string bundle_binary;  // re-signed after a rollback
  std::string entitlements;
  std::string exe;     // the running executable the update replaced
  std::string backup;  // the previous program
  std::string build;   // the update's build id
  std::string update_label;  // the watchdog's own launchd label
};

// "com.jorv.agent.update.{pid}".
std::string watchdog_label(pid_t pid);

// The script text. `exe`, `backup`, `build` and `update_label` are single-quoted (a quote inside
// written as '\''); the other paths are written as they are when they hold only characters a
// shell takes literally, else quoted the same way.
std::string restart_watchdog_script(const WatchdogScript& values);

// Writes the script (a fresh private file in the temporary directory, mode 0700) and submits it
// with `launchctl submit`. `executable` is the running executable as the update found it.
Result<Unit> submit_restart_watchdog(std::string_view build_id, std::string_view executable);

}  // namespace jorv::device
