// The handler's device-management arms: the `command` kinds (patch scan and install, user
// notifications, the mouse jiggler), self-update, package deployment, uninstall and power actions.

#include "agent/async/blocking.h"
#include "agent/async/spawn.h"
#include "agent/collect/patch_scan.h"
#include "agent/connection/handler_arms.h"
#include "agent/logging/log.h"
#include "shared/wire/json_value.h"

namespace jorv::handler {

namespace asio = boost::asio;
using log::kv;

namespace {

// A payload member when the payload is an object.
const wire::Value* payload_member(const wire::JsonValue& payload, std::string_view key) {
  if (!payload.value.is_object()) return nullptr;
  for (const auto& m : payload.value.as_object())
    if (m.key == key) return &m.value;
  return nullptr;
}

std::string payload_string(const wire::JsonValue& payload, std::string_view key, std::string fallback) {
  const auto* v = payload_member(payload, key);
  return v && v->is_string() ? v->as_string() : fallback;
}

// The scan blocks for a long time: it runs on the pool's ordinary lane in a task of its own with
// its own sender, so any number of them never hold up the session's own blocking work. It goes
// through the session's collector, as the greeting's and the timers' scans do.
void start_patch_scan(HandlerContext& ctx) {
  async::spawn_logged(ctx.heartbeat.executor, "patch scan",
                      [](OutboundSender tx, async::BlockingPool& pool, std::function<PatchScanSnapshot()> collect,
                         std::string device) -> asio::awaitable<void> {
                        co_await async::run_blocking(pool.get_executor(), [&] {
                          patch_scan::patch_scan_task(
                              device, [&tx](AgentMessage msg) { return tx.blocking_send(std::move(msg)).has_value(); },
                              collect);
                        });
                      }(ctx.outbound, ctx.pool, ctx.services.collect_patch_scan, ctx.config.device_id));
}

asio::awaitable<void> patch_operation(HandlerContext& ctx, const server_msg::Command& m) {
  std::string patch_id = payload_string(m.payload, "patch_id", "");
  if (patch_id.empty()) {
    log::warn(kRunTarget, "patch command missing patch_id", {kv("id", m.id), kv("kind", m.kind)});
    co_return;
  }
  log::info(kRunTarget, "starting patch operation", {kv("id", m.id), kv("patch_id", patch_id), kv("kind", m.kind)});
  warn_not_built(m.kind, "patch installation");
  AgentMessage result = agent_msg::PatchInstallResult{ctx.config.device_id, m.id, patch_id, false, "failed",
                                                      not_built_message("patch installation"), false, Envelope::now()};
  co_await reply(ctx, std::move(result));
}

asio::awaitable<void> user_notification(HandlerContext& ctx, const server_msg::Command& m) {
  warn_not_built(m.kind, "user notifications");
  AgentMessage result = agent_msg::UserNotificationResult{ctx.config.device_id, m.id, false,
                                                          not_built_message("user notification"), Envelope::now()};
  co_await reply(ctx, std::move(result));
}

}  // namespace

asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::Command& m) {
  if (m.kind == "mouse_jiggler") {
    warn_not_built(m.kind, "the mouse jiggler");
    co_return;
  }
  if (m.kind == "patch.scan") {
    start_patch_scan(ctx);
    co_return;
  }
  if (m.kind == "patch.install" || m.kind == "patch.uninstall") {
    co_await patch_operation(ctx, m);
    co_return;
  }
  if (m.kind == "user.notify" || m.kind == "user.reboot_prompt") {
    co_await user_notification(ctx, m);
    co_return;
  }
  std::string payload;
  wire::debug_json_value(payload, m.payload.value);
  log::info(kRunTarget, "received command (no-op)", {kv("id", m.id), kv("kind", m.kind), log::raw("payload", payload)});
}

asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::Update& m) {
  warn_not_built("update", "self-update");
  AgentMessage result =
      agent_msg::UpdateResult{ctx.config.device_id, m.build_id, false, not_built_message("self-update"), Envelope::now()};
  co_await reply(ctx, std::move(result));
}

asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::InstallPackage& m) {
  warn_not_built("install_package", "package deployment");
  AgentMessage result = agent_msg::InstallPackageResult{
      ctx.config.device_id, m.job_id, m.url, m.sha256, false, not_built_message("package deployment"), Envelope::now()};
  co_await reply(ctx, std::move(result));
}

asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::Uninstall&) {
  warn_not_built("uninstall", "uninstall");
  AgentMessage result =
      agent_msg::UninstallAck{ctx.config.device_id, false, not_built_message("uninstall"), Envelope::now()};
  co_await reply(ctx, std::move(result));
}

asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::PowerAction& m) {
  warn_not_built("power_action", "power actions");
  AgentMessage result = agent_msg::PowerActionResult{ctx.config.device_id, m.action, false,
                                                     not_built_message("power actions"), Envelope::now()};
  co_await reply(ctx, std::move(result));
}

}  // namespace jorv::handler
