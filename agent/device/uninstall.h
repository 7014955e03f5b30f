#pragma once

// The server's uninstall: remove what identifies and drives the agent (the keychain token, the
// configuration, the program file) and start a clean-up shell that, once the daemon has ended,
// unloads the LaunchDaemon and deletes its property list. Logging goes to
// "jorv_agent::uninstall::unix".
//
// Blocking; the command handler awaits it on the pool. The clean-up shell is started in a new
// session so it outlives the daemon's process group.

#include <string>
#include <string_view>

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>

#include "shared/error.h"

namespace jorv::device {

struct CleanupScript {
  pid_t pid = 0;
  std::string unit = "jorv-agent";
  std::string unit_file;  // the systemd unit file (placed for this machine)
  std::string label = "system/com.jorv.agent";
  std::string plist;  // the LaunchDaemon property list (placed for this machine)
  bool notify = false;
};

// The script `sh -c` runs.
std::string uninstall_cleanup_script(const CleanupScript& values);

// `executable`: the running executable (empty when unknown: it is then not deleted). On the
// stand-in nothing is removed unless that executable lies under JORV_STANDIN_ROOT. The clean-up
// shell is reaped on `reaper` should it end while the agent still runs.
Result<Unit> uninstall_self(bool notify, const std::string& config_path, std::string_view device_id,
                            const std::string& executable, const boost::asio::any_io_executor& reaper);

}  // namespace jorv::device
