// Logged spawning and abortable tasks: where every task starts and where what escapes it is
// reported.

#include "agent/async/spawn.h"

#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "agent/logging/crashlog.h"
#include "agent/logging/log.h"
#include "agent/logging/log_targets.h"

namespace jorv::async {

// Rethrows the exception to sort it by type: operation_aborted ends in a debug line, while any
// other error code or exception type falls out of the try block to the panic report.
void log_task_exception(const std::string& name, std::exception_ptr error, const std::source_location& spawned_at) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) {
      log::debug(kTaskTarget, "task cancelled", {log::kv("task", name)});
      return;
    }
  } catch (...) {
  }
  report_panic(panic_info_from(error, spawned_at), current_thread_name());
}

void TaskHandle::abort() {
  if (!shared_) return;
  // Runs inline when the caller is already on the task's executor, otherwise later; the captured
  // copy keeps the shared state alive if the handle is dropped meanwhile.
  boost::asio::dispatch(shared_->ex, [s = shared_] {
    if (s->aborted) return;
    // Set before the hooks are taken, so a hook registered from here on runs at once in on_abort
    // instead of landing in a list nobody drains again.
    s->aborted = true;
    if (!s->finished.is_set()) s->signal.emit(boost::asio::cancellation_type::terminal);
    auto hooks = std::move(s->abort_hooks);
    for (auto& h : hooks) h();
  });
}

void TaskHandle::on_abort(std::function<void()> hook) {
  if (!shared_) return;
  if (shared_->aborted) {
    hook();
    return;
  }
  shared_->abort_hooks.push_back(std::move(hook));
}

boost::asio::awaitable<void> TaskHandle::join() {
  if (!shared_) co_return;
  co_await shared_->finished.wait();
}

boost::asio::awaitable<bool> TaskHandle::join_for(std::chrono::steady_clock::duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (!shared_) co_return true;
  if (shared_->finished.is_set()) co_return true;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  // Whichever wait ends first cancels the other. The event is then read again, so a task that
  // finishes just as the timer fires still counts as ended.
  co_await (shared_->finished.wait() || timer.async_wait(boost::asio::use_awaitable));
  co_return shared_->finished.is_set();
}

}  // namespace jorv::async
