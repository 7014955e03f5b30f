#pragma once

// An asynchronous mutex that a task may hold across waits: `co_await lock()` suspends the task (not
// the thread) until the mutex is free. Fair: waiters get it in the order they asked, and unlocking
// hands it straight to the first of them. A waiter cancelled before it got the mutex leaves the
// queue; one cancelled after the hand-off owns it and releases it through its guard as usual.
//
// `Guarded<T>` pairs a value with such a mutex: the guard is the only way to the value.
// Thread-safe; the guard releases on destruction and may be released early. A value that only the
// tasks of one thread may touch is kept to that thread, and debug builds assert every lock is
// taken there.

#include <cassert>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "agent/async/waiter.h"
#include "shared/expected.h"

namespace jorv::async {

class AsyncMutex {
  struct State {
    std::mutex mutex;
    bool locked = false;
    detail::WaitList<Unit> waiters;
  };

 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : state_(std::move(o.state_)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        state_ = std::move(o.state_);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    bool owns_lock() const { return state_ != nullptr; }
    void unlock() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      if (state_->waiters.empty()) {
        state_->locked = false;
      } else {
        auto next = std::move(state_->waiters.front());
        state_->waiters.pop_front();
        next->complete({});  // stays locked: ownership passes to `next`
      }
      state_.reset();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex() : state_(std::make_shared<State>()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Guard> lock() {
    namespace asio = boost::asio;
    auto state = state_;
    auto init = [state](auto handler) {
      std::lock_guard lock(state->mutex);
      if (!state->locked) {
        state->locked = true;
        detail::post_result(std::move(handler), {});
      } else {
        auto node = std::make_shared<detail::Waiter<Unit>>(Unit{});
        detail::park(std::move(handler), node, state->waiters, state->mutex, state);
      }
    };
    detail::error_code ec = std::get<0>(co_await detail::suspend(init));
    if (ec) throw boost::system::system_error(ec);
    co_return Guard(state);
  }

  // Takes the mutex only if it is free now.
  Guard try_lock() {
    std::lock_guard lock(state_->mutex);
    if (state_->locked) return Guard();
    state_->locked = true;
    return Guard(state_);
  }

 private:
  std::shared_ptr<State> state_;
};

template <class T>
class Guarded {
 public:
  class Access {
   public:
    T& operator*() { return *value_; }
    T* operator->() { return value_; }
    void unlock() { guard_.unlock(); value_ = nullptr; }

   private:
    friend class Guarded;
    Access(AsyncMutex::Guard g, T* v) : guard_(std::move(g)), value_(v) {}
    AsyncMutex::Guard guard_;
    T* value_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  // Before the value is shared: every later lock must be taken on `thread`.
  void keep_to_thread(std::thread::id thread) { home_thread_ = thread; }

  boost::asio::awaitable<Access> lock() {
    assert((home_thread_ == std::thread::id() || home_thread_ == std::this_thread::get_id()) &&
           "a value kept to one thread is locked on another");
    auto g = co_await mutex_.lock();
    co_return Access(std::move(g), &value_);
  }

 private:
  AsyncMutex mutex_;
  T value_{};
  std::thread::id home_thread_;  // none: any thread
};

}  // namespace jorv::async
