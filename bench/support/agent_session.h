#pragma once

// An agent connection session to the development server, run on a thread of its own for as long
// as a benchmark needs it, with collectors that answer at once. `start` returns once the session
// has sent its first reports; `stop` has the server drop the connection and joins the thread.
//
// Threading: one benchmark thread calls `start` and `stop`; the session runs on its own thread.

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "agent/async/blocking_pool.h"
#include "agent/connection/connection.h"
#include "bench/support/dev_server.h"
#include "tests/agent/support/quick_services.h"

namespace jorv::bench {

// Needs a server started with `commands_from_stdin` and `keep_lines`.
struct AgentSession {
  AgentServices services = jorv::testing::quick_services();
  ConnectionTimings timings;
  async::BlockingPool pool;
  boost::asio::io_context io;
  std::thread thread;
  void start(DevServer& server) {
    services.ws.extra_anchors_pem = {server.pem()};
    const std::size_t before = server.count();
    ConnectionInputs in;
    in.config_path = "/nonexistent/agent.toml";
    in.config.server_url = server.https_url();
    in.config.device_id = "bench-device";
    in.config.device_token = SecretString("bench-token");
    in.services = &services;
    in.timings = &timings;
    in.pool = &pool;
    thread = std::thread([this, in = std::move(in)]() mutable {
      boost::asio::co_spawn(io, [](ConnectionInputs in) -> boost::asio::awaitable<void> {
        (void)co_await run_connection(std::move(in));
      }(std::move(in)), boost::asio::detached);
      io.run();
    });
    server.wait_for("\"type\":\"patch_scan\"", before);
  }
  void stop(DevServer& server) {
    server.type(":drop");
    if (thread.joinable()) thread.join();
    pool.join();
  }
};

}  // namespace jorv::bench
