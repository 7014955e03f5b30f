// The steady clock of the stream loops.

#include "agent/media/stream_clock.h"

#include <thread>

namespace jorv::media {
namespace {

class SteadyClock final : public RelayClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::steady_clock::duration d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

RelayClock& steady_relay_clock() {
  static SteadyClock clock;
  return clock;
}

}  // namespace jorv::media
