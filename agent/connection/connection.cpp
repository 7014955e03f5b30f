// One connection session, as a class with one method per step: connect, greet, start, serve, end.

#include "agent/connection/connection.h"

#include <array>
#include <deque>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/async/blocking.h"
#include "agent/async/spawn.h"
#include "agent/async/watch.h"
#include "agent/base/heap.h"
#include "agent/base/random.h"
#include "agent/base/version.h"
#include "agent/collect/inventory.h"
#include "agent/connection/ad_hoc.h"
#include "agent/connection/command_handler.h"
#include "agent/connection/report_timers.h"
#include "agent/desktop/capabilities.h"
#include "agent/desktop/macos_helper_client.h"  // duration_debug
#include "agent/files/upload_session_end.h"
#include "agent/logging/log.h"
#include "agent/logging/log_targets.h"
#include "agent/remote/daemon/helper_kill_timer.h"
#include "agent/remote/daemon/helper_send.h"
#include "agent/remote/daemon/helper_session_end.h"
#include "agent/shell/terminal_session_end.h"
#include "platform/executable_path.h"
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

// The capabilities watcher's way into the queue: waits for room; false once the queue is closed.
asio::awaitable<bool> queue_report(OutboundSender sender, AgentMessage message) {
  auto sent = co_await outbound_send(sender, std::move(message));
  co_return sent.has_value();
}

clock::duration in_timer_seconds(const ConnectionTimings& t, uint64_t secs) {
  return t.second * static_cast<int64_t>(secs);
}

// The timers whose ticks queue a report.
enum class ReportTimer : std::size_t { Heartbeat, Telemetry, Inventory, PatchScan };
constexpr std::size_t kReportTimers = 4;

uint64_t uptime_now(const AgentServices& services) {
  auto boot = services.boot_time_unix_secs ? services.boot_time_unix_secs() : std::nullopt;
  return inventory::uptime_seconds(static_cast<int64_t>(std::time(nullptr)), boot);
}

// One connection session, step by step: connect, greet, set up, serve, end. Lives in the
// `run_connection` coroutine on the I/O thread; everything it starts is stopped by `end`.
class Session {
 public:
  Session(ConnectionInputs& inputs, asio::any_io_executor ex)
      : inputs_(inputs),
        config_(inputs.config),
        services_(*inputs.services),
        timings_(*inputs.timings),
        pool_(*inputs.pool),
        ex_(std::move(ex)) {}

  asio::awaitable<SessionResult> run() {
    if (auto connected = co_await connect(); !connected) co_return unexpected(SessionError{std::move(connected).error()});
    if (auto greeted = co_await greet(); !greeted) co_return unexpected(SessionError{std::move(greeted).error()});
    start();
    std::optional<SessionError> rejected = co_await serve();
    co_await end();
    if (rejected) co_return unexpected(std::move(*rejected));
    co_return Unit{};
  }

 private:
  // The session's own blocking steps take the priority lane: detached jobs never hold them up.
  template <class F>
  auto blocking(F&& f) {
    return async::run_blocking(pool_.priority_executor(), std::forward<F>(f));
  }

  // The WebSocket to the server's connect path.
  asio::awaitable<Result<Unit>> connect() {
    // The token travels in hello: the address must be https or wss, or plain to loopback only.
    if (auto protected_transport = require_protected_transport(config_.server_url); !protected_transport)
      co_return protected_transport;
    const std::string url_text = build_ws_url(config_.server_url);
    auto url = parse_ws_url(url_text);
    if (!url) co_return fail(std::move(url).error().context("building WS request"));
    WsOptions ws_options = services_.ws;
    ws_options.connect_timeout = timings_.connect_timeout;
    ws_options.idle_timeout = timings_.idle_timeout;
    auto connected = co_await ws_connect(*url, ws_options);
    if (!connected) co_return fail(std::move(connected).error().context(fmt::format("connecting to {}", config_.server_url)));
    socket_ = std::move(*connected);
    co_return Unit{};
  }

