// The handler's device-management arms: the `command` kinds (patch scan and install, user
// notifications, the mouse jiggler), self-update, package deployment, uninstall and power actions.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/async/async_mutex.h"
#include "agent/async/blocking.h"
#include "agent/async/spawn.h"
#include "agent/collect/patch_scan.h"
#include "agent/connection/handler_arms.h"
#include "agent/device/mouse_jiggler.h"
#include "agent/device/notifications.h"
#include "agent/device/package_install.h"
#include "agent/device/patch_install.h"
#include "agent/device/power_actions.h"
#include "agent/device/uninstall.h"
#include "agent/device/update.h"
#include "agent/logging/crashlog.h"
#include "agent/logging/log.h"
#include "agent/logging/log_targets.h"
#include "platform/executable_path.h"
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

std::vector<std::string> payload_strings(const wire::JsonValue& payload, std::string_view key) {
  std::vector<std::string> out;
  const auto* v = payload_member(payload, key);
  if (!v || !v->is_array()) return out;
  for (const auto& item : v->as_array())
    if (item.is_string()) out.push_back(item.as_string());
  return out;
}

// The job runs detached: it waits for the process-wide patch lock and for its tool without holding
// a thread, and reports through its own sender.
void start_patch_operation(HandlerContext& ctx, const server_msg::Command& m) {
  std::string patch_id = payload_string(m.payload, "patch_id", "");
  if (patch_id.empty()) {
    log::warn(kRunTarget, "patch command missing patch_id", {kv("id", m.id), kv("kind", m.kind)});
    return;
  }
  log::info(kRunTarget, "starting patch operation", {kv("id", m.id), kv("patch_id", patch_id), kv("kind", m.kind)});
  patch_install::PatchJob job{m.id,
                              ctx.config.device_id,
                              patch_id,
                              payload_string(m.payload, "title", patch_id),
                              payload_strings(m.payload, "kb_article_ids"),
                              m.kind == "patch.uninstall"};
  async::spawn_logged(ctx.heartbeat.executor, "patch job", patch_install::patch_job_task(std::move(job), ctx.outbound));
}

// The dialog may stay open for hours: the task awaits it without holding a pool thread.
void start_user_notification(HandlerContext& ctx, const server_msg::Command& m) {
  notifications::DialogRequest request{payload_string(m.payload, "title", std::string(notifications::kDefaultTitle)),
                                       payload_string(m.payload, "message", ""), m.kind == "user.reboot_prompt"};
  async::spawn_logged(ctx.heartbeat.executor, "user notification",
                      notifications::notification_task(ctx.config.device_id, m.id, std::move(request), ctx.outbound,
                                                       ctx.pool));
}

// Starts and stops programs and waits for them: the session waits on the pool, as for every
// blocking step of its own.
asio::awaitable<void> set_mouse_jiggler(HandlerContext& ctx, const server_msg::Command& m) {
  const auto* member = payload_member(m.payload, "enabled");
  const bool enabled = member && member->kind() == wire::Value::Kind::Bool && member->as_bool();
  co_await async::run_blocking(ctx.pool.priority_executor(), [enabled] { jiggler::set_mouse_jiggler_enabled(enabled); });
}

}  // namespace

asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::Command& m) {
  if (m.kind == "mouse_jiggler") {
    co_await set_mouse_jiggler(ctx, m);
    co_return;
  }
  if (m.kind == "patch.scan") {
    start_patch_scan(ctx);
    co_return;
  }
  if (m.kind == "patch.install" || m.kind == "patch.uninstall") {
    start_patch_operation(ctx, m);
    co_return;
  }
  if (m.kind == "user.notify" || m.kind == "user.reboot_prompt") {
    start_user_notification(ctx, m);
    co_return;
  }
  std::string payload;
  wire::debug_json_value(payload, m.payload.value);
  log::info(kRunTarget, "received command (no-op)", {kv("id", m.id), kv("kind", m.kind), log::raw("payload", payload)});
}

namespace {

device::DownloadSettings download_settings(const HandlerContext& ctx) {
  device::DownloadSettings settings;
  settings.timeout = ctx.timings.download_timeout;
  settings.extra_anchors_pem = ctx.services.ws.extra_anchors_pem;
  return settings;
}

using ExecutablePath = std::function<Result<std::string>()>;
using ExitProcess = std::function<void(int status)>;

Result<std::string> running_executable(const ExecutablePath& executable_path) {
  if (!executable_path) return platform::current_executable_path();
  return executable_path();
}

// The writer keeps sending what was queued while the delay runs.
asio::awaitable<void> exit_after_delay(std::chrono::steady_clock::duration delay, ExitProcess exit, int status) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  if (exit) exit(status);
  else exit_process(status);
}

// A self-update or a package deployment downloads for up to the download limit: it runs as a job
// beside the session, so heartbeats, replies and the reading of frames (and of the server's pongs)
// go on meanwhile. The job takes copies of what it needs from the session, since it may outlive
// it, and reports through its own sender. Such jobs run one at a time, in the order they came, as
// they did when the handler ran them itself.
struct DeviceJob {
  std::string device_id;
  OutboundSender outbound;
  device::DownloadSettings download;
  ExecutablePath executable_path;
  ExitProcess exit;
  std::chrono::steady_clock::duration exit_delay;
  async::BlockingPool::executor_type blocking;

  explicit DeviceJob(const HandlerContext& ctx)
      : device_id(ctx.config.device_id),
        outbound(ctx.outbound),
        download(download_settings(ctx)),
        executable_path(ctx.services.executable_path),
        exit(ctx.services.exit_process),
        exit_delay(ctx.timings.exit_delay),
        blocking(ctx.pool.priority_executor()) {}

