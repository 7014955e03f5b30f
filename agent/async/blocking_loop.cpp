// A blocking loop's own thread.

#include "agent/async/blocking_loop.h"

namespace jorv::async::detail {

LoopThread::~LoopThread() {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
    return;
  }
  stop_->store(true, std::memory_order_release);
  thread_.join();
}

// start() holds the mutex while assigning thread_, so passing through it first ensures that even a
// very short loop's thread is seen here.
void LoopThread::join() {
  { std::lock_guard recorded(mutex_); }
  if (thread_.joinable()) thread_.join();
}

}  // namespace jorv::async::detail