  // The greeting: hello, inventory, OS users and a patch scan, written directly before anything else exists.
  asio::awaitable<Result<Unit>> greet() {
    auto capabilities = co_await blocking([&](std::stop_token stop) { return services_.probe_capabilities(stop); });
    AgentMessage hello = agent_msg::Hello{std::string(config_.device_token.expose()), std::string(kAgentVersion),
                                          std::string(kBuildId), config_.device_id, std::move(capabilities),
                                          Envelope::now()};
    auto sent = co_await write_direct(*socket_, hello);
    auto& token = std::get<agent_msg::Hello>(hello).device_token;
    token.assign(token.size(), '\0');
    if (!sent) co_return sent;

    AgentMessage inventory = co_await blocking([&] { return services_.collect_inventory(config_.device_id); });
    std::get<agent_msg::Inventory>(inventory).envelope = Envelope::now();
    if (sent = co_await write_direct(*socket_, inventory); !sent) co_return sent;

    auto users = co_await blocking([&] { return services_.list_os_users(); });
    AgentMessage users_report = agent_msg::OsUsers{config_.device_id, std::move(users), Envelope::now()};
    if (sent = co_await write_direct(*socket_, users_report); !sent) co_return sent;

    auto scan = co_await blocking([&] { return services_.collect_patch_scan(); });
    AgentMessage scan_report = agent_msg::PatchScan{config_.device_id, std::move(scan), Envelope::now()};
    co_return co_await write_direct(*socket_, scan_report);
  }

  // The registry, the queue and its writer, the watchers, the timers and the frame reader.
  void start() {
    registry_ = make_session_registry(config_.support_mode == SupportMode::AdHoc);

    auto [sender, receiver] = make_outbound_queue();
    sender_ = std::move(sender);
    // Once a transfer has drained and the session has gone quiet, its buffers are freed, on this
    // thread and the pool's: their pages go back while the daemon idles. Trimming walks the whole
    // heap, so it runs on the pool.
    auto return_heap = [pool = pool_.get_executor()] { asio::post(pool, [] { heap::return_free_heap(); }); };
    writer_ = async::spawn_abortable(
        ex_, "connection writer",
        [receiver = std::move(receiver), socket = socket_, return_heap](async::TaskHandle self) mutable {
          // A writer stuck in a TLS write does not see cancellation; closing the socket frees it.
          self.on_abort([socket] { socket->abort(); });
          return connection_writer_task(std::move(receiver), socket, return_heap);
        });
    start_watchers();

    const FirstTicks first = first_ticks(config_.device_id);
    heartbeat_.emplace(HeartbeatTimer{ex_, timings_.second, kDefaultHeartbeatSecs,
                                      std::make_unique<async::PeriodicTimer>(ex_, seconds(first.heartbeat),
                                                                             seconds(kDefaultHeartbeatSecs))});
    telemetry_timer_.emplace(ex_, seconds(first.telemetry), seconds(kTelemetryPeriodSecs));
    inventory_timer_.emplace(ex_, seconds(first.inventory), seconds(kInventoryPeriodSecs));
    patch_timer_.emplace(ex_, seconds(first.patch_scan), seconds(kInventoryPeriodSecs));

    reader_state_ = std::make_shared<ReaderState>();
    reader_ = async::spawn_abortable(ex_, "websocket reader", [socket = socket_, state = reader_state_](async::TaskHandle) {
      return reader_task(socket, state);
    });
  }

  // The support watcher (ad-hoc mode only) and the capabilities watcher.
  void start_watchers() {
    if (config_.support_mode == SupportMode::AdHoc) {
      support_watcher_ = async::spawn_abortable(ex_, "support watcher",
                                                [flag = registry_.ad_hoc, interval = timings_.support_watch_interval](
                                                    async::TaskHandle) { return support_end_watcher(flag, interval); });
    }
    capabilities_watcher_ = async::spawn_abortable(
        ex_, "capabilities watcher",
        [sender = sender_, probe = services_.probe_capabilities, blocking = pool_.priority_executor(),
         interval = timings_.capabilities_interval, device = config_.device_id](async::TaskHandle) {
          AgentMessageSink send = [sender](AgentMessage m) { return queue_report(sender, std::move(m)); };
          return capabilities_watcher(device, std::move(send), probe, blocking, interval);
        });
  }

