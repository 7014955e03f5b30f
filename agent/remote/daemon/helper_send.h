#pragma once

// Queuing a command to a running remote helper without letting a helper that stopped reading
// freeze the daemon: a send waits at most a limit for room in the helper's queue (32 commands).
// A helper that took nothing for that long is cut off: the command is dropped, the helper leaves
// `helpers` and its kill timer starts. Senders may hold registry locks while they wait; the limit
// bounds that too.
//
// On the I/O thread, from the command handler, the session tasks and the session's ending.

#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "agent/remote/daemon/helper_registry.h"

namespace jorv {

enum class HelperSend { Sent, Closed, TimedOut };

// Queues `message`, waiting for room at most `limit`. A closed queue (the helper's writer has
// ended) is Closed; the message is dropped either way but on Sent.
boost::asio::awaitable<HelperSend> send_to_helper(async::Sender<ServerMessage>& commands, ServerMessage message,
                                                  std::chrono::steady_clock::duration limit);

// Queues `message` to the helper registered for `session_id`, holding the lock of `helpers` while
// it waits for room, and cuts that helper off (kill timer of `kill_delay`) when the wait passes
// `limit`. False when the session has no helper; the message is then the caller's to drop.
boost::asio::awaitable<bool> queue_to_registered_helper(HelperMap& helpers, const std::string& session_id,
                                                        ServerMessage message, std::chrono::steady_clock::duration limit,
                                                        std::chrono::steady_clock::duration kill_delay);

// Cuts off the helper of `session_id` that did not take a command: logs it, removes it from the
// caller's locked `map` if `process` is still that session's helper, and starts a kill timer of
// `kill_delay` on `process`.
void cut_off_stuck_helper(std::unordered_map<std::string, HelperHandle>& map, const std::string& session_id,
                          const std::shared_ptr<HelperProcessHandle>& process,
                          std::chrono::steady_clock::duration kill_delay, std::string_view kind,
                          const boost::asio::any_io_executor& ex);

// The same for a caller that holds no registry lock.
boost::asio::awaitable<void> cut_off_stuck_helper(HelperMap& helpers, const std::string& session_id,
                                                  std::shared_ptr<HelperProcessHandle> process,
                                                  std::chrono::steady_clock::duration kill_delay,
                                                  std::string_view kind);

}  // namespace jorv
