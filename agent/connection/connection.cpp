#include "agent/connection/connection.h"

#include <array>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/connection/ad_hoc.h"
#include "agent/async/blocking.h"
#include "agent/async/spawn.h"
#include "agent/async/watch.h"
#include "agent/desktop/capabilities.h"
#include "agent/connection/command_handler.h"
#include "agent/desktop/console_user.h"
#include "agent/collect/inventory.h"
#include "agent/logging/log.h"
#include "agent/desktop/macos_helper_client.h"
#include "agent/collect/patch_scan.h"
#include "agent/base/random.h"
#include "platform/system_info.h"

namespace jorv {

namespace {

namespace asio = boost::asio;
using clock = std::chrono::steady_clock;

// One read at a time: the reader hands a frame over, then waits for the permit the session grants
// once the handler has returned. A WebSocket read is never raced against a timer.
struct ReaderState {
  std::deque<Result<std::optional<WsFrame>>> inbox;  // touched on the I/O thread only
  async::WatchCell<uint64_t> arrivals{0};
  async::WatchCell<uint64_t> permits{1};
};

asio::awaitable<void> reader_task(std::shared_ptr<WsConnection> socket, std::shared_ptr<ReaderState> state) {
  uint64_t read = 0;
  for (;;) {
    co_await state->permits.wait_for([read](uint64_t granted) { return granted > read; });
    auto frame = co_await socket->read();
    const bool last = !frame || !*frame;
    state->inbox.push_back(std::move(frame));
    state->arrivals.set(++read);
    if (last) co_return;
  }
}

asio::awaitable<Result<Unit>> write_direct(WsConnection& socket, const AgentMessage& message) {
  std::string text;
  text.reserve(128);
  serialize_agent_message(text, message);
  co_return co_await socket.write_text(text);
}

// The capabilities watcher's way into the queue: a plain thread's blocking send, cut off when the
// session's ending stops the watcher.
struct WatcherSink {
  std::mutex mutex;
  std::optional<OutboundSender> sender;
  bool send(AgentMessage message) {
    std::optional<OutboundSender> copy;
    {
      std::lock_guard lock(mutex);
      copy = sender;
    }
    return copy && copy->blocking_send(std::move(message)).has_value();
  }
  void cut() {
    std::lock_guard lock(mutex);
    sender.reset();
  }
};

clock::duration in_timer_seconds(const ConnectionTimings& t, uint64_t secs) {
  return t.second * static_cast<int64_t>(secs);
}

uint64_t uptime_now(const AgentServices& services) {
  auto boot = services.boot_time_unix_secs ? services.boot_time_unix_secs() : std::nullopt;
  return inventory::uptime_seconds(static_cast<int64_t>(std::time(nullptr)), boot);
}

}  // namespace

std::string ServerRejected::debug() const { return "ServerRejected { reason: " + log::debug_quote(reason) + " }"; }

std::string SessionError::message() const {
  if (const auto* r = rejected()) return r->display();
  return std::get<Error>(cause).message();
}

uint64_t device_hash(std::string_view device_id) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : device_id) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

FirstTicks first_ticks(std::string_view device_id) {
  const uint64_t h = device_hash(device_id);
  return {3 + h % 5, 1 + h % 120, 20700 + h % 1801, 20700 + h % 1801};
}

void HeartbeatTimer::reset(uint32_t requested_secs) {
  const uint32_t p = requested_secs == 0 ? 1 : requested_secs;
  if (p == secs && timer) return;
  secs = p;
  timer = std::make_unique<async::PeriodicTimer>(executor, second * static_cast<int64_t>(p), second * static_cast<int64_t>(p));
}

