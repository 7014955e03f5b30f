#pragma once

// The session's outbound queue and its writer: every report after the greeting, whoever makes it,
// goes through one bounded queue of 64 messages to one writer task, the only writer on the socket,
// so producers meet back-pressure instead of growing memory, and each message is one text frame.
//
// Senders are cheap to copy; tasks `co_await outbound_send`, plain threads use `blocking_send`
// (never on the I/O thread). The writer runs on the I/O thread.

#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent/async/outbound_sender.h"
#include "agent/connection/session_registry.h"
#include "agent/net/ws_client.h"
#include "shared/agent_message.h"

namespace jorv {

inline constexpr std::size_t kOutboundQueueCapacity = 64;

std::pair<OutboundSender, OutboundReceiver> make_outbound_queue(std::size_t capacity = kOutboundQueueCapacity);

// Waits for room, then queues. Fails, handing the message back, once the writer is gone.
boost::asio::awaitable<async::SendResult<AgentMessage>> outbound_send(OutboundSender& sender, AgentMessage message);

// Writes every queued message as one text frame, in order, until the queue is closed and empty or
// a write fails (then silently: the receiver goes with it, so later sends fail).
boost::asio::awaitable<void> connection_writer_task(OutboundReceiver receiver, std::shared_ptr<WsConnection> socket);

}  // namespace jorv
