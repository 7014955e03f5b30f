#pragma once

// Writes the messages of a queue to a helper connection, one JSON line each, until every sender of
// the queue is gone or a write fails, then shuts down the sending direction so the peer reads the
// end of its input. Both ends of the daemon–helper link use it: the daemon for commands, the helper
// for its reports. A message longer than a helper line may be is dropped (the peer would refuse
// it). Runs on the connection's I/O thread as its only writer; logs nothing.

#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "agent/async/bounded_queue.h"
#include "agent/remote/helper_settings.h"

namespace jorv {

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
    if (line.size() > kMaxHelperLineBytes) continue;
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
