#pragma once

// The one routine through which every WebSocket frame from the server reaches the agent: decode,
// dispatch by kind, answer through the outbound queue or start the feature's task.
//
// Runs inside the connection session's task on the I/O thread, one frame at a time: the session
// reads no further frame and fires no timer until it returns. Blocking work is awaited on the pool.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent/connection/handler_context.h"
#include "agent/connection/session_error.h"
#include "agent/net/ws_client.h"

namespace jorv {

// Success for every frame handled, including commands whose failure went to the server in a
// result message. An error for a text frame that is not a server message ("parsing server
// message ...") and for `rejected` (ServerRejected).
boost::asio::awaitable<SessionResult> handle_server_message(const WsFrame& frame, HandlerContext& ctx);

// What a log line may say about a frame that could not be decoded: its "type" value when it has
// one, and its size, never its content (frames carry keystrokes, clipboards and file data).
std::string describe_undecodable_frame(std::string_view text);

}  // namespace jorv
