#pragma once

// The monotonic clock the stream loops (relay, WebCodecs, WebRTC) pace themselves and time their
// retries by; tests replace it with one they move by hand. Used by the loop's own thread.

#include <chrono>

namespace jorv::media {

class RelayClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~RelayClock() = default;
  virtual time_point now() = 0;
  virtual void sleep_for(std::chrono::steady_clock::duration d) = 0;
};

// The steady clock and a real sleep; one for the process.
RelayClock& steady_relay_clock();

}  // namespace jorv::media
