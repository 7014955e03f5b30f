#pragma once

// A watch cell: one current value with a version number, read by anyone, awaited by tasks that
// want to hear of the next change. Intermediate values may be skipped: a waiter sees the value that
// is current when it wakes, never a queue of them. `close` wakes every waiter with no value, for
// the end of whatever the cell describes.
//
// Copies share the cell. Every member is thread-safe.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "agent/async/waiter.h"
#include "shared/expected.h"

namespace jorv::async {

template <class T>
struct Versioned {
  T value;
  uint64_t version = 0;
};

template <class T>
class WatchCell {
 public:
  explicit WatchCell(T initial = T{}) : state_(std::make_shared<State>(std::move(initial))) {}

  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  Versioned<T> get_versioned() const {
    std::lock_guard lock(state_->mutex);
    return {state_->value, state_->version};
  }

  // Replaces the value and wakes every waiter; ignored once closed.
  void set(T value) {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->value = std::move(value);
    ++state_->version;
    wake_all();
  }

  void close() {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    wake_all();
  }
  bool closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

  // Waits until the version is newer than `seen`, then returns the current value and version;
  // std::nullopt once the cell is closed. Cancellable.
  boost::asio::awaitable<std::optional<Versioned<T>>> changed(uint64_t seen) {
    namespace asio = boost::asio;
    auto state = state_;
    for (;;) {
      auto init = [state, seen](auto handler) {
        std::lock_guard lock(state->mutex);
        if (state->closed || state->version > seen) {
          detail::post_result(std::move(handler), {});
        } else {
          auto node = std::make_shared<detail::Waiter<Unit>>(Unit{});
          detail::park(std::move(handler), node, state->waiters, state->mutex, state);
        }
      };
      detail::error_code ec = std::get<0>(co_await detail::suspend(init));
      if (ec) throw boost::system::system_error(ec);
      std::lock_guard lock(state->mutex);
      if (state->version > seen) co_return Versioned<T>{state->value, state->version};
      if (state->closed) co_return std::nullopt;
    }
  }

  // Waits until `pred(value)` holds (checked at once, then at every change); false once closed
  // without it holding.
  template <class Pred>
  boost::asio::awaitable<bool> wait_for(Pred pred) {
    auto now = get_versioned();
    if (pred(now.value)) co_return true;
    uint64_t seen = now.version;
    for (;;) {
      auto next = co_await changed(seen);
      if (!next) co_return false;
      if (pred(next->value)) co_return true;
      seen = next->version;
    }
  }

 private:
  struct State {
    explicit State(T v) : value(std::move(v)) {}
    std::mutex mutex;
    T value;
    uint64_t version = 0;
    bool closed = false;
    detail::WaitList<Unit> waiters;
  };
  void wake_all() {
    for (auto& w : state_->waiters) w->complete({});
    state_->waiters.clear();
  }
  std::shared_ptr<State> state_;
};

// A one-shot event: set once, awaited by any number of tasks.
class Event {
 public:
  void set() { cell_.set(true); }
  bool is_set() const { return cell_.get(); }
  // Returns at once when already set. Cancellable.
  boost::asio::awaitable<void> wait() {
    co_await cell_.wait_for([](bool v) { return v; });
  }

 private:
  WatchCell<bool> cell_{false};
};

}  // namespace jorv::async
