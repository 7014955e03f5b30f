#pragma once

// agent/net/ is how the agent reaches its server: this WebSocket client, the server URL rules, the
// HTTP client, and the TLS context both share with the root certificates built into the agent. A
// building block: it may use base/, logging/ and async/.
//
// The WebSocket client the agent talks to its server with: TLS (wss) with the certificate chain
// and the host name verified against the root list built into the agent plus optional extra
// anchors, or plain ws to a loopback host only (the device token travels in the first message).
//
// Threading: a connection lives on the executor it was connected from (the I/O thread). At most
// one `read` and one `write_text` may be outstanding at a time, and they may overlap each other.
// A read must not be raced against a timer and cancelled: cancelling a WebSocket read tears the
// stream down; to stop a connection use `abort`.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/net/server_url.h"
#include "shared/error.h"

namespace jorv {

struct WsOptions {
  bool builtin_roots = true;                    // trust the root list built into the agent
  std::vector<std::string> extra_anchors_pem;   // certificates trusted besides it
  // Each of the connect steps (resolve, TCP, TLS, WebSocket upgrade) gives up after this long.
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(30);
  // With no frame from the server for this long (pings sent at half of it go unanswered), the
  // connection counts as dead and the pending read fails. Zero: never.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(120);
  std::size_t max_message_size = 64 * 1024 * 1024;
};

enum class WsFrameKind { Text, Binary, Close };

struct WsFrame {
  WsFrameKind kind = WsFrameKind::Text;
  std::string data;  // the payload; for Close the peer's reason text
};

class WsConnection {
 public:
  virtual ~WsConnection() = default;

  // The next data frame, or the peer's close frame (answered automatically); after the close
  // frame, std::nullopt. Pings and pongs are answered and not reported. An error for anything
  // else (reset, time-out, protocol violation, end of stream without a close frame).
  virtual boost::asio::awaitable<Result<std::optional<WsFrame>>> read() = 0;

  // Writes one text frame and waits until it is handed to the socket.
  virtual boost::asio::awaitable<Result<Unit>> write_text(std::string_view text) = 0;

  // Sends a close frame and waits for the close handshake (bounded by the connect timeout).
  virtual boost::asio::awaitable<Result<Unit>> close() = 0;

  // Shuts the TCP connection at once: every pending read and write ends with an error. Call on the
  // connection's executor.
  virtual void abort() = 0;
};

// Connects to a parsed ws/wss URL (see parse_ws_url). Errors name the failing step ("resolving ...", "TCP connect to
// ...", "TLS handshake with ...", "WebSocket handshake with ..."), or refuse plain ws to a host
// that is not loopback.
boost::asio::awaitable<Result<std::shared_ptr<WsConnection>>> ws_connect(Url url, WsOptions options);

}  // namespace jorv
