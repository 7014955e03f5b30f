/*
 * Derives each device's first report delays from a hash of its id, so that a fleet does not report
 * in step, and rebuilds the heartbeat timer when its period changes.
 */
#include "agent/connection/report_timers.h"

namespace jorv {

uint64_t device_hash(std::string_view device_id) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : device_id) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

FirstTicks first_ticks(std::string_view device_id) {
  const uint64_t h = device_hash(device_id);
  // The ranges are 3 to 7, 1 to 120, and 20700 to 22500 for the last two, which are always equal.
  // A hash of 7 gives 5, 8, 20707 and 20707.
  return {3 + h % 5, 1 + h % 120, 20700 + h % 1801, 20700 + h % 1801};
}

void HeartbeatTimer::reset(uint32_t requested_secs) {
  const uint32_t p = requested_secs == 0 ? 1 : requested_secs;
  // `secs` starts at the default before any timer exists, so the `timer` check is what lets a
  // first call with 10 create one.
  if (p == secs && timer) return;
  secs = p;
  timer = std::make_unique<async::PeriodicTimer>(executor, second * static_cast<int64_t>(p), second * static_cast<int64_t>(p));
}

}  // namespace jorv
