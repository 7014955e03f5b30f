#pragma once

// The terminals' part of a connection session's ending: no shell outlives the session.
//
// Awaited by the session's ending on the I/O thread.

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "agent/shell/terminal_registry.h"

namespace jorv {

// Empties `terminals`: each terminal's command queue closes with its last sender, so its task
// stops the shell and its reader; each task is then waited for, at most `limit` apiece.
boost::asio::awaitable<void> close_terminals_at_session_end(TerminalMap& terminals,
                                                            std::chrono::steady_clock::duration limit);

}  // namespace jorv