  // Five sources, checked from a random start on every pass, until one ends the session.
  asio::awaitable<std::optional<SessionError>> serve() {
    HandlerContext handler{config_, inputs_.config_path, sender_, registry_, *heartbeat_, services_,
                           timings_, pool_, inputs_.on_upgraded_to_persistent};
    std::minstd_rand rng(random_seed());
    asio::steady_timer wake(ex_);
    std::optional<SessionError> rejected;
    for (bool running = true; running;) {
      const auto now = clock::now();
      const std::array<bool, 5> ready{heartbeat_->timer->due(now), telemetry_timer_->due(now),
                                      inventory_timer_->due(now), patch_timer_->due(now),
                                      !reader_state_->inbox.empty()};
      if (std::none_of(ready.begin(), ready.end(), [](bool b) { return b; })) {
        co_await wait_for_a_source(wake);
        continue;
      }
      std::size_t pick = rng() % ready.size();
      while (!ready[pick]) pick = (pick + 1) % ready.size();
      switch (pick) {
        case 0: heartbeat_->timer->take_tick(now); send_heartbeat(); break;
        case 1: telemetry_timer_->take_tick(now); send_telemetry(); break;
        case 2: inventory_timer_->take_tick(now); send_inventory(); break;
        case 3: patch_timer_->take_tick(now); send_patch_scan(); break;
        default: running = co_await handle_next_frame(handler, rejected); break;
      }
    }
    co_return rejected;
  }

  asio::awaitable<void> wait_for_a_source(asio::steady_timer& wake) {
    using namespace asio::experimental::awaitable_operators;
    const auto seen = reader_state_->arrivals.get_versioned().version;
    wake.expires_at(std::min({heartbeat_->timer->deadline(), telemetry_timer_->deadline(), inventory_timer_->deadline(),
                              patch_timer_->deadline()}));
    auto frame_arrives = reader_state_->arrivals.changed(seen);
    // A frame usually comes first: the timer's wait is cancelled then, and it reports that as a
    // value, not as an exception thrown and caught for every frame.
    auto timer_fires = wake.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await (std::move(frame_arrives) || std::move(timer_fires));
  }

  // A timer's report is collected and queued by a task of its own, so neither its collector nor
  // a queue without room holds up the reading of frames or the other timers. While one report of
  // a timer is still on its way, that timer's next tick is passed over. A report that finds the
  // queue closed is dropped: the writer is gone and has shut the socket, which ends the session.
  template <class MakeReport>
  void start_report(ReportTimer which, std::string name, MakeReport make_report) {
    async::TaskHandle& slot = reports_[static_cast<std::size_t>(which)];
    if (!slot.finished()) {
      log::debug(kRunTarget, "previous report still queued; tick passed over", {log::kv("report", name)});
      return;
    }
    slot = async::spawn_abortable(ex_, std::move(name), std::move(make_report));
  }

  void send_heartbeat() {
    AgentMessage beat = agent_msg::Heartbeat{config_.device_id, std::string(kBuildId), uptime_now(services_), Envelope::now()};
    start_report(ReportTimer::Heartbeat, "heartbeat",
                 [sender = sender_, beat = std::move(beat)](async::TaskHandle) mutable -> asio::awaitable<void> {
                   (void)co_await outbound_send(sender, std::move(beat));
                 });
  }

  // A report made of one collector's result, collected on the priority lane.
  template <class Collect, class MakeMessage>
  void start_collected_report(ReportTimer which, std::string name, Collect collect, MakeMessage make_message) {
    start_report(which, std::move(name),
                 [sender = sender_, lane = pool_.priority_executor(), collect = std::move(collect),
                  make_message = std::move(make_message)](async::TaskHandle) mutable -> asio::awaitable<void> {
                   auto collected = co_await async::run_blocking(lane, [&] { return collect(); });
                   AgentMessage report = make_message(std::move(collected));
                   (void)co_await outbound_send(sender, std::move(report));
                 });
  }

  void send_telemetry() {
    start_collected_report(ReportTimer::Telemetry, "telemetry report", services_.collect_telemetry,
                           [device = config_.device_id](Telemetry snapshot) -> AgentMessage {
                             return agent_msg::Telemetry{device, std::move(snapshot), Envelope::now()};
                           });
  }