  // A closed queue drops the report silently: the session it was for has ended.
  asio::awaitable<void> report(AgentMessage message) { (void)co_await outbound_send(outbound, std::move(message)); }
};

async::AsyncMutex& device_job_turn() {
  static async::AsyncMutex turn;
  return turn;
}

AgentMessage update_progress(const DeviceJob& job, const server_msg::Update& m, UpdateStep step, JobStatus status,
                             std::string message, uint8_t percent) {
  return agent_msg::UpdateProgress{job.device_id, m.attempt_id, m.build_id, step, status,
                                   std::move(message), percent, Envelope::now()};
}

asio::awaitable<Result<Unit>> run_update(DeviceJob& job, const server_msg::Update& m) {
  auto executable = running_executable(job.executable_path);
  if (!executable) co_return fail(std::move(executable.error()).context("locating current executable"));
  device::UpdateRequest request{m.url, m.build_id, m.sha256, *executable};
  co_return co_await device::apply_self_update(std::move(request), job.download, job.blocking);
}

asio::awaitable<void> update_job(DeviceJob job, server_msg::Update m) {
  auto turn = co_await device_job_turn().lock();
  AgentMessage accepted = update_progress(job, m, UpdateStep::Accepted, JobStatus::Succeeded,
                                          "Agent accepted the update command.", 5);
  co_await job.report(std::move(accepted));
  AgentMessage downloading = update_progress(job, m, UpdateStep::Downloading, JobStatus::Running,
                                             "Downloading and verifying the replacement agent package.", 20);
  co_await job.report(std::move(downloading));

  auto applied = co_await run_update(job, m);
  if (!applied) {
    const std::string text = applied.error().full();
    log::warn(kRunTarget, "agent self-update failed; staying on current build", {kv("error", text)});
    AgentMessage recovery = update_progress(job, m, UpdateStep::Recovery, JobStatus::Failed, text, 100);
    co_await job.report(std::move(recovery));
    AgentMessage result = agent_msg::UpdateResult{job.device_id, m.build_id, false, text, Envelope::now()};
    co_await job.report(std::move(result));
    co_return;
  }
  AgentMessage restarting = update_progress(job, m, UpdateStep::Restarting, JobStatus::Running,
                                            "Replacement staged; restarting the Jorv agent service.", 85);
  co_await job.report(std::move(restarting));
  AgentMessage result = agent_msg::UpdateResult{job.device_id, m.build_id, true,
                                                "update helper launched; exiting for replacement", Envelope::now()};
  co_await job.report(std::move(result));
  co_await exit_after_delay(job.exit_delay, job.exit, 75);
}

asio::awaitable<void> package_job(DeviceJob job, server_msg::InstallPackage m) {
  auto turn = co_await device_job_turn().lock();
  auto deployed = co_await device::deploy_package(m.url, m.sha256, m.args, job.download, job.blocking);
  std::string message = "package launched successfully";
  if (!deployed) {
    message = deployed.error().full();
    log::warn(kRunTarget, "package deployment failed", {kv("error", message), kv("url", m.url)});
  }
  AgentMessage result = agent_msg::InstallPackageResult{
      job.device_id, m.job_id, m.url, m.sha256, deployed.has_value(), std::move(message), Envelope::now()};
  co_await job.report(std::move(result));
}

}  // namespace

asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::Update& m) {
  log::info(kRunTarget, "server offered an agent update", {kv("build_id", m.build_id)});
  async::spawn_logged(ctx.heartbeat.executor, "agent update", update_job(DeviceJob(ctx), m));
  co_return;
}

asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::InstallPackage& m) {
  log::info(kRunTarget, "server offered a package deployment", {kv("url", m.url)});
  async::spawn_logged(ctx.heartbeat.executor, "package deployment", package_job(DeviceJob(ctx), m));
  co_return;
}

asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::Uninstall& m) {
  log::info(kRunTarget, "server commanded agent uninstall", {kv("reason", m.reason)});
  // An unknown executable is not deleted; everything else still goes.
  auto executable = running_executable(ctx.services.executable_path);
  const std::string exe = executable ? *executable : std::string();
  auto reaper = co_await asio::this_coro::executor;
  auto removed = co_await async::run_blocking(ctx.pool.priority_executor(), [&] {
    return device::uninstall_self(false, ctx.config_path, ctx.config.device_id, exe, reaper);
  });
  AgentMessage ack = removed ? agent_msg::UninstallAck{ctx.config.device_id, true, "uninstall cleanup started",
                                                       Envelope::now()}
                             : agent_msg::UninstallAck{ctx.config.device_id, false, removed.error().full(),
                                                       Envelope::now()};
  co_await reply(ctx, std::move(ack));
  co_await exit_after_delay(ctx.timings.exit_delay, ctx.services.exit_process, 0);
}

asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::PowerAction& m) {
  log::info(kRunTarget, "executing power action", {kv("action", wire::debug_name_of(m.action))});
  const PowerActionKind action = m.action;
  Result<Unit> done =
      co_await async::run_blocking(ctx.pool.priority_executor(), [action] { return power::perform_power_action(action); });
  AgentMessage result = agent_msg::PowerActionResult{ctx.config.device_id, m.action, done.has_value(),
                                                     done ? "ok" : done.error().full(), Envelope::now()};
  co_await reply(ctx, std::move(result));
}

}  // namespace jorv::handler
