// The report timers' first ticks, spread by the device id, and the heartbeat's period changes.

#include "agent/connection/report_timers.h"

#include <chrono>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace jorv {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The expected numbers are exact, so a change to the hash or to the way ticks are derived from it
// fails here, even if the new ticks would be spread just as well.
TEST(Connection, FirstTicksFollowTheDeviceHash) {
  auto empty = first_ticks("");
  EXPECT_EQ(empty.heartbeat, 5u);
  EXPECT_EQ(empty.telemetry, 78u);
  EXPECT_EQ(empty.inventory, 21628u);
  EXPECT_EQ(empty.patch_scan, 21628u);
  EXPECT_EQ(device_hash(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(device_hash("a"), 0xaf63dc4c8601ec8cULL);
}

TEST(HeartbeatTimer, ResetKeepsTheRhythmForTheSamePeriodAndCountsZeroAsOne) {
  asio::io_context io;
  HeartbeatTimer hb{io.get_executor(), 1s, kDefaultHeartbeatSecs,
                    std::make_unique<async::PeriodicTimer>(io.get_executor(), 3s, 10s)};
  auto before = hb.timer->deadline();
  // The period is already 10 s, so the pending tick 3 s away must stay; otherwise a repeated
  // setting would push the next heartbeat back each time it came.
  hb.reset(10);
  EXPECT_EQ(hb.timer->deadline(), before);
  hb.reset(0);
  EXPECT_EQ(hb.secs, 1u);
  EXPECT_EQ(hb.timer->period(), 1s);
  auto start = std::chrono::steady_clock::now();
  hb.reset(30);
  EXPECT_GE(hb.timer->deadline() - start, 30s - 100ms);
}

}  // namespace
}  // namespace jorv
