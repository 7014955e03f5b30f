#pragma once

// A bounded queue with many senders and one receiver, the one channel between producers (tasks and
// plain threads) and a single consumer task.
//
// Contract:
// - `co_await sender.send(v)` waits until there is room, then enqueues; it can be cancelled while
//   it waits (the task's cancellation ends it with operation_aborted and the value is dropped).
//   Waiting senders are served first come, first served, so values leave in the order in which
//   their sends completed.
// - Once the receiver is gone, every send (waiting or new) fails and hands the value back.
// - `sender.blocking_send(v)` is the same for plain OS threads; it must never be called on the
//   thread that runs the receiver's executor (it would wait for itself).
// - The queue closes for receiving when the last sender is gone: `co_await receiver.receive()`
//   still yields every value queued before, then std::nullopt.
//
// Senders are cheap to copy (each copy counts as a sender); the receiver is move-only. All members
// are thread-safe; one object must not be used by two threads at once.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "agent/async/waiter.h"
#include "shared/expected.h"

namespace jorv::async {

// The value a failed send hands back.
template <class T>
struct QueueClosed {
  T value;
};

template <class T>
using SendResult = Expected<Unit, QueueClosed<T>>;

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct QueueState {
  explicit QueueState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex mutex;
  std::size_t capacity;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_alive = true;
  WaitList<std::optional<T>> send_waiters;  // each holds its value until there is room
  WaitList<Unit> receive_waiters;           // at most one: the receiver

  void wake_receiver() {
    for (auto& w : receive_waiters) w->complete({});
    receive_waiters.clear();
  }
  // With the mutex held: moves waiting senders' values in while there is room.
  void admit_waiting_senders() {
    while (items.size() < capacity && !send_waiters.empty()) {
      auto w = std::move(send_waiters.front());
      send_waiters.pop_front();
      items.push_back(std::move(*w->payload));
      w->payload.reset();
      w->complete({});
    }
  }
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : state_(o.state_) { attach(); }
  Sender& operator=(const Sender& o) {
    if (this != &o) {
      detach();
      state_ = o.state_;
      attach();
    }
    return *this;
  }
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      detach();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~Sender() { detach(); }

  bool valid() const { return state_ != nullptr; }
  // Drops this sender early; the last one closes the queue for receiving.
  void reset() { detach(); }

  // True once the receiver is gone.
  bool closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

  boost::asio::awaitable<SendResult<T>> send(T value) {
    namespace asio = boost::asio;
    if (!state_) co_return unexpected(QueueClosed<T>{std::move(value)});
    auto node = std::make_shared<detail::Waiter<std::optional<T>>>(std::optional<T>(std::move(value)));
    auto state = state_;
    auto init = [state, node](auto handler) {
      std::lock_guard lock(state->mutex);
      if (!state->receiver_alive) {
        detail::post_result(std::move(handler), asio::error::broken_pipe);
      } else if (state->items.size() < state->capacity && state->send_waiters.empty()) {
        state->items.push_back(std::move(*node->payload));
        node->payload.reset();
        state->wake_receiver();
        detail::post_result(std::move(handler), {});
      } else {
        detail::park(std::move(handler), node, state->send_waiters, state->mutex, state);
      }
    };
    detail::error_code ec = std::get<0>(co_await detail::suspend(init));
    if (!ec) co_return Unit{};
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    std::lock_guard lock(state->mutex);
    co_return unexpected(QueueClosed<T>{std::move(*node->payload)});
  }

  // Enqueues only if there is room now; the value comes back when there is none or the receiver
  // is gone.
  SendResult<T> try_send(T value) {
    if (!state_) return unexpected(QueueClosed<T>{std::move(value)});
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive || state_->items.size() >= state_->capacity || !state_->send_waiters.empty())
      return unexpected(QueueClosed<T>{std::move(value)});
    state_->items.push_back(std::move(value));
    state_->wake_receiver();
    return Unit{};
  }

  // For plain OS threads: waits for room; fails once the receiver is gone.
  SendResult<T> blocking_send(T value) {
    if (!state_) return unexpected(QueueClosed<T>{std::move(value)});
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_alive) return unexpected(QueueClosed<T>{std::move(value)});
    if (state_->items.size() < state_->capacity && state_->send_waiters.empty()) {
      state_->items.push_back(std::move(value));
      state_->wake_receiver();
      return Unit{};
    }
    std::condition_variable cv;
    auto node = std::make_shared<detail::Waiter<std::optional<T>>>(std::optional<T>(std::move(value)));
    node->cv = &cv;
    state_->send_waiters.push_back(node);
    cv.wait(lock, [&] { return node->done; });
    if (!node->result) return Unit{};
    return unexpected(QueueClosed<T>{std::move(*node->payload)});
  }

 private:
  friend class Receiver<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_bounded_queue(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) { attach(); }

  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) state_->wake_receiver();
    }
    state_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next value; std::nullopt once every sender is gone and nothing is left. Cancellable.
  boost::asio::awaitable<std::optional<T>> receive() {
    namespace asio = boost::asio;
    auto state = state_;
    if (!state) co_return std::nullopt;
    for (;;) {
      auto init = [state](auto handler) {
        std::lock_guard lock(state->mutex);
        if (!state->items.empty() || state->senders == 0) {
          detail::post_result(std::move(handler), {});
        } else {
          auto node = std::make_shared<detail::Waiter<Unit>>(Unit{});
          detail::park(std::move(handler), node, state->receive_waiters, state->mutex, state);
        }
      };
      detail::error_code ec = std::get<0>(co_await detail::suspend(init));
      if (ec) throw boost::system::system_error(ec);
      std::lock_guard lock(state->mutex);
      if (!state->items.empty()) {
        T v = std::move(state->items.front());
        state->items.pop_front();
        state->admit_waiting_senders();
        co_return std::optional<T>(std::move(v));
      }
      if (state->senders == 0) co_return std::nullopt;
    }
  }

  // A value if one is queued now.
  std::optional<T> try_receive() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    T v = std::move(state_->items.front());
    state_->items.pop_front();
    state_->admit_waiting_senders();
    return v;
  }

  std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

  // Closes the queue for sending: queued values are dropped and every waiting send fails with its
  // value handed back.
  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->items);
      for (auto& w : state_->send_waiters) w->complete(boost::asio::error::broken_pipe);
      state_->send_waiters.clear();
    }
    state_.reset();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_bounded_queue(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::QueueState<T>> state_;
};

// A capacity of 0 counts as 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_bounded_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::QueueState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace jorv::async
