#pragma once

// A blocking loop awaited by a task: `co_await run_blocking_loop(where, stop, body)` runs `body`
// off the I/O thread, on a thread of its own (`kOwnThread`) or on an executor of the blocking pool,
// and resumes the task with what `body` returned, or with the text of what it threw.
//
// `body` runs until it sees its stop flag (or ends by itself). Cancelling the awaiting task sets
// the flag, and the wait still lasts until `body` has returned: the task then resumes normally with
// the loop's outcome, so `body` may borrow what the awaiting task owns. `body` and everything it
// captured are destroyed on the loop's thread before the task resumes. The I/O thread never waits
// for the loop: it only joins an own thread once the thread has handed over the outcome, its last
// act.
//
// Own thread or pool: a loop that lives as long as a session either way, so the choice is the
// caller's; the pool's ordinary lane takes jobs of any length without starving its priority work.

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/logging/crashlog.h"

namespace jorv::async {

// Where a loop runs: a thread started for it alone.
struct OwnThread {};
inline constexpr OwnThread kOwnThread{};

// How a loop ended: what it returned, or the text of what it threw (`panic_payload_text`).
template <class R>
struct LoopEnd {
  std::optional<R> value;
  std::optional<std::string> panic;
};

namespace detail {

// A loop's own thread. Whoever lets go of it last makes sure it has ended: the loop's completion
// joins it on the task's thread (the thread has then nothing left but to return); a completion
// destroyed unrun sets the stop flag and joins it, or detaches it when that happens on the thread
// itself.
class LoopThread {
 public:
  explicit LoopThread(std::shared_ptr<std::atomic<bool>> stop) : stop_(std::move(stop)) {}
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  // Starts `run(self)` on a new thread.
  template <class Run>
  static void start(std::shared_ptr<std::atomic<bool>> stop, Run run) {
    auto self = std::make_shared<LoopThread>(std::move(stop));
    std::lock_guard lock(self->mutex_);
    self->thread_ = std::thread([self, run = std::move(run)]() mutable { run(self); });
  }
  // Joins the thread once it has been recorded; called after the thread handed over its outcome.
  void join();

 private:
  std::mutex mutex_;
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> stop_;
};

template <class Job>
void launch_loop(OwnThread, const std::shared_ptr<std::atomic<bool>>& stop, Job job) {
  LoopThread::start(stop, std::move(job));
}

template <class Executor, class Job>
void launch_loop(const Executor& pool, const std::shared_ptr<std::atomic<bool>>&, Job job) {
  boost::asio::post(pool, [job = std::move(job)]() mutable { job(std::shared_ptr<LoopThread>()); });
}

}  // namespace detail

template <class Where, class Body>
auto run_blocking_loop(Where where, std::shared_ptr<std::atomic<bool>> stop, Body body)
    -> boost::asio::awaitable<LoopEnd<std::invoke_result_t<Body&>>> {
  namespace asio = boost::asio;
  using End = LoopEnd<std::invoke_result_t<Body&>>;
  auto init = [where, stop](auto handler, Body b) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    // Cancelling the waiting task asks the loop to end; the wait still lasts until it has.
    if (slot.is_connected()) {
      slot.assign([stop](asio::cancellation_type) { stop->store(true, std::memory_order_release); });
    }
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    auto job = [h = std::move(handler), b = std::optional<Body>(std::move(b)), work = std::move(work),
                slot](std::shared_ptr<detail::LoopThread> thread) mutable {
      End end;
      try {
        end.value.emplace((*b)());
      } catch (...) {
        end.panic = panic_payload_text(std::current_exception());
      }
      // What the loop captured goes before the task resumes: the task may free what it points at.
      b.reset();
      // As in run_blocking: nothing counting as work on the task's context outlives this job.
      auto ex = asio::prefer(work.get_executor(), asio::execution::outstanding_work.untracked);
      asio::post(ex, [h = std::move(h), work = std::move(work), end = std::move(end), slot, thread]() mutable {
        if (thread) thread->join();
        // Cleared on the task's thread, where cancellation is emitted, before the task resumes.
        if (slot.is_connected()) slot.clear();
        std::move(h)(std::move(end));
      });
    };
    detail::launch_loop(where, stop, std::move(job));
  };
  // Named, not a temporary inside the co_await (async/runtime.h).
  auto end = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(End)>(std::move(init),
                                                                                     asio::use_awaitable, std::move(body));
  co_return end;
}

}  // namespace jorv::async
