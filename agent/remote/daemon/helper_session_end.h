#pragma once

// The remote helpers' part of a connection session's ending: every helper still registered is
// told to close and, after a grace, loses its process.
//
// Awaited by the session's ending on the I/O thread; the kill timers it starts outlive it.

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "agent/remote/daemon/helper_registry.h"

namespace jorv {

// Takes every entry out of `helpers`, then, one at a time, queues `remote_desktop_close`
// (agent_closed) to the helper (waiting for room at most `send_limit`: a helper whose queue is
// closed or stays full is passed over), hands its process share to a kill timer of `kill_delay` and
// drops the entry, so the helper's command queue closes behind the close.
boost::asio::awaitable<void> close_helpers_at_session_end(HelperMap& helpers, std::chrono::steady_clock::duration kill_delay,
                                                          std::chrono::steady_clock::duration send_limit =
                                                              std::chrono::seconds(2));

}  // namespace jorv
