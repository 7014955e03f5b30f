#pragma once

// A remote-desktop session task run whole on the agent's runtime against the stand-in screen
// (two displays, moving pictures, screen recording allowed): the fixture owns the runtime, the
// session's outbound queue, its stop flag and cancellation, and waits for the task at the end so
// no test leaves it running into the next.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "agent/async/runtime.h"
#include "agent/async/outbound_sender.h"
#include "agent/async/watch.h"
#include "platform/standin/fixture.h"
#include "shared/error.h"
#include "tests/agent/support/fake_tools.h"

namespace jorv::testing {

class StandInSessionTest : public ::testing::Test {
 protected:
  explicit StandInSessionTest(std::size_t queue_capacity) {
    platform::standin::set_fixture(platform::standin::Fixture{.screen_recording = true});
    runtime_ = std::move(*Runtime::create());
    auto [tx, rx] = async::make_bounded_queue<AgentMessage>(queue_capacity);
    sender_ = std::move(tx);
    receiver_ = std::move(rx);
  }
  ~StandInSessionTest() override {
    stop_->store(true);
    if (done_.valid()) done_.wait_for(std::chrono::seconds(10));
    runtime_->shutdown();
    platform::standin::reset_fixture();
  }

  // Spawns the session task on the runtime's I/O thread; `finished` gives its result.
  void spawn(boost::asio::awaitable<Result<Unit>> task) {
    auto promise = std::make_shared<std::promise<Result<Unit>>>();
    done_ = promise->get_future();
    auto run = [](std::shared_ptr<std::promise<Result<Unit>>> p,
                  boost::asio::awaitable<Result<Unit>> t) -> boost::asio::awaitable<void> {
      auto r = co_await std::move(t);
      p->set_value(std::move(r));
    };
    boost::asio::co_spawn(runtime_->io(), run(promise, std::move(task)),
                          boost::asio::bind_cancellation_slot(cancel_.slot(), [](std::exception_ptr) {}));
  }

  // Cancels the task the way the session's owner does when the session ends.
  void cancel() {
    boost::asio::post(runtime_->io(), [this] { cancel_.emit(boost::asio::cancellation_type::terminal); });
  }

  // The next message, polling the queue for up to 10 s.
  std::optional<AgentMessage> next_message() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      if (auto m = receiver_.try_receive()) return m;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::nullopt;
  }

  // The next message of kind T, skipping others; a failure and an empty T when none comes.
  template <class T>
  T next_of() {
    for (;;) {
      auto m = next_message();
      if (!m) {
        ADD_FAILURE() << "no message of the awaited kind";
        return {};
      }
      if (auto* t = std::get_if<T>(&*m)) return std::move(*t);
    }
  }

  Result<Unit> finished(std::chrono::seconds limit = std::chrono::seconds(10)) {
    if (done_.wait_for(limit) != std::future_status::ready) return fail("still running");
    return done_.get();
  }

  ScopedEnv displays_{"JORV_STANDIN_DISPLAYS", "640x360,800x600"};
  ScopedEnv still_{"JORV_STANDIN_STILL", std::nullopt};
  std::unique_ptr<Runtime> runtime_;
  OutboundSender sender_;
  OutboundReceiver receiver_;
  async::WatchCell<uint32_t> requested_display_{0};
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  boost::asio::cancellation_signal cancel_;
  std::future<Result<Unit>> done_;
};

}  // namespace jorv::testing
