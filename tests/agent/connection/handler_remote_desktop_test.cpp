// The handler's remote-desktop arms against a registry with a stand-in helper (a command queue the
// test reads and a real process for the kill timer): what is delivered, held back, dropped and
// logged, and that no arm waits on a helper that stopped reading for longer than the limit.

#include <signal.h>

#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "agent/async/blocking_pool.h"
#include "agent/connection/command_handler.h"
#include "agent/connection/handler_arms.h"
#include "agent/connection/handler_context.h"
#include "agent/logging/logging.h"
#include "agent/remote/daemon/helper_process.h"
#include "agent/remote/daemon/helper_session.h"
#include "tests/agent/support/fake_tools.h"
#include "tests/agent/support/log_capture.h"
#include "tests/agent/support/proc_state.h"
#include "tests/agent/support/run_io.h"

namespace jorv {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// DEBUG lines of the agent's targets reach the capture while it lives.
struct DebugLogsOn {
  // Other targets stay at info, so only the agent's own debug lines are added to the capture.
  DebugLogsOn() { log::set_filter_for_tests(*log::Filter::parse("info,jorv_agent=debug")); }
  // Goes back to the default filter, not to whatever was set before, so these objects must not be
  // nested.
  ~DebugLogsOn() { log::set_filter_for_tests(*log::Filter::parse(log::kDefaultFilter)); }
};

// Drives single arms directly, without a connection or JSON. The tests look at the shared maps,
// the helper's command queue, the outbound queue and the log to see what an arm did. All
// coroutines run on `io_` and only while `run_io` is active, so timers started by an arm make
// progress just in those calls.
class RemoteDesktopArms : public ::testing::Test {
 protected:
  // `ctx_` is already built when this body runs, so the values set here reach the arms through the
  // members it refers to. The two delays are short to keep the tests quick, and several
  // expectations below are measured against them.
  RemoteDesktopArms() {
    config_.device_id = "dev-arms";
    registry_.ad_hoc = std::make_shared<std::atomic<bool>>(false);
    registry_.helpers = std::make_shared<HelperMap>();
    registry_.pending_closes = std::make_shared<PendingCloseMap>();
    registry_.pending_ice = std::make_shared<PendingIceMap>();
    timings_.remote_helper.send_limit = 200ms;
    timings_.helper_kill_delay = 100ms;
    heartbeat_.executor = io_.get_executor();
  }

  // The message is a parameter of the coroutine, so it lives in the frame for as long as the arm
  // runs. The lambda captures nothing, which leaves no capture that could dangle. Returning means
  // that the arm is done, while tasks it started may still be pending on `io_`.
  template <class M>
  void handle(M m) {
    testing::run_io(io_, [](HandlerContext& ctx, M message) -> asio::awaitable<void> {
      co_await handler::handle(ctx, message);
    }(ctx_, std::move(m)));
  }

  // Registers a helper for `session` whose command queue holds `capacity` and whose process is a
  // real `sleep` leading its own group.
  std::pair<async::Receiver<ServerMessage>, pid_t> register_helper(const std::string& session,
                                                                   std::size_t capacity = 32) {
    process::SpawnOptions options;
    // Without a group of its own the child would share the test's process group, and a signal sent
    // to that group would hit the test as well.
    options.new_process_group = true;
    // Thirty seconds is far longer than the tests wait, so a process that is gone sooner was ended
    // by the kill timer.
    const std::vector<std::string> args{"30"};
    auto child = process::spawn("/bin/sleep", args, options);
    // An EXPECT, because ASSERT returns without a value and cannot be used in a function that
    // returns one.
    EXPECT_TRUE(child);
    auto process = std::make_shared<HelperProcessHandle>(std::move(*child));
    // Read before the handle is moved into the map, so that a test can look for the process after
    // the registry has let go of it.
    const pid_t pid = process->pid;
    // The map gets the one sender. The receiver goes to the caller, who must hold on to it to keep
    // the helper's end of the queue alive.
    auto [tx, rx] = async::make_bounded_queue<ServerMessage>(capacity);
    testing::run_io(io_, [](std::shared_ptr<HelperMap> helpers, std::string id, HelperHandle h) -> asio::awaitable<void> {
      auto map = co_await helpers->lock();
      (*map)[id] = std::move(h);
    }(registry_.helpers, session, HelperHandle{std::move(tx), std::move(process)}));
    return {std::move(rx), pid};
  }

