// The helper kill timer: a detached task that holds a process share for the grace time.

#include "agent/remote/daemon/helper_kill_timer.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/async/spawn.h"

namespace jorv {

namespace asio = boost::asio;

void spawn_helper_kill_timer(const asio::any_io_executor& ex, std::shared_ptr<HelperProcessHandle> process,
                             std::chrono::steady_clock::duration delay) {
  async::spawn_logged(ex, "helper kill timer",
                      [](std::shared_ptr<HelperProcessHandle> process,
                         std::chrono::steady_clock::duration delay) -> asio::awaitable<void> {
                        asio::steady_timer timer(co_await asio::this_coro::executor, delay);
                        co_await timer.async_wait(asio::use_awaitable);
                        process.reset();
                      }(std::move(process), delay));
}

}  // namespace jorv
