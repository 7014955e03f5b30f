#include "agent/connection/command_handler.h"

#include <algorithm>
#include <cctype>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/connection/ad_hoc.h"
#include "agent/async/blocking.h"
#include "agent/async/spawn.h"
#include "agent/logging/log.h"
#include "agent/logging/logbuf.h"
#include "agent/collect/patch_scan.h"
#include "shared/server_message.h"
#include "shared/wire/json_value.h"

namespace jorv {

namespace {

namespace asio = boost::asio;
using log::kv;

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

std::string not_built_message(std::string_view feature) { return fmt::format("{} is not built yet", feature); }

void warn_not_built(std::string_view kind, std::string_view feature) {
  log::warn(kRunTarget, "server command for a feature that is not built yet; answering with a failure",
            {kv("kind", kind), kv("feature", feature)});
}

template <class E>
std::string_view enum_wire(E value) {
  return wire::EnumNames<E>::wire[static_cast<std::size_t>(value)];
}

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

class Handler {
 public:
  explicit Handler(HandlerContext& ctx) : ctx_(ctx) {}

  // Queues a reply; a closed queue drops it silently and the arm goes on. Callers pass a named
  // message: GCC 12 destroys a temporary argument inside a co_await expression twice.
  asio::awaitable<void> reply(AgentMessage message) { (void)co_await outbound_send(ctx_.outbound, std::move(message)); }

  const std::string& device_id() const { return ctx_.config.device_id; }

  asio::awaitable<SessionResult> dispatch(ServerMessage message) {
    SessionResult result = Unit{};
    // Each arm is a coroutine member; the visitor only picks it.
    co_await std::visit(
        Overloaded{
            [&](server_msg::Welcome& m) -> asio::awaitable<void> { return welcome(m); },
            [&](server_msg::Rejected& m) -> asio::awaitable<void> {
              result = unexpected(SessionError{ServerRejected{m.reason}});
              return noop();
            },
            [&](server_msg::Config& m) -> asio::awaitable<void> { return config(m); },
            [&](server_msg::Command& m) -> asio::awaitable<void> { return command(m); },
            [&](server_msg::WakeOnLan& m) -> asio::awaitable<void> { return wake_on_lan(m); },
            [&](server_msg::RemoteDesktopLogsRequest& m) -> asio::awaitable<void> { return logs_request(m); },
            [&](server_msg::UpgradeToPersistent&) -> asio::awaitable<void> { return upgrade_to_persistent(); },
            [&](auto& m) -> asio::awaitable<void> { return not_built(m); },
        },
        message);
    co_return result;
  }

 private:
  static asio::awaitable<void> noop() { co_return; }

  asio::awaitable<void> welcome(const server_msg::Welcome& m) {
    log::info(kRunTarget, "server welcomed us",
              {kv("device_id", m.device_id), kv("heartbeat_interval_secs", m.heartbeat_interval_secs)});
    ctx_.heartbeat.reset(m.heartbeat_interval_secs);
    co_return;
  }

  asio::awaitable<void> config(const server_msg::Config& m) {
    log::info(kRunTarget, "server pushed new heartbeat interval", {kv("heartbeat_interval_secs", m.heartbeat_interval_secs)});
    ctx_.heartbeat.reset(m.heartbeat_interval_secs);
    co_return;
  }

  asio::awaitable<void> wake_on_lan(const server_msg::WakeOnLan& m) {
    log::info(kRunTarget, "received WakeOnLan command; sending magic packet",
              {kv("target_device_id", m.target_device_id), kv("mac", m.mac)});
    auto outcome = send_wake_on_lan(m.target_device_id, m.mac, ctx_.services.wake_on_lan_target);
    std::string message = wake_on_lan_message(m.target_device_id, m.mac, outcome);
    bool success = outcome.has_value();
    log::info(kRunTarget, "WakeOnLan result",
              {kv("target_device_id", m.target_device_id), kv("mac", m.mac), kv("success", success), kv("message", message)});
    AgentMessage reply_message = agent_msg::WakeOnLanResult{device_id(), m.target_device_id, m.mac, success, message, Envelope::now()};
    co_await reply(std::move(reply_message));
  }

