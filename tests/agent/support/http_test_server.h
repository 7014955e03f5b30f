#pragma once

// A loopback HTTP server for tests, plain or TLS, on a thread of its own. Each connection's
// request (head and Content-Length body) is recorded and answered with the raw bytes the test's
// handler returns, so chunked bodies, short bodies, redirects and stalls are as easy to serve as
// good answers. Connections are served one after another. Public members are thread-safe.
//
// ConnectProxy is an HTTP proxy that accepts CONNECT requests, records them and tunnels each one
// to a fixed loopback port, whatever host the request names.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/agent/support/test_cert.h"

namespace jorv::testing {

class HttpTestServer {
 public:
  struct Reply {
    std::string bytes;  // written as they are
    bool hold = false;  // afterwards keep the connection open, silent, until the server ends
  };
  using Handler = std::function<Reply(const std::string& request)>;
  struct Options {
    bool tls = false;
    TestCert cert;  // with tls
    Handler handler;
  };
  explicit HttpTestServer(Options options);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  uint16_t port() const { return port_; }
  // "<scheme>://<host>:<port>"
  std::string base_url(const std::string& host = "127.0.0.1") const;
  // Every request received so far: head and body, as sent.
  std::vector<std::string> requests() const;

 private:
  void serve();
  Options options_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<int> held_;  // the server thread's only
};

class ConnectProxy {
 public:
  explicit ConnectProxy(uint16_t target_port);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  uint16_t port() const { return port_; }
  // The head of every CONNECT request received so far.
  std::vector<std::string> requests() const;

 private:
  void serve();
  uint16_t target_port_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace jorv::testing
