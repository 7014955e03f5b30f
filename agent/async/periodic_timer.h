#pragma once

// A periodic timer whose missed ticks are delayed, not made up: a tick taken on time schedules the
// next one a period after its deadline (no drift); a tick taken late schedules the next one a full
// period after the moment it was taken, so a task that was busy for ten periods gets one tick, not
// ten.
//
// Besides `co_await tick()`, the deadline can be read and a due tick taken by hand, for a loop
// that waits on several sources at once. Used by one task at a time on its executor.

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace jorv::async {

class PeriodicTimer {
 public:
  using clock = std::chrono::steady_clock;

  // A period of zero counts as one millisecond; the first tick comes `first_delay` from now.
  PeriodicTimer(const boost::asio::any_io_executor& ex, clock::duration first_delay, clock::duration period);

  clock::time_point deadline() const { return deadline_; }
  clock::duration period() const { return period_; }
  bool due(clock::time_point now = clock::now()) const { return now >= deadline_; }

  // Takes the due tick at `now` and schedules the next one.
  void take_tick(clock::time_point now = clock::now());

  // Waits for the next tick and takes it. Cancellable.
  boost::asio::awaitable<void> tick();

 private:
  boost::asio::steady_timer timer_;
  clock::time_point deadline_;
  clock::duration period_;
};

}  // namespace jorv::async
