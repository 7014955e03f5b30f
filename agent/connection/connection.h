#pragma once

// agent/connection/ keeps the agent connected: the reconnect loop, this session, the outbound
// queue and its writer, the command handler (one file of arms per message family), the session
// registry, ad-hoc mode and Wake-on-LAN. It may use the features (desktop/, collect/, device/) and
// every building block; only app/ uses it.
//
// One connection session: open the WebSocket, greet (hello, inventory, OS users, patch scan written
// directly), set up the outbound queue, the writer and the watchers, then serve server frames and
// four timers until the connection is lost, and finally release everything the session started:
// the open uploads, terminals and remote helpers are ended by their own features.
//
// Runs as one task on the I/O thread; its blocking work (collectors, the patch scan, the capability
// probe, configuration load and save) is awaited on the blocking pool's priority lane, so detached
// jobs on the pool never hold it up. The command handler runs inside the session, one frame at a
// time, and no frame is read while it runs. A timer's report is collected and queued by a small
// task of its own, so a full queue or a slow collector never stops the reading of frames.

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent/async/blocking_pool.h"
#include "agent/config/config.h"
#include "agent/connection/agent_services.h"
#include "agent/connection/session_error.h"

namespace jorv {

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

}  // namespace jorv
