// Ad-hoc support mode: its end-of-session line and the watcher that notices the upgrade to
// persistent.

#include "agent/connection/ad_hoc.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/desktop/macos_helper_client.h"  // duration_debug
#include "agent/logging/log.h"
#include "agent/logging/log_targets.h"

namespace jorv {

void log_adhoc_session_end(const AdHocFlag& flag, std::string_view context) {
  if (!flag || !flag->load(std::memory_order_relaxed)) return;
  log::info(kRunTarget,
            "ad-hoc support session ended; agent stays installed until the end user ends the support session from "
            "the banner",
            {log::kv("context", context)});
}

boost::asio::awaitable<void> support_end_watcher(AdHocFlag flag, std::chrono::steady_clock::duration interval) {
  log::debug(kRunTarget, "support watcher started", {log::raw("interval", duration_debug(interval))});
  // Logs the way out on every path, the session's cancellation included, so an operator can tell
  // a watcher that saw the upgrade from one its session stopped.
  struct EndLine {
    const char* reason = "session ended";
    ~EndLine() { log::debug(kRunTarget, "support watcher ended", {log::kv("reason", reason)}); }
  } end_line;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(interval);
    co_await timer.async_wait(boost::asio::use_awaitable);
    if (!flag->load(std::memory_order_relaxed)) {
      end_line.reason = "ad-hoc mode ended";
      co_return;
    }
  }
}

}  // namespace jorv