  // Gives nullopt when no close is kept for the session, and looks without removing the entry.
  std::optional<CloseReason> recorded_close(const std::string& session) {
    return testing::run_io(io_, [](std::shared_ptr<PendingCloseMap> closes,
                                   std::string id) -> asio::awaitable<std::optional<CloseReason>> {
      auto map = co_await closes->lock();
      auto it = map->closes.find(id);
      co_return it == map->closes.end() ? std::nullopt : std::optional(it->second);
    }(registry_.pending_closes, session));
  }

  // The sessions and candidates held for helpers that have not registered.
  std::pair<std::size_t, std::size_t> held_ice() {
    // The first number counts sessions, the second the candidates of all of them together.
    return testing::run_io(io_, [](std::shared_ptr<PendingIceMap> ice) -> asio::awaitable<std::pair<std::size_t, std::size_t>> {
      auto map = co_await ice->lock();
      std::size_t candidates = 0;
      for (const auto& [id, held] : *map) candidates += held.candidates.size();
      co_return std::pair{map->size(), candidates};
    }(registry_.pending_ice));
  }

  std::size_t helper_count() {
    return testing::run_io(io_, [](std::shared_ptr<HelperMap> h) -> asio::awaitable<std::size_t> {
      auto map = co_await h->lock();
      co_return map->size();
    }(registry_.helpers));
  }

  // First of the members, because the heartbeat holds its executor and `ctx_` depends on
  // everything declared before it. Members are destroyed in reverse order, so it also goes last.
  asio::io_context io_;
  AgentConfig config_;
  std::string config_path_;
  // The first half is the sender given to the arms, the second the receiver the tests read.
  std::pair<OutboundSender, OutboundReceiver> outbound_ = async::make_bounded_queue<AgentMessage>(64);
  SessionRegistry registry_;
  HeartbeatTimer heartbeat_;
  AgentServices services_;
  ConnectionTimings timings_;
  async::BlockingPool pool_;
  // Built once per test. Tests change `timings_` afterwards and expect the arms to follow, so the
  // context has to refer to the member and not hold a copy.
  HandlerContext ctx_{config_, config_path_, outbound_.first, registry_, heartbeat_, services_, timings_, pool_, {}};
};

TEST_F(RemoteDesktopArms, MessagesForASessionWithoutHelperAreDroppedWithTheirLogLines) {
  testing::LogCapture logs;
  DebugLogsOn debug_logs;
  // One message for a session that appears in no map, with the log text it must leave.
  struct Case {
    std::string name;
    // Wrapped in a function because each message has its own type, while the table needs a single
    // one.
    std::function<void()> send;
    std::string logged;  // empty: nothing at all
  };
  const std::vector<Case> cases = {
      {"input", [&] { handle(server_msg::Input{"s", input_event::PointerMove{1, 2, std::nullopt}}); },
       "INPUT DROPPED — unknown session (checked helpers/sessions/relays) session_id=\"s\""},
      {"batch of three moves",
       [&] {
         // A batch gives one line with the number of its events, here 3, and not a line for each
         // event.
         handle(server_msg::RemoteDesktopInput{"s", {input_event::PointerMove{}, input_event::PointerMove{},
                                                     input_event::PointerMove{}}});
       },
       "REMOTE_DESKTOP_INPUT DROPPED — unknown session session_id=\"s\" count=3"},
      {"empty batch", [&] { handle(server_msg::RemoteDesktopInput{"s", {}}); }, ""},
      {"set_input_blocked", [&] { handle(server_msg::SetInputBlocked{"s", true}); }, ""},
      {"control", [&] { handle(server_msg::RemoteDesktopControl{"s", 900, std::nullopt, std::nullopt, std::nullopt, std::nullopt}); },
       "remote desktop control ignored: no active session"},
      {"clipboard", [&] { handle(server_msg::GetRemoteClipboard{"s"}); }, "clipboard request for unknown session; ignoring"},
      {"select display", [&] { handle(server_msg::RemoteDesktopSelectDisplay{"s", 9}); },
       "remote desktop select-display ignored: no active WebCodecs session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture runs through the whole table, so a case is judged by the lines added since this
    // count.
    const std::size_t before = logs.lines().size();
    c.send();
    const auto lines = logs.lines();
    if (c.logged.empty()) {
      EXPECT_EQ(lines.size(), before);
    } else {
      ASSERT_GT(lines.size(), before);
      // Compares with the last line, since an arm may log something else before it.
      EXPECT_NE(lines.back().text.find(c.logged), std::string::npos) << lines.back().text;
    }
  }
  // Checked once after the loop: none of the cases may send anything to the server.
  EXPECT_FALSE(outbound_.second.try_receive());
}

TEST_F(RemoteDesktopArms, EarlyIceIsBufferedUpTo64AndReplayedInOrderAtRegistration) {
  testing::LogCapture logs;
  // Candidates 0 to 64 are 65 in all, one more than the buffer takes. `cand-64` is the one
  // dropped, which the log line below and the replay at the end both confirm.
  for (int i = 0; i < 65; ++i) handle(server_msg::RemoteDesktopIce{"s", "cand-" + std::to_string(i), "0", 0u});
  EXPECT_EQ(logs.matching("dropping ICE candidate: buffer full for unregistered session").size(), 1U);

  // The same capacity as a real helper's queue. It is smaller than the 64 held candidates, so the
  // replay cannot finish unless something reads meanwhile.
  auto [tx, rx] = async::make_bounded_queue<ServerMessage>(kHelperCommandQueueCapacity);
  process::SpawnOptions options;
  options.new_process_group = true;
  const std::vector<std::string> args{"30"};
  auto child = process::spawn("/bin/sleep", args, options);
  ASSERT_TRUE(child);
  HelperHandle handle{std::move(tx), std::make_shared<HelperProcessHandle>(std::move(*child))};
  // Shares the fixture's maps, so the registration finds the candidates that the arm stored above.
  HelperSessionRegistry reg{registry_.ad_hoc, registry_.helpers, registry_.pending_closes, registry_.pending_ice};
  RemoteHelperContext context;
  // The limit for a single blocked send. The reader shares this thread, so two seconds leave it
  // ample time to make room even on a busy machine.
  context.timings.send_limit = 2s;
  std::vector<std::string> replayed;
  testing::run_io(io_, [&](HelperHandle h) -> asio::awaitable<void> {
    // The queue holds 32: a reader takes them while the replay goes on.
    async::Event drained;
    // Started before the registration, so it is there to empty the queue as soon as the replay
    // fills it. It ends when the queue closes and `receive` gives nothing.
    asio::co_spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
      while (auto m = co_await rx.receive()) replayed.push_back(std::get<server_msg::RemoteDesktopIce>(*m).candidate);
      drained.set();
    }, asio::detached);
    co_await await_helper_start("s", std::move(h), reg, context);
    {
      // The lock is released at the end of this block, before the wait below.
      auto map = co_await registry_.helpers->lock();
      map->clear();  // closes the queue behind the replay
    }
    // The reader uses `drained` from this coroutine's frame, so the frame must not end before the
    // reader does. The wait also makes sure that the last candidates are in `replayed`.
    co_await drained.wait();
  }(std::move(handle)));
  // An ASSERT, because the loop below indexes up to 63.
  ASSERT_EQ(replayed.size(), 64U);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(replayed[i], "cand-" + std::to_string(i));
}

