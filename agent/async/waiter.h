#pragma once

// The suspension point every async building block of this folder is made of: a waiter node that a
// task or a plain thread parks in a primitive's wait list, completed exactly once, either by the
// primitive (success or closed) or by the task's cancellation (operation_aborted).
//
// Thread contract: a primitive guards its wait lists and every waiter's fields with one std::mutex;
// `complete` is called with that mutex held and never runs the task inline (the resumption is posted
// to the task's own executor), so completing under a lock cannot re-enter the primitive.
// Cancellation handlers are installed on the task's cancellation slot and run on the task's thread.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace jorv::async::detail {

namespace asio = boost::asio;
using boost::system::error_code;

// Resumes a suspended task on its own executor; type-erases the completion handler.
class Resumer {
 public:
  virtual ~Resumer() = default;
  virtual void post(error_code ec) = 0;
};

template <class Handler>
class HandlerResumer final : public Resumer {
 public:
  HandlerResumer(Handler h, asio::cancellation_slot slot) : handler_(std::move(h)), slot_(slot) {}
  void post(error_code ec) override {
    auto ex = asio::get_associated_executor(handler_);
    // The slot is cleared on the task's thread, just before it resumes: clearing it from inside
    // the cancellation handler would destroy the running handler.
    asio::post(ex, [h = std::move(handler_), slot = slot_, ec]() mutable {
      if (slot.is_connected()) slot.clear();
      std::move(h)(ec);
    });
  }

 private:
  Handler handler_;
  asio::cancellation_slot slot_;
};

template <class Payload>
struct Waiter {
  explicit Waiter(Payload p) : payload(std::move(p)) {}
  Payload payload;
  bool done = false;
  error_code result;
  std::unique_ptr<Resumer> resumer;        // a task waits
  std::condition_variable* cv = nullptr;   // a plain thread waits

  // Call with the primitive's mutex held. Later calls are ignored.
  void complete(error_code ec) {
    if (done) return;
    done = true;
    result = ec;
    if (resumer) {
      resumer->post(ec);
      resumer.reset();
    } else if (cv) {
      cv->notify_all();
    }
  }
};

template <class Payload>
using WaiterPtr = std::shared_ptr<Waiter<Payload>>;

template <class Payload>
using WaitList = std::deque<WaiterPtr<Payload>>;

template <class Payload>
void remove_waiter(WaitList<Payload>& list, const Waiter<Payload>* w) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->get() == w) {
      list.erase(it);
      return;
    }
  }
}

// Parks `node` in `list` for the task whose completion handler is `h`: installs a cancellation
// handler that, if the waiter is still pending, unlinks it and completes it with operation_aborted.
// `owner` keeps the primitive's state alive while the cancellation handler may still run.
// Call with `mutex` (the primitive's) held.
template <class Payload, class Handler, class Owner>
void park(Handler&& h, WaiterPtr<Payload> node, WaitList<Payload>& list, std::mutex& mutex,
          std::shared_ptr<Owner> owner) {
  auto slot = asio::get_associated_cancellation_slot(h);
  if (slot.is_connected()) {
    slot.assign([node, owner, &mutex, &list](asio::cancellation_type) {
      std::lock_guard lock(mutex);
      if (node->done) return;
      remove_waiter(list, node.get());
      node->complete(asio::error::operation_aborted);
    });
  }
  node->resumer = std::make_unique<HandlerResumer<std::decay_t<Handler>>>(std::forward<Handler>(h), slot);
  list.push_back(std::move(node));
}

// Completes a task at once (not inline: posted to its executor).
template <class Handler>
void post_result(Handler&& h, error_code ec) {
  auto ex = asio::get_associated_executor(h);
  asio::post(ex, [h = std::forward<Handler>(h), ec]() mutable { std::move(h)(ec); });
}

// Suspends the calling task until `init(handler)` or a later event completes the handler; yields
// the error code instead of throwing it. Callers keep `init` in a named variable (the co_await
// rule of runtime.h).
template <class Init>
auto suspend(const Init& init) {
  using Token = asio::as_tuple_t<asio::use_awaitable_t<>>;
  static const Token token{asio::use_awaitable};
  return asio::async_initiate<const Token&, void(error_code)>(Init(init), token);
}

}  // namespace jorv::async::detail
