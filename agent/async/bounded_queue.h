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
//   thread that runs the receiver's executor (it would wait for itself). Debug builds assert that
//   a send that must wait is not made on the thread where the receiver last asked for a value.
// - The queue closes for receiving when the last sender is gone: `co_await receiver.receive()`
//   still yields every value queued before, then std::nullopt.
//
// - A `QueuePolicy` may add a byte budget and an urgent lane (see there); without one the queue
//   holds `capacity` values in one lane, in order.
//
// Senders are cheap to copy (each copy counts as a sender); the receiver is move-only. All members
// are thread-safe; one object must not be used by two threads at once.

#include <cassert>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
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

// How a queue weighs its values and which may pass others. Each of its two lanes, urgent and
// ordinary, holds at most `capacity` values and `byte_budget` bytes (0: no byte limit; a value
// heavier than the budget enters its lane only when the lane is empty), and has its own waiting
// senders. The receiver takes the urgent lane first. A value goes to the urgent lane when `urgent`
// says so and no value of its `stream` (a non-empty key) waits in the ordinary lane or for room
// in it, so a value never passes an earlier one of its own stream.
template <class T>
struct QueuePolicy {
  std::size_t byte_budget = 0;
  std::function<std::size_t(const T&)> weigh;                   // none: every value weighs 0
  std::function<bool(const T&, std::size_t bytes)> urgent;      // none: one lane
  std::function<std::string_view(const T&)> stream;             // none: no value has a stream
};

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct Queued {
  T value;
  std::size_t bytes = 0;
};

template <class T>
struct QueueState {
  using Waiters = WaitList<std::optional<Queued<T>>>;  // each holds its value until there is room
  struct Lane {
    std::deque<Queued<T>> items;
    std::size_t bytes = 0;
    Waiters send_waiters;
    WaitList<std::size_t> room_waiters;  // each holds the weight it waits to have room for
  };

  QueueState(std::size_t cap, QueuePolicy<T> p) : capacity(cap == 0 ? 1 : cap), policy(std::move(p)) {}
  std::mutex mutex;
  std::size_t capacity;
  QueuePolicy<T> policy;
  Lane urgent, ordinary;
  std::size_t senders = 0;
  bool receiver_alive = true;
  WaitList<Unit> receive_waiters;  // at most one: the receiver
  std::thread::id receiver_thread;  // where the receiver last asked for a value

  Queued<T> weighed(T value) const {
    const std::size_t bytes = policy.weigh ? policy.weigh(value) : 0;
    return Queued<T>{std::move(value), bytes};
  }
  // With the mutex held: the lane `q` goes to.
  Lane& lane_for(const Queued<T>& q) {
    if (!policy.urgent || !policy.urgent(q.value, q.bytes)) return ordinary;
    const std::string_view key = policy.stream ? policy.stream(q.value) : std::string_view();
    if (key.empty()) return urgent;
    for (const auto& queued : ordinary.items)
      if (policy.stream(queued.value) == key) return ordinary;
    for (const auto& w : ordinary.send_waiters)
      if (w->payload && policy.stream(w->payload->value) == key) return ordinary;
    return urgent;
  }
  bool fits(const Lane& lane, std::size_t bytes) const {
    if (lane.items.size() >= capacity) return false;
    return policy.byte_budget == 0 || lane.items.empty() || lane.bytes + bytes <= policy.byte_budget;
  }
  // With the mutex held: true when a value of `bytes` may enter `lane` now, ahead of nobody.
  bool admits_now(const Lane& lane, std::size_t bytes) const { return lane.send_waiters.empty() && fits(lane, bytes); }
  bool admits_now(const Lane& lane, const Queued<T>& q) const { return admits_now(lane, q.bytes); }
  void push(Lane& lane, Queued<T> q) {
    lane.bytes += q.bytes;
    lane.items.push_back(std::move(q));
  }
  bool empty() const { return urgent.items.empty() && ordinary.items.empty(); }
  std::size_t size() const { return urgent.items.size() + ordinary.items.size(); }