TEST_F(RemoteDesktopArms, ACloseWithoutHelperIsKeptOnlyWhileItsSessionStartsAndTheLastOneWins) {
  testing::LogCapture logs;
  // No start under way: the session's helper has ended already; nothing is kept.
  handle(server_msg::RemoteDesktopClose{"s", CloseReason::OperatorClosed, false});
  // Keeping it would be wrong: a later session with the same id would find a close that was not
  // meant for it.
  EXPECT_EQ(recorded_close("s"), std::nullopt);
  EXPECT_EQ(logs.matching("remote desktop close for a session with no helper; nothing to close").size(), 1U);

  testing::run_io(io_, [](std::shared_ptr<PendingCloseMap> closes) -> asio::awaitable<void> {
    auto map = co_await closes->lock();
    // Plays the part of a start under way: the missing entry begins at zero and becomes one. That
    // count is what makes the arm keep the next closes.
    ++map->starting["s"];
  }(registry_.pending_closes));
  handle(server_msg::RemoteDesktopClose{"s", CloseReason::OperatorClosed, true});
  handle(server_msg::RemoteDesktopClose{"s", CloseReason::Timeout, false});
  // The second close replaces the first, so the reason changes from OperatorClosed to Timeout.
  EXPECT_EQ(recorded_close("s"), CloseReason::Timeout);
  // One close before the start and two during it: the request is logged whether or not it is kept.
  EXPECT_EQ(logs.matching("server asked us to close remote desktop").size(), 3U);
  EXPECT_TRUE(logs.matching("ignoring force_uninstall").empty());  // not an ad-hoc agent
  EXPECT_FALSE(outbound_.second.try_receive());
}

