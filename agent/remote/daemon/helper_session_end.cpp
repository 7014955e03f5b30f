#include "agent/remote/daemon/helper_session_end.h"

#include <string>
#include <unordered_map>

#include <boost/asio/this_coro.hpp>

#include "agent/remote/daemon/helper_kill_timer.h"
#include "agent/remote/daemon/helper_send.h"

namespace jorv {

namespace asio = boost::asio;

asio::awaitable<void> close_helpers_at_session_end(HelperMap& helpers, std::chrono::steady_clock::duration kill_delay,
                                                  std::chrono::steady_clock::duration send_limit) {
  std::unordered_map<std::string, HelperHandle> left;
  {
    auto map = co_await helpers.lock();
    left.swap(*map);
  }
  auto ex = co_await asio::this_coro::executor;
  for (auto& [session_id, helper] : left) {
    ServerMessage close = server_msg::RemoteDesktopClose{session_id, CloseReason::AgentClosed, false};
    // A helper that stopped reading must not hold the ending up: its close waits at most the limit.
    (void)co_await send_to_helper(helper.commands, std::move(close), send_limit);
    spawn_helper_kill_timer(ex, std::move(helper.process), kill_delay);
    helper.commands.reset();
  }
}

}  // namespace jorv