  asio::awaitable<void> logs_request(const server_msg::RemoteDesktopLogsRequest& m) {
    auto lines = snapshot_log_lines(m.since);
    AgentMessage reply_message = agent_msg::RemoteDesktopLogsResponse{device_id(), m.request_id, std::move(lines), Envelope::now()};
    co_await reply(std::move(reply_message));
  }

  asio::awaitable<void> upgrade_to_persistent() {
    log::info(kRunTarget, "server upgraded this agent from ad-hoc to persistent");
    ctx_.registry.ad_hoc->store(false, std::memory_order_relaxed);
    if (ctx_.on_upgraded_to_persistent) ctx_.on_upgraded_to_persistent();
    const auto& services = ctx_.services;
    const std::string path = ctx_.config_path;
    auto loaded = co_await async::run_blocking(ctx_.pool.get_executor(), [&] { return services.load_config(path); });
    if (!loaded) {
      log::warn(kRunTarget, "failed to load config for upgrade to persistent", {kv("error", loaded.error().full())});
      co_return;
    }
    AgentConfig upgraded = std::move(*loaded);
    upgraded.support_mode = SupportMode::Persistent;
    auto saved = co_await async::run_blocking(ctx_.pool.get_executor(), [&] { return services.save_config(upgraded, path); });
    if (!saved) {
      log::warn(kRunTarget, "failed to save upgraded persistent config", {kv("error", saved.error().full())});
    } else {
      log::info(kRunTarget, "agent config updated to persistent mode");
    }
  }

  asio::awaitable<void> command(const server_msg::Command& m) {
    if (m.kind == "mouse_jiggler") {
      warn_not_built(m.kind, "the mouse jiggler");
      co_return;
    }
    if (m.kind == "patch.scan") {
      start_patch_scan();
      co_return;
    }
    if (m.kind == "patch.install" || m.kind == "patch.uninstall") {
      std::string patch_id = payload_string(m.payload, "patch_id", "");
      if (patch_id.empty()) {
        log::warn(kRunTarget, "patch command missing patch_id", {kv("id", m.id), kv("kind", m.kind)});
        co_return;
      }
      log::info(kRunTarget, "starting patch operation", {kv("id", m.id), kv("patch_id", patch_id), kv("kind", m.kind)});
      warn_not_built(m.kind, "patch installation");
      AgentMessage reply_message = agent_msg::PatchInstallResult{device_id(), m.id, patch_id, false, "failed",
                                                   not_built_message("patch installation"), false, Envelope::now()};
      co_await reply(std::move(reply_message));
      co_return;
    }
    if (m.kind == "user.notify" || m.kind == "user.reboot_prompt") {
      warn_not_built(m.kind, "user notifications");
      AgentMessage reply_message = agent_msg::UserNotificationResult{device_id(), m.id, false, not_built_message("user notification"),
                                                       Envelope::now()};
      co_await reply(std::move(reply_message));
      co_return;
    }
    std::string payload;
    wire::debug_json_value(payload, m.payload.value);
    log::info(kRunTarget, "received command (no-op)", {kv("id", m.id), kv("kind", m.kind), log::raw("payload", payload)});
  }

  // The scan blocks for a long time: it runs on the pool in a task of its own with its own sender.
  // It goes through the session's collector, as the greeting's and the timers' scans do.
  void start_patch_scan() {
    auto sender = ctx_.outbound;
    auto& pool = ctx_.pool;
    std::string device = device_id();
    async::spawn_logged(ctx_.heartbeat.executor, "patch scan",
                        [](OutboundSender tx, asio::thread_pool& pool, std::function<PatchScanSnapshot()> collect,
                           std::string device) -> asio::awaitable<void> {
                          co_await async::run_blocking(pool.get_executor(), [&] {
                            patch_scan::patch_scan_task(
                                device, [&tx](AgentMessage msg) { return tx.blocking_send(std::move(msg)).has_value(); },
                                collect);
                          });
                        }(std::move(sender), pool, ctx_.services.collect_patch_scan, std::move(device)));
  }

