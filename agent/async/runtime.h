#pragma once

// agent/async/ is the asynchronous runtime and its primitives: the I/O thread and the blocking
// pool, logged spawning and abortable tasks, the bounded queue, watch cells, the fair mutex and the
// periodic timer. A building block: it may use logging/ only.
//
// The process's asynchronous runtime: one Asio io_context run on one I/O thread, plus the pool for
// blocking work, which grows on demand up to 512 threads and lets idle ones go (blocking_pool.h).
// Built once by main after logging and the crash handlers; subcommands run their top-level
// operation on it from the main thread.
//
// The object is created and destroyed on the main thread; `io()` and `pool()` are usable from any
// thread. Destruction stops the I/O thread and waits for running blocking work to finish.
//
// One rule for every coroutine of the agent and its tests: GCC 12 can destroy a temporary inside a
// `co_await` expression twice (an argument of the awaited call, a lambda, an awaitable taken by
// value). Every such value is named in a local before the operation that takes it is awaited, and
// an awaitable a helper takes is passed by reference; code that looks as if it could fold the
// local into the `co_await` keeps it apart on purpose. Sites that need a word point here.

#include <cstddef>
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "agent/async/blocking_pool.h"
#include "shared/error.h"

namespace jorv {

class Runtime {
 public:
  static Result<std::unique_ptr<Runtime>> create(async::BlockingPoolLimits limits = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  async::BlockingPool& pool() { return pool_; }

  // Stops the I/O thread and joins the pool; idempotent.
  void shutdown();

 private:
  explicit Runtime(async::BlockingPoolLimits limits);
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  async::BlockingPool pool_;
  std::thread io_thread_;
  bool stopped_ = false;
};

}  // namespace jorv
