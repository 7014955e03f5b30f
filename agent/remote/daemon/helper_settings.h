#pragma once

// What the daemon's side of a remote helper is tuned by: its waits, in one struct so tests can
// shrink them, and how the helper is started (which executable, where its standard error goes).
// Plain values, copied into each session task.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

namespace jorv {

struct RemoteHelperTimings {
  using duration = std::chrono::steady_clock::duration;
  duration connect_back = std::chrono::seconds(15);  // from the spawn to the helper's connection
  duration authenticate = std::chrono::seconds(15);  // from the connection to its token line
  // The longest a sender waits for room in a helper's command queue before the helper counts as
  // stuck: the message is dropped, the helper unregistered and its kill timer started.
  duration send_limit = std::chrono::seconds(2);
  duration state_poll = std::chrono::seconds(2);  // the console-session diagnostics forwarder's period
  // How long ICE candidates that came before their session's helper are held for it.
  duration pending_ice_expiry = std::chrono::minutes(1);
};

struct RemoteHelperLaunch {
  // The program started as the helper; none: the agent's own executable.
  std::optional<std::string> executable;
  // Becomes the helper's standard error only when it already exists as a regular file of the
  // console user with a single link (the helper creates it itself when it starts logging).
  std::string log_path = "/tmp/jorv-helper.log";
};

// Everything a session task needs besides its request: settings, the delay from a close sent to
// a helper to its kill, and the blocking pool that runs the spawn.
struct RemoteHelperContext {
  RemoteHelperTimings timings;
  std::chrono::steady_clock::duration kill_delay = std::chrono::seconds(5);
  RemoteHelperLaunch launch;
  boost::asio::any_io_executor pool;
};

}  // namespace jorv
