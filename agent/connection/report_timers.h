#pragma once

// The periods and first ticks of a session's report timers (heartbeat, telemetry, inventory, patch
// scan), and the heartbeat timer, whose period the server may change.
//
// On the I/O thread, inside the session.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "agent/async/periodic_timer.h"

namespace jorv {

// FNV-1a, 64 bits, over the bytes of `device_id`: spreads a fleet's timers.
uint64_t device_hash(std::string_view device_id);

// First-tick delays in timer seconds: heartbeat, telemetry, inventory, patch scan.
struct FirstTicks {
  uint64_t heartbeat, telemetry, inventory, patch_scan;
};
FirstTicks first_ticks(std::string_view device_id);

inline constexpr uint32_t kDefaultHeartbeatSecs = 10;
inline constexpr uint64_t kTelemetryPeriodSecs = 120;
inline constexpr uint64_t kInventoryPeriodSecs = 21600;

// The heartbeat timer and its current period; `reset` applies a period the server asked for.
struct HeartbeatTimer {
  boost::asio::any_io_executor executor;
  std::chrono::steady_clock::duration second;
  uint32_t secs = kDefaultHeartbeatSecs;
  std::unique_ptr<async::PeriodicTimer> timer;

  // 0 counts as 1; the same period leaves the running rhythm alone; another one restarts the
  // timer with its first tick a full new period from now.
  void reset(uint32_t requested_secs);
};

}  // namespace jorv