TEST_F(RemoteDesktopArms, AFailedStartTakesTheCloseKeptForItsSessionWithIt) {
  // With the variable unset there is no console user, so the helper cannot be started and the
  // start fails.
  testing::ScopedEnv no_user("JORV_STANDIN_CONSOLE_USER", std::nullopt);
  // The close comes while the start is under way, or just after it failed on the pool.
  testing::run_io(io_, [](HandlerContext& ctx) -> asio::awaitable<void> {
    // Named (the co_await rule of agent/async/runtime.h).
    const server_msg::RemoteDesktopRelayRequest request{"s", 640, 360, 30, std::nullopt, std::nullopt, std::nullopt,
                                                        LinuxCaptureBackend::Auto};
    // The request and the close run in one coroutine, one right after the other, so the close is
    // handled close to the failing start and not after a separate run of `io_`.
    co_await handler::handle(ctx, request);
    const server_msg::RemoteDesktopClose close{"s", CloseReason::OperatorClosed, false};
    co_await handler::handle(ctx, close);
  }(ctx_));
  // Waits for the report of the failed start. The kept close may still be there at this moment,
  // which is why the loop below polls for up to about two seconds.
  auto closed = testing::run_io(io_, [](OutboundReceiver& rx) -> asio::awaitable<std::optional<AgentMessage>> {
    co_return co_await rx.receive();
  }(outbound_.second));
  ASSERT_TRUE(closed && std::holds_alternative<agent_msg::RemoteDesktopClosed>(*closed));
  // The start's end, just after its report, takes the kept close with it.
  for (int i = 0; i < 200 && recorded_close("s"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(recorded_close("s"), std::nullopt) << "a later session of the same id must not find it";
}

TEST_F(RemoteDesktopArms, EarlyIceForSessionsThatNeverStartIsBoundedAndExpires) {
  testing::LogCapture logs;
  using HeldIce = std::pair<std::size_t, std::size_t>;
  // Unclaimed for the expiry: dropped then, and not before. Long enough that the two candidates
  // and the count below come well within it on a loaded machine.
  timings_.remote_helper.pending_ice_expiry = 2s;
  // Taken before the first candidate is handed over, so the time measured below cannot come out
  // shorter than the time it was held.
  const auto first_held = std::chrono::steady_clock::now();
  handle(server_msg::RemoteDesktopIce{"never", "cand-1", "0", 0u});
  handle(server_msg::RemoteDesktopIce{"never", "cand-2", "0", 0u});
  // One session with two candidates: the second joins the entry of the first.
  EXPECT_EQ(held_ice(), (HeldIce{1, 2}));
  const bool dropped = testing::run_io(io_, [](std::shared_ptr<PendingIceMap> ice) -> asio::awaitable<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    // At most 1000 steps of 10 ms, about ten seconds against an expiry of two.
    for (int i = 0; i < 1000; ++i) {
      {
        // Held inside a block of its own. Keeping the lock during the sleep would stop the expiry
        // from emptying the map.
        auto map = co_await ice->lock();
        if (map->empty()) co_return true;
      }
      t.expires_after(10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return false;
  }(registry_.pending_ice));
  EXPECT_TRUE(dropped);
  EXPECT_GE(std::chrono::steady_clock::now() - first_held, 2s);
  // One line for the session, although two candidates were dropped.
  EXPECT_EQ(logs.matching("dropping ICE candidates: no session claimed them in time").size(), 1U);

  // A flood for sessions that never start: a few dozen of them are held, the rest dropped. The
  // expiry is long here, so that how long the flood takes changes nothing.
  timings_.remote_helper.pending_ice_expiry = 1h;
  // Every message has a new session id and one candidate, so the limit on sessions is what stops
  // them, not the limit of 64 per session.
  for (int i = 0; i < 50'000; ++i) handle(server_msg::RemoteDesktopIce{"s" + std::to_string(i), "cand", "0", 0u});
  // Both numbers are equal because each held session has exactly one candidate. The first part
  // left the map empty, so the flood had the full allowance.
  EXPECT_EQ(held_ice(), (HeldIce{kMaxPendingIceSessions, kMaxPendingIceSessions}));
  // All messages beyond the held ones are logged as dropped, one line each.
  EXPECT_EQ(logs.matching("dropping ICE candidate: too many sessions waiting for their helper").size(),
            50'000U - kMaxPendingIceSessions);
}

TEST_F(RemoteDesktopArms, ACloseForARegisteredHelperQueuesItAndKillsTheHelperAfterTheDelay) {
  auto [rx, pid] = register_helper("s");
  handle(server_msg::RemoteDesktopClose{"s", CloseReason::OperatorClosed, false});
  // The helper leaves the map while the close is handled, before its process is killed, so later
  // messages no longer find it.
  EXPECT_EQ(helper_count(), 0U);
  // No waiting is needed, since the command was queued before the arm returned.
  auto close = rx.try_receive();
  ASSERT_TRUE(close);
  EXPECT_TRUE(std::holds_alternative<server_msg::RemoteDesktopClose>(*close));
  EXPECT_FALSE(rx.try_receive());
  // The kill timer runs on the io_context: give it its turn.
  testing::run_io(io_, []() -> asio::awaitable<void> {
    // Three times the kill delay of 100 ms that the fixture sets.
    asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
    co_await t.async_wait(asio::use_awaitable);
  }());
  EXPECT_TRUE(testing::ends_soon(pid));
  // A process that was killed but not waited for would still have a state here.
  EXPECT_EQ(testing::proc_state(pid), std::nullopt);  // reaped
}

TEST_F(RemoteDesktopArms, AHelperThatStopsReadingIsCutOffAfterTheLimitButMovesNeverWait) {
  testing::LogCapture logs;
  // One place in the queue and nobody reading it: the smallest picture of a helper that has
  // stopped.
  auto [rx, pid] = register_helper("s", 1);
  handle(server_msg::Input{"s", input_event::Key{KeyName::Enter, true, ""}});  // fills the queue
  ASSERT_EQ(helper_count(), 1U);

  auto started = std::chrono::steady_clock::now();
  // Both events are moves, which may be lost because a newer position replaces them. The batch is
  // therefore dropped when the queue is full, and the helper stays registered.
  handle(server_msg::RemoteDesktopInput{"s", {input_event::PointerMove{}, input_event::PointerMove{}}});
  // The bound lies under the send limit of 200 ms, so an arm that waited for the limit would be
  // caught.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 150ms);  // dropped at once
  EXPECT_EQ(helper_count(), 1U);

  started = std::chrono::steady_clock::now();
  // A key release must not get lost, so this batch waits for room until the limit passes, and then
  // the helper is cut off.
  handle(server_msg::RemoteDesktopInput{"s", {input_event::Key{KeyName::Enter, false, ""}}});
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 200ms);
  // The upper bound is generous for slow machines. It only shows that the wait does end.
  EXPECT_LT(waited, 5s);
  EXPECT_EQ(helper_count(), 0U);
  // Exactly one line: neither the queued key press nor the dropped moves count as a stopped
  // helper.
  EXPECT_EQ(logs.matching("helper stopped taking commands").size(), 1U);
  testing::run_io(io_, []() -> asio::awaitable<void> {
    // Gives the kill timer, due 100 ms after the cut-off, its turn on the context.
    asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
    co_await t.async_wait(asio::use_awaitable);
  }());
  EXPECT_TRUE(testing::ends_soon(pid));
}

TEST_F(RemoteDesktopArms, ARelayRequestWithoutSizeUsesTheSafeSizeAndAFailedStartIsOneClose) {
  testing::LogCapture logs;
  // Makes the start fail before any process exists, so the test needs no desktop session.
  testing::ScopedEnv no_user("JORV_STANDIN_CONSOLE_USER", std::nullopt);
  // Only the width is zero. One missing dimension is enough for the safe size, and the log line
  // shows the numbers as requested, 0 and 900.
  handle(server_msg::RemoteDesktopRelayRequest{"s", 0, 900, 30, std::nullopt, std::nullopt, std::nullopt,
                                               LinuxCaptureBackend::Auto});
  EXPECT_EQ(logs.matching("remote desktop request had zero target size; using safe startup size session_id=\"s\" "
                          "target_width=0 target_height=900")
                .size(),
            1U);
  // The failure is reported through the outbound queue, so the test waits for it there.
  auto closed = testing::run_io(io_, [](OutboundReceiver& rx) -> asio::awaitable<std::optional<AgentMessage>> {
    co_return co_await rx.receive();
  }(outbound_.second));
  ASSERT_TRUE(closed);
  const auto& c = std::get<agent_msg::RemoteDesktopClosed>(*closed);
  // The detail names the failed step first and then its cause, so the operator sees both in one
  // text.
  EXPECT_EQ(c.detail, "spawning remote-desktop helper process: no interactive console user is available for macOS "
                      "remote desktop");
  // Comes from the agent's configuration, since the request carries no device id.
  EXPECT_EQ(c.device_id, "dev-arms");
}

}  // namespace
}  // namespace jorv