  void wake_receiver() {
    for (auto& w : receive_waiters) w->complete({});
    receive_waiters.clear();
  }
  // With the mutex held: the next value, urgent first; moves waiting senders' values in while
  // there is room.
  std::optional<T> pop() {
    Lane& lane = urgent.items.empty() ? ordinary : urgent;
    if (lane.items.empty()) return std::nullopt;
    Queued<T> q = std::move(lane.items.front());
    lane.items.pop_front();
    lane.bytes -= q.bytes;
    admit_waiting_senders(lane);
    wake_room_waiters(lane);
    return std::optional<T>(std::move(q.value));
  }
  void wake_room_waiters(Lane& lane) {
    std::erase_if(lane.room_waiters, [&](const auto& w) {
      if (!admits_now(lane, w->payload)) return false;
      w->complete({});
      return true;
    });
  }
  void admit_waiting_senders(Lane& lane) {
    while (!lane.send_waiters.empty() && fits(lane, lane.send_waiters.front()->payload->bytes)) {
      auto w = std::move(lane.send_waiters.front());
      lane.send_waiters.pop_front();
      push(lane, std::move(*w->payload));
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
    auto node = std::make_shared<Node>(std::optional<detail::Queued<T>>(state_->weighed(std::move(value))));
    auto state = state_;
    auto init = [state, node](auto handler) {
      std::lock_guard lock(state->mutex);
      auto& lane = state->lane_for(*node->payload);
      if (!state->receiver_alive) {
        detail::post_result(std::move(handler), asio::error::broken_pipe);
      } else if (state->admits_now(lane, *node->payload)) {
        state->push(lane, std::move(*node->payload));
        node->payload.reset();
        state->wake_receiver();
        detail::post_result(std::move(handler), {});
      } else {
        detail::park(std::move(handler), node, lane.send_waiters, state->mutex, state);
      }
    };
    detail::error_code ec = std::get<0>(co_await detail::suspend(init));
    if (!ec) co_return Unit{};
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    std::lock_guard lock(state->mutex);
    co_return unexpected(QueueClosed<T>{std::move(node->payload->value)});
  }

  // For a task about to make a value heavier than the byte budget, which enters the ordinary lane
  // only once that lane is empty: waits until a value of `bytes` would enter it at once, so the
  // value is not held while it waits. Returns at once for a value within the budget, for a queue
  // without one, and once the receiver is gone (the send reports that). Reserves nothing: the send
  // that follows may still wait. Cancellable.
  boost::asio::awaitable<void> wait_for_room(std::size_t bytes) {
    namespace asio = boost::asio;
    if (!state_ || state_->policy.byte_budget == 0 || bytes <= state_->policy.byte_budget) co_return;
    auto node = std::make_shared<detail::Waiter<std::size_t>>(bytes);
    auto state = state_;
    auto init = [state, node](auto handler) {
      std::lock_guard lock(state->mutex);
      if (!state->receiver_alive || state->admits_now(state->ordinary, node->payload)) {
        detail::post_result(std::move(handler), {});
      } else {
        detail::park(std::move(handler), node, state->ordinary.room_waiters, state->mutex, state);
      }
    };
    detail::error_code ec = std::get<0>(co_await detail::suspend(init));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  }

  // Enqueues only if there is room now; the value comes back when there is none or the receiver
  // is gone.
  SendResult<T> try_send(T value) {
    if (!state_) return unexpected(QueueClosed<T>{std::move(value)});
    auto q = state_->weighed(std::move(value));
    std::lock_guard lock(state_->mutex);
    auto& lane = state_->lane_for(q);
    if (!state_->receiver_alive || !state_->admits_now(lane, q)) return unexpected(QueueClosed<T>{std::move(q.value)});
    state_->push(lane, std::move(q));
    state_->wake_receiver();
    return Unit{};
  }

  // For plain OS threads: waits for room; fails once the receiver is gone.
  SendResult<T> blocking_send(T value) {
    if (!state_) return unexpected(QueueClosed<T>{std::move(value)});
    auto q = state_->weighed(std::move(value));
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_alive) return unexpected(QueueClosed<T>{std::move(q.value)});
    auto& lane = state_->lane_for(q);
    if (state_->admits_now(lane, q)) {
      state_->push(lane, std::move(q));
      state_->wake_receiver();
      return Unit{};
    }
    assert(state_->receiver_thread != std::this_thread::get_id() &&
           "blocking_send on the receiver's thread would wait for itself");
    std::condition_variable cv;
    auto node = std::make_shared<Node>(std::optional<detail::Queued<T>>(std::move(q)));
    node->cv = &cv;
    lane.send_waiters.push_back(node);
    cv.wait(lock, [&] { return node->done; });
    if (!node->result) return Unit{};
    return unexpected(QueueClosed<T>{std::move(node->payload->value)});
  }

 private:
  using Node = detail::Waiter<std::optional<detail::Queued<T>>>;
  friend class Receiver<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_bounded_queue(std::size_t capacity, QueuePolicy<U> policy);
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
        state->receiver_thread = std::this_thread::get_id();
        if (!state->empty() || state->senders == 0) {
          detail::post_result(std::move(handler), {});
        } else {
          auto node = std::make_shared<detail::Waiter<Unit>>(Unit{});
          detail::park(std::move(handler), node, state->receive_waiters, state->mutex, state);
        }
      };
      detail::error_code ec = std::get<0>(co_await detail::suspend(init));
      if (ec) throw boost::system::system_error(ec);
      std::lock_guard lock(state->mutex);
      if (auto v = state->pop()) co_return v;
      if (state->senders == 0) co_return std::nullopt;
    }
  }

  // A value if one is queued now.
  std::optional<T> try_receive() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    return state_->pop();
  }

  std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->size();
  }

  // Closes the queue for sending: queued values are dropped and every waiting send fails with its
  // value handed back.
  void close() {
    if (!state_) return;
    std::deque<detail::Queued<T>> dropped, dropped_urgent;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->ordinary.items);
      dropped_urgent.swap(state_->urgent.items);
      for (auto* lane : {&state_->urgent, &state_->ordinary}) {
        lane->bytes = 0;
        for (auto& w : lane->send_waiters) w->complete(boost::asio::error::broken_pipe);
        lane->send_waiters.clear();
        for (auto& w : lane->room_waiters) w->complete(boost::asio::error::broken_pipe);
        lane->room_waiters.clear();
      }
    }
    state_.reset();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_bounded_queue(std::size_t capacity, QueuePolicy<U> policy);
  explicit Receiver(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::QueueState<T>> state_;
};

// A capacity of 0 counts as 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_bounded_queue(std::size_t capacity, QueuePolicy<T> policy = {}) {
  auto state = std::make_shared<detail::QueueState<T>>(capacity, std::move(policy));
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace jorv::async