AgentServices AgentServices::real() {
  AgentServices s;
  s.probe_capabilities = [] { return probe_macos_helper_capabilities(); };
  s.capabilities_watcher = [](std::string device_id, std::function<bool(AgentMessage)> send, std::stop_token stop,
                              std::chrono::milliseconds interval) {
    jorv::capabilities_watcher(std::move(device_id), send, stop, [] { return probe_macos_helper_capabilities(); }, interval);
  };
  s.collect_inventory = [](const std::string& device_id) {
    return agent_msg::Inventory{device_id,
                                inventory::collect_hardware_snapshot(),
                                inventory::collect_software_snapshot(),
                                inventory::collect_service_snapshot(),
                                inventory::collect_scheduled_task_snapshot(),
                                Envelope::now()};
  };
  s.list_os_users = [] { return list_local_user_uids(); };
  s.collect_patch_scan = [] { return patch_scan::collect_patch_scan(); };
  s.collect_telemetry = [] { return inventory::collect_telemetry(); };
  s.boot_time_unix_secs = [] { return platform::make_system_info()->boot_time_unix_secs(); };
  s.load_config = [](std::string_view path) { return load_agent_config(path); };
  s.save_config = [](const AgentConfig& c, std::string_view path) { return save_agent_config(c, path); };
  return s;
}

void spawn_helper_kill_timer(const asio::any_io_executor& ex, std::shared_ptr<HelperProcessHandle> process,
                             clock::duration delay) {
  async::spawn_logged(ex, "helper kill timer",
                      [](std::shared_ptr<HelperProcessHandle> process, clock::duration delay) -> asio::awaitable<void> {
                        asio::steady_timer timer(co_await asio::this_coro::executor, delay);
                        co_await timer.async_wait(asio::use_awaitable);
                        process.reset();
                      }(std::move(process), delay));
}

asio::awaitable<void> close_helpers_at_session_end(HelperMap& helpers, clock::duration kill_delay) {
  std::unordered_map<std::string, HelperHandle> left;
  {
    auto map = co_await helpers.lock();
    left.swap(*map);
  }
  auto ex = co_await asio::this_coro::executor;
  for (auto& [session_id, helper] : left) {
    ServerMessage close = server_msg::RemoteDesktopClose{session_id, CloseReason::AgentClosed, false};
    (void)co_await helper.commands.send(std::move(close));
    spawn_helper_kill_timer(ex, std::move(helper.process), kill_delay);
    helper.commands.reset();
  }
}

