// The runtime's I/O thread and blocking pool, and the crash reporting of what escapes their
// handlers.

#include "agent/async/runtime.h"

#include <pthread.h>

#include <exception>

#include "agent/logging/crashlog.h"

namespace jorv {

Runtime::Runtime(async::BlockingPoolLimits limits) : work_(boost::asio::make_work_guard(io_)), pool_(limits) {}

Result<std::unique_ptr<Runtime>> Runtime::create(async::BlockingPoolLimits limits) {
  std::unique_ptr<Runtime> rt;
  try {
    rt.reset(new Runtime(limits));
    rt->io_thread_ = std::thread([r = rt.get()] {
      pthread_setname_np(pthread_self(), "jorv-io");
      // An exception escaping a handler is a panic of the I/O thread.
      try {
        r->io_.run();
      } catch (...) {
        report_panic(panic_info_from(std::current_exception()), "jorv-io");
        exit_process(kPanicExitStatus);
      }
    });
  } catch (const std::exception& e) {
    return fail(Error(e.what()).context("starting the asynchronous runtime"));
  }
  return rt;
}

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  io_.stop();
  if (io_thread_.joinable()) io_thread_.join();
  pool_.join();
}

Runtime::~Runtime() { shutdown(); }

}  // namespace jorv
