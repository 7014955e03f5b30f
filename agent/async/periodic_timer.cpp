// The periodic timer's tick arithmetic: on-time ticks keep the rhythm, late ones start it again
// from now.

#include "agent/async/periodic_timer.h"

#include <boost/asio/use_awaitable.hpp>

namespace jorv::async {

namespace {
// A tick taken within this much of its deadline counts as on time.
constexpr auto kLateness = std::chrono::milliseconds(5);
}

PeriodicTimer::PeriodicTimer(const boost::asio::any_io_executor& ex, clock::duration first_delay,
                             clock::duration period)
    : timer_(ex), deadline_(clock::now() + first_delay),
      period_(period <= clock::duration::zero() ? std::chrono::milliseconds(1) : period) {}

void PeriodicTimer::take_tick(clock::time_point now) {
  if (now > deadline_ + kLateness) {
    deadline_ = now + period_;
  } else {
    deadline_ += period_;
  }
}

boost::asio::awaitable<void> PeriodicTimer::tick() {
  if (!due()) {
    timer_.expires_at(deadline_);
    co_await timer_.async_wait(boost::asio::use_awaitable);
  }
  take_tick();
}

}  // namespace jorv::async