asio::awaitable<SessionResult> run_connection(ConnectionInputs inputs) {
  using namespace asio::experimental::awaitable_operators;
  const AgentConfig& config = inputs.config;
  const AgentServices& services = *inputs.services;
  const ConnectionTimings& timings = *inputs.timings;
  asio::thread_pool& pool = *inputs.pool;
  auto ex = co_await asio::this_coro::executor;

  // B. Connect.
  const std::string url_text = build_ws_url(config.server_url);
  auto url = parse_ws_url(url_text);
  if (!url) co_return unexpected(SessionError{std::move(url).error().context("building WS request")});
  WsOptions ws_options = services.ws;
  ws_options.connect_timeout = timings.connect_timeout;
  ws_options.idle_timeout = timings.idle_timeout;
  auto connected = co_await ws_connect(*url, ws_options);
  if (!connected) {
    co_return unexpected(SessionError{std::move(connected).error().context(fmt::format("connecting to {}", config.server_url))});
  }
  std::shared_ptr<WsConnection> socket = std::move(*connected);

  // C. Greeting, written directly before anything else exists.
  {
    auto capabilities = co_await async::run_blocking(pool.get_executor(), [&] { return services.probe_capabilities(); });
    AgentMessage hello = agent_msg::Hello{std::string(config.device_token.expose()), std::string(kAgentVersion),
                                          std::string(kBuildId), config.device_id, std::move(capabilities),
                                          Envelope::now()};
    auto sent = co_await write_direct(*socket, hello);
    std::get<agent_msg::Hello>(hello).device_token.assign(std::get<agent_msg::Hello>(hello).device_token.size(), '\0');
    if (!sent) co_return unexpected(SessionError{std::move(sent).error()});
  }
  {
    AgentMessage inv = co_await async::run_blocking(pool.get_executor(), [&] { return services.collect_inventory(config.device_id); });
    std::get<agent_msg::Inventory>(inv).envelope = Envelope::now();
    auto sent = co_await write_direct(*socket, inv);
    if (!sent) co_return unexpected(SessionError{std::move(sent).error()});
  }
  {
    auto users = co_await async::run_blocking(pool.get_executor(), [&] { return services.list_os_users(); });
    AgentMessage msg = agent_msg::OsUsers{config.device_id, std::move(users), Envelope::now()};
    auto sent = co_await write_direct(*socket, msg);
    if (!sent) co_return unexpected(SessionError{std::move(sent).error()});
  }
  {
    auto scan = co_await async::run_blocking(pool.get_executor(), [&] { return services.collect_patch_scan(); });
    AgentMessage msg = agent_msg::PatchScan{config.device_id, std::move(scan), Envelope::now()};
    auto sent = co_await write_direct(*socket, msg);
    if (!sent) co_return unexpected(SessionError{std::move(sent).error()});
  }

  // D. Set-up.
  SessionRegistry registry;
  registry.helpers = std::make_shared<HelperMap>();
  registry.ad_hoc = make_ad_hoc_flag(config.support_mode == SupportMode::AdHoc);
  auto [sender, receiver] = make_outbound_queue();
  auto helpers = registry.helpers;
  async::TaskHandle writer = async::spawn_abortable(
      ex, "connection writer",
      [receiver = std::move(receiver), socket, helpers](async::TaskHandle self) mutable {
        // A writer stuck in a TLS write does not see cancellation; closing the socket frees it.
        self.on_abort([socket] { socket->abort(); });
        return connection_writer_task(std::move(receiver), socket, helpers);
      });
  async::TaskHandle support_watcher;
  if (config.support_mode == SupportMode::AdHoc) {
    auto flag = registry.ad_hoc;
    auto interval = timings.support_watch_interval;
    support_watcher = async::spawn_abortable(ex, "support watcher", [flag, interval](async::TaskHandle) {
      return support_end_watcher(flag, interval);
    });
  }
  auto watcher_sink = std::make_shared<WatcherSink>();
  watcher_sink->sender = sender;
  std::jthread capabilities_thread;
  if (services.capabilities_watcher) {
    auto interval = std::chrono::duration_cast<std::chrono::milliseconds>(timings.capabilities_interval);
    capabilities_thread = std::jthread([&services, watcher_sink, interval, device = config.device_id](std::stop_token stop) {
      services.capabilities_watcher(device, [watcher_sink](AgentMessage m) { return watcher_sink->send(std::move(m)); },
                                    stop, interval);
    });
  }
  registry.pending_closes = std::make_shared<PendingCloseMap>();
  registry.pending_ice = std::make_shared<PendingIceMap>();
  registry.terminals = std::make_shared<TerminalMap>();
  registry.uploads = std::make_shared<UploadMap>();

  const FirstTicks first = first_ticks(config.device_id);
  HeartbeatTimer heartbeat{ex, timings.second, kDefaultHeartbeatSecs,
                           std::make_unique<async::PeriodicTimer>(ex, in_timer_seconds(timings, first.heartbeat),
                                                                  in_timer_seconds(timings, kDefaultHeartbeatSecs))};
  async::PeriodicTimer telemetry_timer(ex, in_timer_seconds(timings, first.telemetry),
                                       in_timer_seconds(timings, kTelemetryPeriodSecs));
  async::PeriodicTimer inventory_timer(ex, in_timer_seconds(timings, first.inventory),
                                       in_timer_seconds(timings, kInventoryPeriodSecs));
  async::PeriodicTimer patch_timer(ex, in_timer_seconds(timings, first.patch_scan),
                                   in_timer_seconds(timings, kInventoryPeriodSecs));

  auto reader_state = std::make_shared<ReaderState>();
  async::TaskHandle reader = async::spawn_abortable(ex, "websocket reader", [socket, reader_state](async::TaskHandle) {
    return reader_task(socket, reader_state);
  });

  HandlerContext handler_context{config,   inputs.config_path, sender, registry, heartbeat, services,
                                 timings,  pool,               inputs.on_upgraded_to_persistent};

  // F. Read loop over five sources, checked from a random start on every pass.
  std::minstd_rand rng([] {
    uint32_t seed = 0;
    os_random_fill({reinterpret_cast<uint8_t*>(&seed), sizeof seed});
    return seed;
  }());
  asio::steady_timer wake(ex);
  std::optional<SessionError> rejected;
  auto send = [&](AgentMessage message) -> asio::awaitable<bool> {
    auto r = co_await outbound_send(sender, std::move(message));
    co_return r.has_value();
  };
  for (bool running = true; running;) {
    const auto now = clock::now();
    const std::array<bool, 5> ready{heartbeat.timer->due(now), telemetry_timer.due(now), inventory_timer.due(now),
                                    patch_timer.due(now), !reader_state->inbox.empty()};
    if (std::none_of(ready.begin(), ready.end(), [](bool b) { return b; })) {
      const auto seen = reader_state->arrivals.get_versioned().version;
      const auto earliest = std::min({heartbeat.timer->deadline(), telemetry_timer.deadline(),
                                      inventory_timer.deadline(), patch_timer.deadline()});
      wake.expires_at(earliest);
      auto frame_arrives = reader_state->arrivals.changed(seen);
      auto timer_fires = wake.async_wait(asio::use_awaitable);
      co_await (std::move(frame_arrives) || std::move(timer_fires));
      continue;
    }
    std::size_t pick = rng() % ready.size();
    while (!ready[pick]) pick = (pick + 1) % ready.size();

    switch (pick) {
      case 0: {
        heartbeat.timer->take_tick(now);
        AgentMessage beat = agent_msg::Heartbeat{config.device_id, std::string(kBuildId), uptime_now(services), Envelope::now()};
        running = co_await send(std::move(beat));
        break;
      }
      case 1: {
        telemetry_timer.take_tick(now);
        auto snapshot = co_await async::run_blocking(pool.get_executor(), [&] { return services.collect_telemetry(); });
        AgentMessage report = agent_msg::Telemetry{config.device_id, std::move(snapshot), Envelope::now()};
        running = co_await send(std::move(report));
        break;
      }
      case 2: {
        inventory_timer.take_tick(now);
        auto inv = co_await async::run_blocking(pool.get_executor(), [&] { return services.collect_inventory(config.device_id); });
        inv.envelope = Envelope::now();
        AgentMessage report = std::move(inv);
        running = co_await send(std::move(report));
        if (!running) break;
        auto users = co_await async::run_blocking(pool.get_executor(), [&] { return services.list_os_users(); });
        AgentMessage users_report = agent_msg::OsUsers{config.device_id, std::move(users), Envelope::now()};
        running = co_await send(std::move(users_report));
        break;
      }
      case 3: {
        patch_timer.take_tick(now);
        auto scan = co_await async::run_blocking(pool.get_executor(), [&] { return services.collect_patch_scan(); });
        AgentMessage report = agent_msg::PatchScan{config.device_id, std::move(scan), Envelope::now()};
        running = co_await send(std::move(report));
        break;
      }
      default: {
        auto item = std::move(reader_state->inbox.front());
        reader_state->inbox.pop_front();
        if (!item) {
          log::warn(kRunTarget, "WS error", {log::kv("error", item.error().message())});
          running = false;
          break;
        }
        if (!*item) {
          running = false;
          break;
        }
        auto handled = co_await handle_server_message(**item, handler_context);
        if (!handled) {
          if (handled.error().rejected()) {
            rejected = std::move(handled).error();
            running = false;
            break;
          }
          log::warn(kRunTarget, "server message handler failed", {log::kv("error", handled.error().message())});
        }
        reader_state->permits.set(reader_state->permits.get() + 1);
        break;
      }
    }
  }

  // G. Ending.
  {
    // Chunked uploads are not built yet, so none can be open; the map is simply emptied.
    auto uploads = co_await registry.uploads->lock();
    uploads->clear();
  }
  co_await close_helpers_at_session_end(*registry.helpers, timings.helper_kill_delay);

  watcher_sink->cut();
  if (capabilities_thread.joinable()) {
    capabilities_thread.request_stop();
    // The watcher may be inside a probe: it is joined on the pool, never on the I/O thread.
    asio::post(pool, [t = std::move(capabilities_thread)]() mutable { t.join(); });
  }
  if (support_watcher.valid()) {
    support_watcher.abort();
    co_await support_watcher.join();
  }
  sender.reset();

  if (!co_await writer.join_for(timings.writer_grace)) {
    log::warn(kRunTarget, "WebSocket forwarder did not stop after connection loss; aborting it so reconnect can proceed",
              {log::raw("grace", duration_debug(timings.writer_grace))});
    writer.abort();
    co_await writer.join();
  }
  reader.abort();
  co_await reader.join();
  socket->abort();

  if (rejected) co_return unexpected(std::move(*rejected));
  co_return Unit{};
}

}  // namespace jorv
