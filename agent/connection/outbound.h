#pragma once

// The session's outbound queue and its writer: every report after the greeting, whoever makes it,
// goes through one bounded queue to one writer task, the only writer on the socket, so producers
// meet back-pressure instead of growing memory, and each message is one text frame.
//
// The queue has two lanes of 64 messages and 8 MiB each (a single heavier message enters an empty
// lane alone). Bulk data (terminal and script output, file chunks, relay frames and video chunks)
// and any message over 1 MiB take the ordinary lane; every other report (heartbeats, results,
// acknowledgements, closes) takes the urgent lane, which the writer empties first, unless a bulk
// message of its session (or script step) is still queued: a result never passes its own data.
// So a heartbeat or a reply waits behind at most the message being written and the urgent lane,
// never behind bulk data, and what is queued stays within a few tens of MiB.
//
// Senders are cheap to copy; tasks `co_await outbound_send`, plain threads use `blocking_send`
// (never on the I/O thread). The writer runs on the I/O thread.

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agent/async/outbound_sender.h"
#include "agent/connection/session_registry.h"
#include "agent/net/ws_client.h"
#include "shared/agent_message.h"

namespace jorv {

inline constexpr std::size_t kOutboundQueueCapacity = 64;              // messages, in each lane
inline constexpr std::size_t kOutboundQueueBytes = 8 * 1024 * 1024;     // in each lane
inline constexpr std::size_t kOutboundUrgentMessageLimit = 1024 * 1024;  // heavier ones are bulk

std::pair<OutboundSender, OutboundReceiver> make_outbound_queue(std::size_t capacity = kOutboundQueueCapacity,
                                                                std::size_t byte_budget = kOutboundQueueBytes);

// What a report weighs against the queue's budget: its size in memory, strings and lists counted
// by their contents.
std::size_t outbound_message_bytes(const AgentMessage& message);

// Waits for room, then queues. Fails, handing the message back, once the writer is gone.
boost::asio::awaitable<async::SendResult<AgentMessage>> outbound_send(OutboundSender& sender, AgentMessage message);

// A burst of at least this many bytes written counts as a transfer; once its queue has stayed dry
// this long, it is over: see `after_burst`.
inline constexpr std::size_t kOutboundBurstBytes = 4 * 1024 * 1024;
inline constexpr std::chrono::seconds kOutboundBurstQuiet{5};

// Writes every queued message as one text frame, in the queue's order, until the queue is closed
// and empty or a write fails (then silently: the socket is shut, so the session's reader sees the
// loss too, and the receiver goes with the writer, so later sends fail).
// Once the queue has run empty after a burst of `kOutboundBurstBytes` or more, the writer lets its
// text buffer go; when nothing more has been written for `kOutboundBurstQuiet` after that, it calls
// `after_burst` once (on the I/O thread; it must not block), so the session can hand the memory the
// burst used back to the system while it idles.
boost::asio::awaitable<void> connection_writer_task(OutboundReceiver receiver, std::shared_ptr<WsConnection> socket,
                                                    std::function<void()> after_burst = {});

}  // namespace jorv
