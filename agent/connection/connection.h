#pragma once

// agent/connection/ keeps the agent connected: the reconnect loop, this session, the outbound
// queue and its writer, the command handler (one file of arms per message family), the session
// registry, ad-hoc mode and Wake-on-LAN. It may use the features (desktop/, collect/, device/) and
// every building block; only app/ uses it.
//
// One connection session: open the WebSocket, greet (hello, inventory, OS users, patch scan written
// directly), set up the outbound queue, the writer and the watchers, then serve server frames and
// four timers until the connection is lost, and finally release everything the session started.
//
// Runs as one task on the I/O thread; its blocking work (collectors, the patch scan, the capability
// probe, configuration load and save) is awaited on the blocking pool's priority lane, so detached
// jobs on the pool never hold it up. The command handler runs inside the session, one frame at a
// time, and no frame is read while it runs. A timer's report is collected and queued by a small
// task of its own, so a full queue or a slow collector never stops the reading of frames.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/async/blocking_pool.h"
#include "agent/async/periodic_timer.h"
#include "agent/base/version.h"
#include "agent/config/config.h"
#include "agent/connection/outbound.h"
#include "agent/connection/session_registry.h"
#include "agent/connection/wake_on_lan.h"
#include "agent/net/ws_client.h"
#include "agent/remote/daemon/helper_settings.h"
#include "agent/shell/script_step.h"
#include "agent/shell/terminal_session.h"
#include "shared/agent_message.h"
#include "shared/error.h"

namespace jorv {

// The connection logs under the name of the subcommand that runs it.
inline constexpr std::string_view kRunTarget = "jorv_agent::run";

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

// The error a `rejected` message turns into; the reconnect loop tells it by its type.
struct ServerRejected {
  std::string reason;
  std::string display() const { return "server rejected agent credentials: " + reason; }
  std::string debug() const;  // ServerRejected { reason: "..." }
};

struct SessionError {
  std::variant<Error, ServerRejected> cause;
  const ServerRejected* rejected() const { return std::get_if<ServerRejected>(&cause); }
  // The display form: the outermost message.
  std::string message() const;
};
using SessionResult = Expected<Unit, SessionError>;

// FNV-1a, 64 bits, over the bytes of `device_id`: spreads a fleet's timers.
uint64_t device_hash(std::string_view device_id);

// First-tick delays in timer seconds: heartbeat, telemetry, inventory, patch scan.
struct FirstTicks {
  uint64_t heartbeat, telemetry, inventory, patch_scan;
};
FirstTicks first_ticks(std::string_view device_id);

inline constexpr uint32_t kDefaultHeartbeatSecs = 10;
inline constexpr uint64_t kTelemetryPeriodSecs = 120;
inline constexpr uint64_t kInventoryPeriodSecs = 21600;

// The heartbeat timer and its current period; `reset` applies a period the server asked for.
struct HeartbeatTimer {
  boost::asio::any_io_executor executor;
  std::chrono::steady_clock::duration second;
  uint32_t secs = kDefaultHeartbeatSecs;
  std::unique_ptr<async::PeriodicTimer> timer;

  // 0 counts as 1; the same period leaves the running rhythm alone; another one restarts the
  // timer with its first tick a full new period from now.
  void reset(uint32_t requested_secs);
};

struct ConnectionInputs {
  std::string config_path;
  AgentConfig config;  // lent by the reconnect loop for this session
  const AgentServices* services = nullptr;
  const ConnectionTimings* timings = nullptr;
  async::BlockingPool* pool = nullptr;
  // Called when the handler upgrades the agent to persistent mode, so later sessions start so.
  std::function<void()> on_upgraded_to_persistent;
};

boost::asio::awaitable<SessionResult> run_connection(ConnectionInputs inputs);

// The ending's first step: every chunked upload still open is finished as failed (its temp file
// removed); nothing is reported.
boost::asio::awaitable<void> abort_uploads_at_session_end(UploadMap& uploads, async::BlockingPool& pool);

// The session ending's step for the helpers still registered: takes every entry out of `helpers`,
// then, one at a time, queues `remote_desktop_close` (agent_closed) to the helper (waiting for room
// at most `send_limit`: a helper whose queue is closed or stays full is passed over), hands its
// process share to a kill timer of `kill_delay` and drops the entry, so the helper's command queue
// closes behind the close. Runs on the session's executor; the kill timers outlive it.
boost::asio::awaitable<void> close_helpers_at_session_end(HelperMap& helpers, std::chrono::steady_clock::duration kill_delay,
                                                          std::chrono::steady_clock::duration send_limit =
                                                              std::chrono::seconds(2));

}  // namespace jorv
