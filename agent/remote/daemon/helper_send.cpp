// Time-limited sends to a helper and the cut-off of a helper that stopped taking commands.

#include "agent/remote/daemon/helper_send.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/desktop/macos_helper_client.h"
#include "agent/logging/log.h"
#include "agent/logging/log_targets.h"
#include "agent/remote/daemon/helper_kill_timer.h"
#include "agent/remote/link/helper_link.h"

namespace jorv {

namespace asio = boost::asio;

// Queues commands for a helper with a time limit and ends a helper whose queue stays full.
// send_to_helper reports how the attempt went; on a timeout queue_to_registered_helper goes on to
// cut_off_stuck_helper, which unregisters the helper and leaves its process to the kill timer. The
// cut-off has two forms: one for a caller that holds the map's lock, one that takes it.
asio::awaitable<HelperSend> send_to_helper(async::Sender<ServerMessage>& commands, ServerMessage message,
                                           std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  // Most sends find room at once; only a full queue needs the timer.
  auto offered = commands.try_send(std::move(message));
  if (offered) co_return HelperSend::Sent;
  // The offer fails for a full queue as well as a closed one; waiting makes sense only for the
  // full one.
  if (commands.closed()) co_return HelperSend::Closed;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The failed offer gives the message back in its error, so it is sent again from there.
  auto first = co_await (commands.send(std::move(offered.error().value)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() == 1) co_return HelperSend::TimedOut;
  co_return std::get<0>(first) ? HelperSend::Sent : HelperSend::Closed;
}

asio::awaitable<bool> queue_to_registered_helper(HelperMap& helpers, const std::string& session_id,
                                                 ServerMessage message, std::chrono::steady_clock::duration limit,
                                                 std::chrono::steady_clock::duration kill_delay) {
  auto ex = co_await asio::this_coro::executor;
  // Held until the function returns, across the timed send too, so `it` stays valid throughout.
  auto map = co_await helpers.lock();
  auto it = map->find(session_id);
  if (it == map->end()) co_return false;
  // Taken before the message is moved into the send.
  const std::string_view kind = server_message_tag(message);
  auto process = it->second.process;
  const HelperSend sent = co_await send_to_helper(it->second.commands, std::move(message), limit);
  if (sent == HelperSend::TimedOut) cut_off_stuck_helper(*map, session_id, process, kill_delay, kind, ex);
  // True means a helper was registered, not that it got the command: a timeout or a closed queue
  // ends here as well.
  co_return true;
}

void cut_off_stuck_helper(std::unordered_map<std::string, HelperHandle>& map, const std::string& session_id,
                          const std::shared_ptr<HelperProcessHandle>& process,
                          std::chrono::steady_clock::duration kill_delay, std::string_view kind,
                          const asio::any_io_executor& ex) {
  log::warn(kRemoteHelperTarget, "helper stopped taking commands; dropping the command and ending the helper",
            {log::kv("session_id", session_id), log::kv("kind", kind)});
  HelperHandle removed;
  auto it = map.find(session_id);
  // Only the entry of the same process is removed; a newer helper under this id stays. The timer
  // below starts either way.
  if (it != map.end() && it->second.process == process) {
    removed = std::move(it->second);
    map.erase(it);
  }
  spawn_helper_kill_timer(ex, process, kill_delay);
}

asio::awaitable<void> cut_off_stuck_helper(HelperMap& helpers, const std::string& session_id,
                                           std::shared_ptr<HelperProcessHandle> process,
                                           std::chrono::steady_clock::duration kill_delay, std::string_view kind) {
  auto ex = co_await asio::this_coro::executor;
  auto map = co_await helpers.lock();
  cut_off_stuck_helper(*map, session_id, process, kill_delay, kind, ex);
}

}  // namespace jorv