  // The inventory, followed by the OS users; both are collected first, so they are queued close
  // together (another timer's report may still come between them).
  void send_inventory() {
    start_report(ReportTimer::Inventory, "inventory report",
                 [sender = sender_, lane = pool_.priority_executor(), collect = services_.collect_inventory,
                  list_users = services_.list_os_users,
                  device = config_.device_id](async::TaskHandle) mutable -> asio::awaitable<void> {
                   auto inventory = co_await async::run_blocking(lane, [&] { return collect(device); });
                   auto users = co_await async::run_blocking(lane, [&] { return list_users(); });
                   inventory.envelope = Envelope::now();
                   AgentMessage report = std::move(inventory);
                   if (!co_await outbound_send(sender, std::move(report))) co_return;
                   AgentMessage users_report = agent_msg::OsUsers{device, std::move(users), Envelope::now()};
                   (void)co_await outbound_send(sender, std::move(users_report));
                 });
  }

  void send_patch_scan() {
    start_collected_report(ReportTimer::PatchScan, "patch scan report", services_.collect_patch_scan,
                           [device = config_.device_id](PatchScanSnapshot scan) -> AgentMessage {
                             return agent_msg::PatchScan{device, std::move(scan), Envelope::now()};
                           });
  }

  // Hands the next frame to the handler, then lets the reader read one more. False when the
  // connection is lost or the server rejected the agent.
  asio::awaitable<bool> handle_next_frame(HandlerContext& handler, std::optional<SessionError>& rejected) {
    auto item = std::move(reader_state_->inbox.front());
    reader_state_->inbox.pop_front();
    if (!item) {
      log::warn(kRunTarget, "WS error", {log::kv("error", item.error().message())});
      co_return false;
    }
    if (!*item) co_return false;
    auto handled = co_await handle_server_message(**item, handler);
    if (!handled) {
      if (handled.error().rejected()) {
        rejected = std::move(handled).error();
        co_return false;
      }
      log::warn(kRunTarget, "server message handler failed", {log::kv("error", handled.error().message())});
    }
    reader_state_->permits.set(reader_state_->permits.get() + 1);
    co_return true;
  }

  // Releases everything `start` started: the uploads, terminals and helpers (each through its own
  // feature), the watchers, then the writer (after its grace), the reader and the socket.
  asio::awaitable<void> end() {
    co_await abort_uploads_at_session_end(*registry_.uploads, pool_);
    co_await close_terminals_at_session_end(*registry_.terminals, services_.terminal->timings.ending_limit());
    co_await close_helpers_at_session_end(*registry_.helpers, timings_.helper_kill_delay,
                                          timings_.remote_helper.send_limit);
    // A probe in flight is stopped and waited for: no helper starts once the session has ended.
    for (async::TaskHandle* watcher : {&capabilities_watcher_, &support_watcher_}) {
      watcher->abort();
      co_await watcher->join();
    }
    // A report's collector may still run on the pool; the task goes when it returns, holding
    // nothing of the session's.
    for (auto& report : reports_) report.abort();
    sender_.reset();
    if (!co_await writer_.join_for(timings_.writer_grace)) {
      log::warn(kRunTarget, "WebSocket forwarder did not stop after connection loss; aborting it so reconnect can proceed",
                {log::raw("grace", duration_debug(timings_.writer_grace))});
      writer_.abort();
      co_await writer_.join();
    }
    reader_.abort();
    co_await reader_.join();
    socket_->abort();
  }

  clock::duration seconds(uint64_t n) const { return in_timer_seconds(timings_, n); }

  static uint32_t random_seed() {
    uint32_t seed = 0;
    os_random_fill({reinterpret_cast<uint8_t*>(&seed), sizeof seed});
    return seed;
  }

  ConnectionInputs& inputs_;
  const AgentConfig& config_;
  const AgentServices& services_;
  const ConnectionTimings& timings_;
  async::BlockingPool& pool_;
  asio::any_io_executor ex_;

  std::shared_ptr<WsConnection> socket_;
  SessionRegistry registry_;
  OutboundSender sender_;
  async::TaskHandle writer_;
  async::TaskHandle support_watcher_;
  async::TaskHandle capabilities_watcher_;
  std::optional<HeartbeatTimer> heartbeat_;
  std::optional<async::PeriodicTimer> telemetry_timer_, inventory_timer_, patch_timer_;
  std::array<async::TaskHandle, kReportTimers> reports_;
  std::shared_ptr<ReaderState> reader_state_;
  async::TaskHandle reader_;
};

}  // namespace

asio::awaitable<SessionResult> run_connection(ConnectionInputs inputs) {
  Session session(inputs, co_await asio::this_coro::executor);
  co_return co_await session.run();
}

}  // namespace jorv
