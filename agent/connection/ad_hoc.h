#pragma once

// Ad-hoc support mode as the connection sees it: the per-session flag (session_registry.h), the
// line written when an operator's remote-desktop session of an ad-hoc agent ends, and the watcher
// every ad-hoc session runs beside itself.

#include <chrono>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent/connection/session_registry.h"

namespace jorv {

inline constexpr std::string_view kAdHocStartNotice =
    "starting in ad-hoc support mode; will self-uninstall only when the end user ends the session from the "
    "on-screen banner";

// INFO "ad-hoc support session ended; ..." with `context`, only while the flag is set.
void log_adhoc_session_end(const AdHocFlag& flag, std::string_view context);

// Polls the flag every `interval` until it is cleared; the session that started it stops it (by
// cancellation) in its ending. It sends nothing and uninstalls nothing.
boost::asio::awaitable<void> support_end_watcher(AdHocFlag flag, std::chrono::steady_clock::duration interval);

}  // namespace jorv