  // Arms whose features come with later work: their own result message where they have one,
  // never a success.
  asio::awaitable<void> not_built(const server_msg::InstallPackage& m) {
    warn_not_built("install_package", "package deployment");
    AgentMessage reply_message = agent_msg::InstallPackageResult{device_id(), m.job_id, m.url, m.sha256, false,
                                                   not_built_message("package deployment"), Envelope::now()};
    co_await reply(std::move(reply_message));
  }
  asio::awaitable<void> not_built(const server_msg::RunScript& m) {
    warn_not_built("run_script", "script execution");
    AgentMessage reply_message = agent_msg::ScriptResult{m.step_id, std::nullopt, false, not_built_message("script execution"), 0};
    co_await reply(std::move(reply_message));
  }
  asio::awaitable<void> not_built(const server_msg::Update& m) {
    warn_not_built("update", "self-update");
    AgentMessage reply_message = agent_msg::UpdateResult{device_id(), m.build_id, false, not_built_message("self-update"), Envelope::now()};
    co_await reply(std::move(reply_message));
  }
  asio::awaitable<void> not_built(const server_msg::Uninstall&) {
    warn_not_built("uninstall", "uninstall");
    AgentMessage reply_message = agent_msg::UninstallAck{device_id(), false, not_built_message("uninstall"), Envelope::now()};
    co_await reply(std::move(reply_message));
  }
  asio::awaitable<void> not_built(const server_msg::PowerAction& m) {
    warn_not_built("power_action", "power actions");
    AgentMessage reply_message = agent_msg::PowerActionResult{device_id(), m.action, false, not_built_message("power actions"), Envelope::now()};
    co_await reply(std::move(reply_message));
  }
  template <class M>
    requires requires(M m) { m.session_id; }
  asio::awaitable<void> remote_desktop_not_built(const M& m, std::string_view kind) {
    warn_not_built(kind, "remote desktop");
    AgentMessage reply_message = agent_msg::RemoteDesktopClosed{device_id(), m.session_id, CloseReason::AgentClosed,
                                                  not_built_message("remote desktop"), Envelope::now()};
    co_await reply(std::move(reply_message));
  }
  asio::awaitable<void> not_built(const server_msg::RemoteDesktopRequest& m) {
    return remote_desktop_not_built(m, "remote_desktop_request");
  }
  asio::awaitable<void> not_built(const server_msg::RemoteDesktopRelayRequest& m) {
    return remote_desktop_not_built(m, "remote_desktop_relay_request");
  }
  asio::awaitable<void> not_built(const server_msg::RemoteDesktopWebCodecsRequest& m) {
    return remote_desktop_not_built(m, "remote_desktop_web_codecs_request");
  }
  asio::awaitable<void> not_built(const server_msg::FileTransferStart& m) {
    return upload_not_built(m.session_id, m.transfer_id, "file_transfer_start");
  }
  asio::awaitable<void> not_built(const server_msg::FileTransferChunk& m) {
    return upload_not_built(m.session_id, m.transfer_id, "file_transfer_chunk");
  }
  asio::awaitable<void> not_built(const server_msg::FileTransferEnd& m) {
    return upload_not_built(m.session_id, m.transfer_id, "file_transfer_end");
  }
  asio::awaitable<void> upload_not_built(const std::string& session_id, const std::string& transfer_id, std::string_view kind) {
    warn_not_built(kind, "file transfer");
    AgentMessage reply_message = agent_msg::FileTransferResult{device_id(), session_id, transfer_id, transfer_id, false,
                                                 not_built_message("file transfer"), Envelope::now()};
    co_await reply(std::move(reply_message));
  }
  asio::awaitable<void> not_built(const server_msg::FileTransferRequest& m) {
    warn_not_built("file_transfer_request", "file transfer");
    AgentMessage reply_message = agent_msg::FileTransferResult{device_id(), m.session_id, std::nullopt, m.name, false,
                                                 not_built_message("file transfer"), Envelope::now()};
    co_await reply(std::move(reply_message));
  }
  asio::awaitable<void> not_built(const server_msg::FileDownloadRequest& m) {
    warn_not_built("file_download_request", "file download");
    AgentMessage reply_message = agent_msg::FileDownloadResult{device_id(), m.session_id, std::nullopt, m.remote_path, "", "", false,
                                                 not_built_message("file download"), Envelope::now()};
    co_await reply(std::move(reply_message));
  }
  asio::awaitable<void> not_built(const server_msg::RemoteFsList& m) {
    warn_not_built("remote_fs_list", "remote files");
    AgentMessage reply_message = agent_msg::RemoteFsListResult{device_id(), m.session_id, m.path, {}, false,
                                                 not_built_message("remote files"), Envelope::now()};
    co_await reply(std::move(reply_message));
  }
  asio::awaitable<void> not_built(const server_msg::RemoteFsMkdir& m) {
    warn_not_built("remote_fs_mkdir", "remote files");
    AgentMessage reply_message = agent_msg::RemoteFsMkdirResult{device_id(), m.session_id, m.path, false,
                                                  not_built_message("remote files"), Envelope::now()};
    co_await reply(std::move(reply_message));
  }
  asio::awaitable<void> not_built(const server_msg::TerminalRequest& m) {
    warn_not_built("terminal_request", "terminal");
    AgentMessage reply_message = agent_msg::TerminalClosed{device_id(), m.session_id, not_built_message("terminal"), Envelope::now()};
    co_await reply(std::move(reply_message));
  }
  // Kinds without a result message of their own: the log line is all.
  template <class M>
  asio::awaitable<void> not_built(const M& m) {
    warn_not_built(M::wire_tag, "this command");
    (void)m;
    co_return;
  }

