#pragma once

// The `run` subcommand's body: load the configuration once, then run connection sessions one
// after another for the life of the process. A session that ends cleanly is followed at once by
// the next; a failed one by a wait that starts at 1 s and doubles up to exactly 60 s.
//
// Runs on the I/O thread as the subcommand's one top-level task; returns only when the
// configuration cannot be loaded (or, for tests, when `should_stop` says so).

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent/async/blocking_pool.h"

#include "agent/connection/connection.h"
#include "agent/desktop/macos_helper_client.h"  // duration_debug
#include "shared/error.h"

namespace jorv {

// The wait after a failed session: doubled after each wait, capped at `max`, back to `initial`
// after a clean session.
class RetryDelay {
 public:
  RetryDelay(std::chrono::steady_clock::duration initial, std::chrono::steady_clock::duration max)
      : initial_(initial), max_(max), current_(initial) {}
  std::chrono::steady_clock::duration current() const { return current_; }
  void reset() { current_ = initial_; }
  void grow() { current_ = std::min(current_ * 2, max_); }

 private:
  std::chrono::steady_clock::duration initial_, max_, current_;
};

struct AgentLoopOptions {
  std::optional<std::string> config_path;  // the --config value
  AgentServices services = AgentServices::real();
  ConnectionTimings timings;
  async::BlockingPool* pool = nullptr;
  // Checked after every session and wait; the daemon never stops on its own.
  std::function<bool()> should_stop;
};

boost::asio::awaitable<Result<Unit>> run_agent_loop(AgentLoopOptions options);

}  // namespace jorv
