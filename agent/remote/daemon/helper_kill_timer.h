#pragma once

// The delayed end of a remote helper: a share of its process kept for a grace time, so a helper
// that was told to close gets the chance to exit on its own before the last share kills it.
//
// Called on the I/O thread; the timer is a detached task that nothing cancels.

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "agent/remote/daemon/helper_registry.h"

namespace jorv {

// Keeps `process` for `delay`, then lets go of it; for the last share that ends the helper. Starts
// a detached task on `ex` and returns at once.
void spawn_helper_kill_timer(const boost::asio::any_io_executor& ex, std::shared_ptr<HelperProcessHandle> process,
                             std::chrono::steady_clock::duration delay);

}  // namespace jorv