  HandlerContext& ctx_;
};

}  // namespace

std::string describe_undecodable_frame(std::string_view text) {
  // A shallow look for a top-level "type" string; enough for a log line, never the content.
  std::string type;
  auto at = text.find("\"type\"");
  if (at != std::string_view::npos) {
    auto colon = text.find_first_not_of(" \t\r\n", at + 6);
    if (colon != std::string_view::npos && text[colon] == ':') {
      auto open = text.find_first_not_of(" \t\r\n", colon + 1);
      if (open != std::string_view::npos && text[open] == '"') {
        auto close = text.find('"', open + 1);
        if (close != std::string_view::npos && close - open - 1 <= 64) {
          auto value = text.substr(open + 1, close - open - 1);
          bool plain = std::all_of(value.begin(), value.end(),
                                   [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
          if (plain) type = std::string(value);
        }
      }
    }
  }
  if (type.empty()) return fmt::format("{} bytes", text.size());
  return fmt::format("type \"{}\", {} bytes", type, text.size());
}

asio::awaitable<SessionResult> handle_server_message(const WsFrame& frame, HandlerContext& ctx) {
  if (frame.kind == WsFrameKind::Close) {
    log::info(kRunTarget, "server closed connection");
    co_return Unit{};
  }
  if (frame.kind != WsFrameKind::Text) co_return Unit{};
  auto decoded = decode_server_message(frame.data);
  if (!decoded) {
    Error error = Error(decoded.error().text())
                      .context(fmt::format("parsing server message ({})", describe_undecodable_frame(frame.data)));
    co_return unexpected(SessionError{std::move(error)});
  }
  Handler handler(ctx);
  co_return co_await handler.dispatch(std::move(*decoded));
}

}  // namespace jorv
