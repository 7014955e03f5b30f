#pragma once

// The sending end of a connection session's outbound queue: every feature task holds one and sends
// its reports through it. The queue (64 messages) and its one writer belong to the connection; a
// send waits for room, and fails, handing the message back, once the writer is gone.
//
// Senders are cheap to copy. Tasks `co_await sender.send(message)`; plain threads use
// `blocking_send`, never on the I/O thread.

#include "agent/async/bounded_queue.h"
#include "shared/agent_message.h"

namespace jorv {

using OutboundSender = async::Sender<AgentMessage>;
using OutboundReceiver = async::Receiver<AgentMessage>;

}  // namespace jorv
