#pragma once

// What the command handler and its arms borrow from their session for one frame.
//
// Lent by the session on the I/O thread for the length of one `handle_server_message` call.

#include <functional>
#include <string>

#include "agent/async/blocking_pool.h"
#include "agent/config/config.h"
#include "agent/connection/agent_services.h"
#include "agent/connection/outbound.h"
#include "agent/connection/report_timers.h"
#include "agent/connection/session_registry.h"

namespace jorv {

struct HandlerContext {
  const AgentConfig& config;
  const std::string& config_path;
  OutboundSender& outbound;
  SessionRegistry& registry;
  HeartbeatTimer& heartbeat;
  const AgentServices& services;
  const ConnectionTimings& timings;
  // Detached jobs take its ordinary lane; work the handler itself waits for takes the priority lane.
  async::BlockingPool& pool;
  std::function<void()> on_upgraded_to_persistent;
};

}  // namespace jorv
