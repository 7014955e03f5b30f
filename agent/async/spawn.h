#pragma once

// Starting tasks. Every task of the agent starts here, so an exception that escapes one is
// reported as the panic it is: ERROR "process panicked" with its `panic` field and the report on
// standard error, located where it was thrown for a panic and where the task was spawned for any
// other exception. The process goes on. A task ended by cancellation is logged at DEBUG only, since
// aborting is how sessions stop their tasks.
//
// `spawn_logged` starts a detached task. `spawn_abortable` starts one whose `TaskHandle` can wait
// for it (with a time limit) and abort it: abort emits a terminal cancellation into the task and
// runs the abort hooks the task registered, such as closing a socket, so a task stuck in an
// operation that does not honour cancellation (a TLS write) still comes back.
//
// Spawn from any thread. `TaskHandle` members may be called from any thread; the cancellation and
// the hooks always run on the task's executor. Dropping a handle does not stop the task.

#include <chrono>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include "agent/async/watch.h"

namespace jorv::async {

// Reports what escaped a task named `name` that was spawned at `spawned_at` (no-op for a null
// pointer).
void log_task_exception(const std::string& name, std::exception_ptr error, const std::source_location& spawned_at);

template <class Executor>
void spawn_logged(const Executor& ex, std::string name, boost::asio::awaitable<void> task,
                  std::source_location spawned_at = std::source_location::current()) {
  boost::asio::co_spawn(ex, std::move(task), [name = std::move(name), spawned_at](std::exception_ptr e) {
    log_task_exception(name, e, spawned_at);
  });
}

class TaskHandle {
 public:
  struct Shared {
    explicit Shared(boost::asio::any_io_executor e) : ex(std::move(e)) {}
    boost::asio::any_io_executor ex;
    boost::asio::cancellation_signal signal;  // touched only on `ex`
    std::vector<std::function<void()>> abort_hooks;  // touched only on `ex`
    Event finished;
    bool aborted = false;  // touched only on `ex`
  };

  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}

  bool valid() const { return shared_ != nullptr; }
  bool finished() const { return !shared_ || shared_->finished.is_set(); }

  // Cancels the task and runs its abort hooks, on the task's executor. Idempotent.
  void abort();
  // Waits until the task has ended. Cancellable.
  boost::asio::awaitable<void> join();
  // Waits at most `limit`; true when the task ended in time.
  boost::asio::awaitable<bool> join_for(std::chrono::steady_clock::duration limit);

  // For the task itself: `hook` runs on abort (at once when already aborted). Call on the task's
  // executor.
  void on_abort(std::function<void()> hook);

 private:
  std::shared_ptr<Shared> shared_;
};

// Starts `make_task(handle)`: the task receives its own handle so it can register abort hooks.
// `make_task` may be a coroutine lambda with captures; it stays alive until the task ends.
template <class MakeTask>
TaskHandle spawn_abortable(const boost::asio::any_io_executor& ex, std::string name, MakeTask make_task,
                           std::source_location spawned_at = std::source_location::current()) {
  auto shared = std::make_shared<TaskHandle::Shared>(ex);
  TaskHandle handle(shared);
  // The maker is kept alive in the spawned frame: a coroutine lambda's captures live in its closure.
  boost::asio::co_spawn(ex, [make_task = std::move(make_task), handle]() mutable { return make_task(handle); },
                        boost::asio::bind_cancellation_slot(
                            shared->signal.slot(), [name = std::move(name), shared, spawned_at](std::exception_ptr e) {
                              log_task_exception(name, e, spawned_at);
                              shared->finished.set();
                            }));
  return handle;
}

}  // namespace jorv::async
