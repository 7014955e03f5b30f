#pragma once

// A WebSocket server on loopback for tests, plain or TLS, run on its own thread. It records every
// text message and the handshake request it receives, and sends, closes or drops on command.
// Public members are thread-safe.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/agent/support/test_cert.h"

namespace jorv::testing {

class WsTestServer {
 public:
  struct Options {
    bool tls = false;
    TestCert cert;          // with tls
    bool read = true;       // false: never read from clients (back-pressure)
    // With a rate: reads that many bytes a second at most, through a small receive buffer, as a
    // slow server on a slow link would.
    std::size_t read_bytes_per_second = 0;
  };
  explicit WsTestServer(Options options);
  ~WsTestServer();
  WsTestServer(const WsTestServer&) = delete;
  WsTestServer& operator=(const WsTestServer&) = delete;

  uint16_t port() const;
  // "<scheme>://<host>:<port>"
  std::string base_url(const std::string& host = "127.0.0.1") const;

  // Text messages received so far, over every connection, in arrival order.
  std::vector<std::string> messages() const;
  // Waits until at least `count` messages arrived (or the limit passed); returns them all.
  std::vector<std::string> wait_for_messages(std::size_t count,
                                             std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Waits until more than `seen` messages arrived (or the limit passed); returns those after the
  // first `seen`.
  std::vector<std::string> wait_for_new_messages(std::size_t seen, std::chrono::milliseconds limit) const;
  // Connections that completed the WebSocket handshake.
  int handshakes() const;
  bool wait_for_handshakes(int count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // The raw head of the last handshake request.
  std::string last_request_head() const;

  // To the newest connection.
  void send_text(std::string text);
  void send_close(std::string reason);
  // Closes the TCP socket without a close frame.
  void drop();
  // From now on connections are closed right after the TCP accept.
  void refuse_handshakes(bool refuse);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace jorv::testing
