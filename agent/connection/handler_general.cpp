// The handler's general arms: the server's greeting and heartbeat setting, Wake-on-LAN, the log
// ring on request, and the upgrade of an ad-hoc agent to a persistent one.

#include "agent/async/blocking.h"
#include "agent/connection/handler_arms.h"
#include "agent/logging/log.h"
#include "agent/logging/log_targets.h"
#include "agent/logging/logbuf.h"

namespace jorv::handler {

namespace asio = boost::asio;
using log::kv;

// The greeting carries the first heartbeat interval. A later Config message goes through the same
// reset, so the interval received last is the one in force.
asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::Welcome& m) {
  log::info(kRunTarget, "server welcomed us",
            {kv("device_id", m.device_id), kv("heartbeat_interval_secs", m.heartbeat_interval_secs)});
  ctx.heartbeat.reset(m.heartbeat_interval_secs);
  co_return;
}

asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::Config& m) {
  log::info(kRunTarget, "server pushed new heartbeat interval", {kv("heartbeat_interval_secs", m.heartbeat_interval_secs)});
  ctx.heartbeat.reset(m.heartbeat_interval_secs);
  co_return;
}

// Sends the packet from within the arm and replies in either case: a failed send becomes a result
// with success false and the text built from the same outcome.
asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::WakeOnLan& m) {
  log::info(kRunTarget, "received WakeOnLan command; sending magic packet",
            {kv("target_device_id", m.target_device_id), kv("mac", m.mac)});
  auto outcome = send_wake_on_lan(m.target_device_id, m.mac, ctx.services.wake_on_lan_target);
  std::string message = wake_on_lan_message(m.target_device_id, m.mac, outcome);
  bool success = outcome.has_value();
  log::info(kRunTarget, "WakeOnLan result",
            {kv("target_device_id", m.target_device_id), kv("mac", m.mac), kv("success", success), kv("message", message)});
  AgentMessage result = agent_msg::WakeOnLanResult{ctx.config.device_id, m.target_device_id, m.mac, success, message,
                                                   Envelope::now()};
  co_await reply(ctx, std::move(result));
}

// Answers with the log lines selected by `since`, and returns the request_id so that the server
// can match the response to its request.
asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::RemoteDesktopLogsRequest& m) {
  auto lines = snapshot_log_lines(m.since);
  AgentMessage response =
      agent_msg::RemoteDesktopLogsResponse{ctx.config.device_id, m.request_id, std::move(lines), Envelope::now()};
  co_await reply(ctx, std::move(response));
}

// Switches the running agent first and its stored config second. A failed load or save is
// therefore only logged: the process stays in persistent mode, and the server gets no reply about
// it.
asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::UpgradeToPersistent&) {
  log::info(kRunTarget, "server upgraded this agent from ad-hoc to persistent");
  ctx.registry.ad_hoc->store(false, std::memory_order_relaxed);
  if (ctx.on_upgraded_to_persistent) ctx.on_upgraded_to_persistent();
  const auto& services = ctx.services;
  // Lives in the coroutine's frame, as does `services`. The lambdas below capture both by
  // reference, which holds because each blocking call is awaited before the frame can go.
  const std::string path = ctx.config_path;
  auto loaded = co_await async::run_blocking(ctx.pool.priority_executor(), [&] { return services.load_config(path); });
  if (!loaded) {
    log::warn(kRunTarget, "failed to load config for upgrade to persistent", {kv("error", loaded.error().full())});
    co_return;
  }
  // The change is made to a freshly loaded config, not to the session's `ctx.config`, so the other
  // settings are written back as they were loaded.
  AgentConfig upgraded = std::move(*loaded);
  upgraded.support_mode = SupportMode::Persistent;
  auto saved = co_await async::run_blocking(ctx.pool.priority_executor(), [&] { return services.save_config(upgraded, path); });
  if (!saved) {
    log::warn(kRunTarget, "failed to save upgraded persistent config", {kv("error", saved.error().full())});
  } else {
    log::info(kRunTarget, "agent config updated to persistent mode");
  }
}

}  // namespace jorv::handler
