// The reconnect loop: one session after another, with the back-off between failed ones.

#include "agent/connection/run.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/async/blocking.h"
#include "agent/base/version.h"
#include "agent/connection/ad_hoc.h"
#include "agent/connection/command_handler.h"
#include "agent/device/update.h"
#include "agent/logging/log.h"
#include "agent/logging/log_targets.h"

namespace jorv {

namespace asio = boost::asio;

asio::awaitable<Result<Unit>> run_agent_loop(AgentLoopOptions options) {
  const std::string path = options.config_path.value_or(std::string(kDefaultConfigPath));
  // The load runs on the pool to keep blocking work off the I/O thread. Capturing by reference
  // works because this coroutine stays suspended, with its locals alive, until the job is done.
  auto loaded = co_await async::run_blocking(options.pool->priority_executor(),
                                                [&] { return options.services.load_config(path); });
  if (!loaded) co_return fail(std::move(loaded).error().context(fmt::format("loading config from {}", path)));
  AgentConfig config = std::move(*loaded);

  if (config.support_mode == SupportMode::AdHoc) log::info(kRunTarget, kAdHocStartNotice);
  remove_stale_update_artifacts();
  log::info(kRunTarget, "jorv-agent starting",
            {log::kv("device_id", config.device_id), log::kv("server", config.server_url), log::kv("build_id", kBuildId)});

  // With 1 s and 60 s the waits run 1, 2, 4, 8, 16, 32, 60, 60 and so on, until a clean session
  // resets them.
  RetryDelay delay(options.timings.retry_initial, options.timings.retry_max);
  asio::steady_timer wait(co_await asio::this_coro::executor);
  for (;;) {
    // Built anew for each session because `run_connection` takes it by move; `config` is copied
    // in, so the loop keeps its own.
    ConnectionInputs inputs;
    inputs.config_path = path;
    inputs.config = config;
    inputs.services = &options.services;
    inputs.timings = &options.timings;
    inputs.pool = options.pool;
    // Updates the loop's copy, not the session's, so the next session starts in persistent mode
    // without the file being loaded again. The reference holds because `config` outlives every
    // session.
    inputs.on_upgraded_to_persistent = [&config] { config.support_mode = SupportMode::Persistent; };
    auto ended = co_await run_connection(std::move(inputs));
    if (ended) {
      log::info(kRunTarget, "connection closed cleanly, reconnecting");
      delay.reset();
    } else {
      const std::string waiting = duration_debug(delay.current());
      // A rejection is retried with the same delay as any other failure; only the log level and
      // wording differ.
      if (const auto* rejected = ended.error().rejected()) {
        log::error(kRunTarget,
                   fmt::format("server rejected this agent's credentials (auth failure, not a transport problem); "
                               "retrying in {}",
                               waiting),
                   {log::kv("reason", rejected->reason)});
      } else {
        log::warn(kRunTarget, fmt::format("agent run failed, retrying in {}", waiting),
                  {log::kv("error", ended.error().message())});
      }
      wait.expires_after(delay.current());
      co_await wait.async_wait(asio::use_awaitable);
      // Grown after the wait, so the first failure waits exactly the initial delay and the logged
      // time is the one waited.
      delay.grow();
    }
    // Reached after clean and failed sessions alike, in the latter case only once the wait is
    // over. An empty function means the loop goes on.
    if (options.should_stop && options.should_stop()) co_return Unit{};
  }
}

}  // namespace jorv
