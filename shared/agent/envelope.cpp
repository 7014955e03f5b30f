/*
 * Holds the one atomic clock pointer that stamps envelopes, initially wire::Timestamp::now.
 */
#include "shared/agent/envelope.h"

namespace jorv {

std::atomic<EnvelopeClock>& envelope_clock() {
  static std::atomic<EnvelopeClock> clock{&wire::Timestamp::now};
  return clock;
}

}  // namespace jorv
