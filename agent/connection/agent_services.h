#pragma once

// What a connection session is given besides its configuration: every duration it keeps, and the
// blocking facilities it calls (collectors, the capability probe, configuration load and save).
// `AgentServices::real()` wires the agent's own; tests shrink the durations and pass their fakes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config/config.h"
#include "agent/connection/wake_on_lan.h"
#include "agent/net/ws_client.h"
#include "agent/remote/daemon/helper_settings.h"
#include "agent/shell/script_step.h"
#include "agent/shell/terminal_session.h"
#include "shared/agent_message.h"
#include "shared/error.h"

namespace jorv {

// Every duration of the connection, in one place so tests can shrink them.
struct ConnectionTimings {
  using duration = std::chrono::steady_clock::duration;
  duration second = std::chrono::seconds(1);  // one timer second: periods and first ticks are counted in it
  duration writer_grace = std::chrono::milliseconds(250);
  duration helper_kill_delay = std::chrono::seconds(5);
  duration support_watch_interval = std::chrono::seconds(2);
  // The pause between two capability probes. While Screen Recording is denied each probe replaces
  // the desktop helper, so this is also how often a fresh helper process asks.
  duration capabilities_interval = std::chrono::seconds(10);
  duration exit_delay = std::chrono::milliseconds(500);
  duration download_timeout = std::chrono::seconds(120);  // an update or package, the whole request
  duration retry_initial = std::chrono::seconds(1);
  duration retry_max = std::chrono::seconds(60);
  duration connect_timeout = std::chrono::seconds(30);
  duration idle_timeout = std::chrono::seconds(120);
  RemoteHelperTimings remote_helper;
};

// The blocking facilities a session calls; `real()` wires the agent's own, tests their fakes.
struct AgentServices {
  // Gives up its waits once its token is stopped (the watcher's probe when the session ends).
  std::function<RemoteDesktopCapabilities(std::stop_token)> probe_capabilities;
  std::function<agent_msg::Inventory(const std::string& device_id)> collect_inventory;
  std::function<std::vector<OsUser>()> list_os_users;
  std::function<PatchScanSnapshot()> collect_patch_scan;
  std::function<Telemetry()> collect_telemetry;
  std::function<std::optional<int64_t>()> boot_time_unix_secs;
  std::function<Result<AgentConfig>(std::string_view path)> load_config;
  std::function<Result<Unit>(const AgentConfig&, std::string_view path)> save_config;
  WakeOnLanTarget wake_on_lan_target;
  WsOptions ws;  // trust anchors and limits; the timeouts come from ConnectionTimings
  // Terminals' and scripts' durations and probe paths; tests shrink and redirect them.
  std::shared_ptr<const TerminalSettings> terminal = std::make_shared<TerminalSettings>();
  ScriptSettings scripts;
  RemoteHelperLaunch remote_helper;
  // The running executable (the update replaces it, the uninstall deletes it), and the end of the
  // process after either; tests record the status instead of exiting.
  std::function<Result<std::string>()> executable_path;
  std::function<void(int status)> exit_process;

  static AgentServices real();
};

}  // namespace jorv
