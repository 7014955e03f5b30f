// The outbound queue and the writer task that turns each queued message into one text frame.

#include "agent/connection/outbound.h"

#include <string>

namespace jorv {

std::pair<OutboundSender, OutboundReceiver> make_outbound_queue(std::size_t capacity) {
  return async::make_bounded_queue<AgentMessage>(capacity);
}

boost::asio::awaitable<async::SendResult<AgentMessage>> outbound_send(OutboundSender& sender, AgentMessage message) {
  co_return co_await sender.send(std::move(message));
}

boost::asio::awaitable<void> connection_writer_task(OutboundReceiver receiver, std::shared_ptr<WsConnection> socket) {
  // The text buffer is kept from message to message: most reports are small and alike.
  constexpr std::size_t kKeptBufferLimit = 256 * 1024;
  std::string text;
  for (;;) {
    auto next = co_await receiver.receive();
    if (!next) co_return;
    text.clear();
    serialize_agent_message(text, *next);
    auto written = co_await socket->write_text(text);
    if (!written) co_return;
    // One large frame must not pin its buffer for the rest of the session.
    if (text.capacity() > kKeptBufferLimit) std::string().swap(text);
  }
}

}  // namespace jorv
