#pragma once

// Writes the messages of a queue to a helper connection, one JSON line each, until every sender of
// the queue is gone or a write fails, then shuts down the sending direction so the peer reads the
// end of its input. Both ends of the daemon–helper link use it: the daemon for commands, the helper
// for its reports. A message longer than a helper line may be is not sent (the peer would refuse
// it): it is logged as a warning, and a file result is answered in its place with a failure that
// says so, so the operator's request does not go unanswered. Runs on the connection's I/O thread
// as its only writer.

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "agent/async/bounded_queue.h"
#include "agent/logging/log.h"
#include "agent/logging/log_targets.h"
#include "agent/remote/link/helper_link.h"
#include "shared/agent_message.h"
#include "shared/server_message.h"

namespace jorv {

inline std::string_view line_kind(const AgentMessage& m) { return agent_message_tag(m); }
inline std::string_view line_kind(const ServerMessage& m) { return server_message_tag(m); }

// The failure that answers a file request whose result was `bytes` long as a line; none for the
// other kinds.
inline std::optional<AgentMessage> too_long_stand_in(const AgentMessage& message, std::size_t bytes) {
  return std::visit(
      [bytes](const auto& m) -> std::optional<AgentMessage> {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, agent_msg::FileDownloadResult>) {
          return agent_msg::FileDownloadResult{m.device_id, m.session_id, m.transfer_id, m.remote_path, m.name, {},
                                               false,
                                               fmt::format("{} is too large to send: {} bytes", m.remote_path, bytes),
                                               m.envelope};
        } else if constexpr (std::is_same_v<M, agent_msg::RemoteFsListResult>) {
          return agent_msg::RemoteFsListResult{
              m.device_id, m.session_id, m.path, {}, false,
              fmt::format("the listing of {} is too large to send: {} bytes", m.path, bytes), m.envelope};
        } else {
          return std::nullopt;
        }
      },
      message);
}
inline std::optional<ServerMessage> too_long_stand_in(const ServerMessage&, std::size_t) { return std::nullopt; }

template <class Message, class Serialize>
boost::asio::awaitable<void> write_lines(std::shared_ptr<boost::asio::ip::tcp::socket> socket,
                                         async::Receiver<Message> queue, Serialize serialize) {
  namespace asio = boost::asio;
  std::string line;
  line.reserve(128);
  for (;;) {
    auto next = co_await queue.receive();
    if (!next) break;
    line.clear();
    serialize(line, *next);
    if (line.size() > kMaxHelperLineBytes) {
      const std::size_t bytes = line.size();
      log::warn(kRemoteHelperTarget, "dropping a message too long for a helper line",
                {log::kv("kind", line_kind(*next)), log::kv("size", static_cast<uint64_t>(bytes)),
                 log::kv("limit", static_cast<uint64_t>(kMaxHelperLineBytes))});
      std::optional<Message> stand_in = too_long_stand_in(*next, bytes);
      line.clear();
      if (stand_in) serialize(line, *stand_in);
      if (line.empty() || line.size() > kMaxHelperLineBytes) continue;
    }
    line += '\n';
    auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) break;
    // One huge frame must not pin its buffer for the rest of the session.
    if (line.capacity() > 1024 * 1024) std::string().swap(line);
  }
  boost::system::error_code ignored;
  socket->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace jorv
