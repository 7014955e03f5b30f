/*
 * Acts on a shared ad-hoc flag: one function logs a session end while the flag is set, the other
 * is a coroutine that polls it and finishes once it reads false.
 */
#include "agent/ad_hoc.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/log.h"

namespace jorv {

void log_adhoc_session_end(const AdHocFlag& flag, std::string_view context) {
  if (!flag || !flag->load(std::memory_order_relaxed)) return;
  log::info("jorv_agent::run",
            "ad-hoc support session ended; agent stays installed until the end user ends the support session from "
            "the banner",
            {log::kv("context", context)});
}

boost::asio::awaitable<void> support_end_watcher(AdHocFlag flag, std::chrono::steady_clock::duration interval) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(interval);
    co_await timer.async_wait(boost::asio::use_awaitable);
    // Read only after a full interval has passed, so a flag that is already false still costs one
    // wait.
    if (!flag->load(std::memory_order_relaxed)) co_return;
  }
}

}  // namespace jorv
