// The remote helpers' part of the session's ending, against real command queues: the close goes
// out at once, the process shares only after the kill delay.

#include "agent/remote/daemon/helper_session_end.h"

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "agent/async/bounded_queue.h"
#include "tests/agent/support/run_io.h"

namespace jorv {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using jorv::testing::run_io;

// A process share that notes when it is let go of.
struct ReleaseProbe {
  bool released = false;
  std::chrono::steady_clock::time_point at;
  std::shared_ptr<HelperProcessHandle> share() {
    return std::shared_ptr<HelperProcessHandle>(nullptr, [this](HelperProcessHandle*) {
      released = true;
      at = std::chrono::steady_clock::now();
    });
  }
};

TEST(SessionEnding, HelpersGetTheCloseAtOnceAndLoseTheirProcessOnlyAfterTheKillDelay) {
  constexpr auto kKillDelay = 1s;
  ReleaseProbe live_process, gone_process;  // outlive the io_context, whose end may release shares
  asio::io_context io;
  HelperMap helpers;
  auto [live_tx, live_rx] = async::make_bounded_queue<ServerMessage>(32);
  run_io(io, [&]() -> asio::awaitable<void> {
    {
      auto map = co_await helpers.lock();
      (*map)["live"] = HelperHandle{live_tx, live_process.share()};
      // A helper whose queue reader is gone already.
      auto [gone_tx, gone_rx] = async::make_bounded_queue<ServerMessage>(32);
      (*map)["gone"] = HelperHandle{std::move(gone_tx), gone_process.share()};
    }
    live_tx.reset();  // the registry holds the only sender, as in a session
    const auto start = std::chrono::steady_clock::now();
    co_await close_helpers_at_session_end(helpers, kKillDelay);
    // No kill timer has had its turn: this task has not let the thread go since the timers began.
    EXPECT_FALSE(live_process.released);
    EXPECT_FALSE(gone_process.released);
    {
      auto map = co_await helpers.lock();
      EXPECT_TRUE(map->empty());
    }

    auto close = co_await live_rx.receive();
    ServerMessage expected = server_msg::RemoteDesktopClose{"live", CloseReason::AgentClosed, false};
    EXPECT_EQ(close, std::optional<ServerMessage>(expected));
    // The entry was dropped behind the close, so the helper's queue has closed.
    auto after = co_await live_rx.receive();
    EXPECT_FALSE(after.has_value());

    asio::steady_timer poll(co_await asio::this_coro::executor);
    for (auto deadline = start + 30s; !(live_process.released && gone_process.released) &&
                                      std::chrono::steady_clock::now() < deadline;) {
      poll.expires_after(10ms);
      co_await poll.async_wait(asio::use_awaitable);
    }
    for (const ReleaseProbe* p : {&live_process, &gone_process}) {
      EXPECT_TRUE(p->released);
      if (p->released) {
        EXPECT_GE(p->at - start, kKillDelay);
      }
    }
  }());
}

}  // namespace
}  // namespace jorv
