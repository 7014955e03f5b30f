/*
 * Exercises a bounded queue from both ends: waiting for room, the byte budget, the end of the
 * stream when senders or the receiver go, cancellation, and senders on plain threads. Coroutine
 * tests start tasks that record their outcome in locals, call pump to let them advance, and read
 * the locals to tell a waiting task from a finished one. Thread tests use blocking_send, where the
 * receiver must drain or close before the producers can be joined.
 */
#include "agent/async/bounded_queue.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tests/agent/support/run_io.h"

namespace jorv::async {
namespace {

namespace asio = boost::asio;
using jorv::testing::pump;
using jorv::testing::run_io;

// Spawns `send(v)` and records its outcome, so a test can see whether it is still waiting.
struct PendingSend {
  bool done = false;
  bool ok = false;
  bool aborted = false;
  // Set only when the queue refused the value; stays empty after success or cancellation.
  std::optional<int> handed_back;
};

// A send can end in two ways: the task body records a result, or cancellation throws past it and
// the completion handler records that instead. The task owns its sender until it ends, and writes
// through out, which must outlive it.
void spawn_send(asio::io_context& io, Sender<int> tx, int v, PendingSend& out,
                asio::cancellation_slot slot = {}) {
  asio::co_spawn(
      io,
      [tx = std::move(tx), v, &out]() mutable -> asio::awaitable<void> {
        auto r = co_await tx.send(v);
        out.ok = r.has_value();
        if (!r) out.handed_back = r.error().value;
        out.done = true;
      },
      asio::bind_cancellation_slot(slot, [&out](std::exception_ptr e) {
        // No exception means the body ran to its end and has already filled in out.
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const boost::system::system_error& se) {
          out.aborted = se.code() == asio::error::operation_aborted;
          out.done = true;
        }
      }));
}

TEST(BoundedQueue, SendBeyondCapacityWaitsUntilTheReceiverTakesOne) {
  asio::io_context io;
  auto [tx, rx] = make_bounded_queue<int>(2);
  ASSERT_TRUE(tx.try_send(1).has_value());
  ASSERT_TRUE(tx.try_send(2).has_value());
  EXPECT_FALSE(tx.try_send(9).has_value()) << "no room: try_send must refuse";

  PendingSend third, fourth;
  spawn_send(io, tx, 3, third);
  spawn_send(io, tx, 4, fourth);
  pump(io);
  EXPECT_FALSE(third.done);
  EXPECT_FALSE(fourth.done);

  // Each value taken out admits exactly one waiting sender, first come first served.
  EXPECT_EQ(rx.try_receive(), 1);
  pump(io);
  EXPECT_TRUE(third.done && third.ok);
  EXPECT_FALSE(fourth.done);
  EXPECT_EQ(rx.try_receive(), 2);
  pump(io);
  EXPECT_TRUE(fourth.done && fourth.ok);

  // Taking 1 let 3 in and taking 2 let 4 in, so these two are what remains.
  std::vector<int> got;
  while (auto v = rx.try_receive()) got.push_back(*v);
  EXPECT_EQ(got, (std::vector<int>{3, 4}));
}

// A task about to make a value over the byte budget waits until the lane is empty, before it makes
// the value; lighter values never wait; the receiver's end releases the wait.
TEST(BoundedQueue, AHeavyValueWaitsForAnEmptyLaneBeforeItIsMade) {
  asio::io_context io;
  QueuePolicy<std::string> policy;
  // Weight is the string's length, so "queued" weighs 6. A value of 10 is within the budget and
  // passes at once although 6 + 10 is more than 10; 11 is over it and waits. The value's own
  // weight decides, not the sum.
  policy.byte_budget = 10;
  policy.weigh = [](const std::string& s) { return s.size(); };
  auto [tx, rx] = make_bounded_queue<std::string>(8, std::move(policy));
  auto wait = [&io, tx = tx](std::size_t bytes, bool& done) {
    asio::co_spawn(
        io,
        [tx, bytes, &done]() mutable -> asio::awaitable<void> {
          co_await tx.wait_for_room(bytes);
          done = true;
        },
        asio::detached);
  };
  ASSERT_TRUE(tx.try_send("queued").has_value());
  bool light = false, heavy = false, heavy_on_empty = false;
  wait(10, light);
  wait(11, heavy);
  pump(io);
  EXPECT_TRUE(light);
  EXPECT_FALSE(heavy) << "a heavy value waits while anything is queued";
  EXPECT_EQ(rx.try_receive(), "queued");
  pump(io);
  EXPECT_TRUE(heavy);
  // Even 100 times the budget passes once the lane is empty; otherwise such a value could wait for
  // ever.
  wait(1000, heavy_on_empty);
  pump(io);
  EXPECT_TRUE(heavy_on_empty);

  ASSERT_TRUE(tx.try_send("queued").has_value());
  bool at_close = false;
  wait(11, at_close);
  pump(io);
  EXPECT_FALSE(at_close);
  // The queued value is still in the lane, so it is the close that ends this wait.
  rx.close();
  pump(io);
  EXPECT_TRUE(at_close);
}

TEST(BoundedQueue, ReceiverDrainsEverythingQueuedAfterTheLastSenderIsGone) {
  asio::io_context io;
  auto [tx, rx] = make_bounded_queue<std::string>(8);
  auto second = tx;
  ASSERT_TRUE(tx.try_send("a").has_value());
  ASSERT_TRUE(second.try_send("b").has_value());
  // One sender gone is not the end: the queue stays open while second holds it.
  tx.reset();
  ASSERT_TRUE(second.try_send("c").has_value());
  second.reset();

  // The coroutine reads its capture through the closure, a temporary that lives until this whole
  // statement ends; that is enough because run_io returns only with the result.
  auto got = run_io(io, [&rx = rx]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    while (auto v = co_await rx.receive()) out.push_back(*v);
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(BoundedQueue, WaitingReceiverWakesWhenTheLastSenderGoes) {
  asio::io_context io;
  auto [tx, rx] = make_bounded_queue<int>(4);
  bool ended = false;
  asio::co_spawn(
      io,
      [&rx = rx, &ended]() -> asio::awaitable<void> {
        auto v = co_await rx.receive();
        ended = !v.has_value();
      },
      asio::detached);
  pump(io);
  EXPECT_FALSE(ended);
  tx.reset();
  pump(io);
  EXPECT_TRUE(ended);
}

TEST(BoundedQueue, SendsFailAndHandTheValueBackOnceTheReceiverIsGone) {
  asio::io_context io;
  auto [tx, rx] = make_bounded_queue<int>(1);
  ASSERT_TRUE(tx.try_send(1).has_value());
  PendingSend waiting;
  spawn_send(io, tx, 2, waiting);
  pump(io);
  ASSERT_FALSE(waiting.done);

  rx.close();
  pump(io);
  EXPECT_TRUE(waiting.done);
  EXPECT_FALSE(waiting.ok);
  EXPECT_EQ(waiting.handed_back, 2);
  EXPECT_TRUE(tx.closed());

  PendingSend later;
  spawn_send(io, tx, 3, later);
  pump(io);
  EXPECT_EQ(later.handed_back, 3);
  // Called on the test's own thread, which is possible because a closed queue refuses at once
  // instead of waiting.
  auto blocking = tx.blocking_send(4);
  ASSERT_FALSE(blocking.has_value());
  EXPECT_EQ(blocking.error().value, 4);
}

TEST(BoundedQueue, CancelledSendLeavesTheQueueAndReleasesItsSender) {
  asio::io_context io;
  auto [tx, rx] = make_bounded_queue<int>(1);
  ASSERT_TRUE(tx.try_send(1).has_value());
  asio::cancellation_signal cancel;
  PendingSend waiting;
  spawn_send(io, tx, 2, waiting, cancel.slot());
  // Leaves the copy inside the suspended task as the last sender. The final receive loop can then
  // end only if cancelling the task also destroys that copy.
  tx.reset();
  pump(io);
  ASSERT_FALSE(waiting.done);

  cancel.emit(asio::cancellation_type::terminal);
  pump(io);
  EXPECT_TRUE(waiting.aborted);

  // The aborted task dropped its sender: the receiver sees the value queued before, then the end.
  auto got = run_io(io, [&rx = rx]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await rx.receive()) out.push_back(*v);
    co_return out;
  }());
  EXPECT_EQ(got, std::vector<int>{1});
}

TEST(BoundedQueue, CancelledReceiveEndsWithOperationAborted) {
  asio::io_context io;
  auto [tx, rx] = make_bounded_queue<int>(1);
  asio::cancellation_signal cancel;
  bool aborted = false;
  asio::co_spawn(
      io, [&rx = rx]() -> asio::awaitable<void> { co_await rx.receive(); },
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
        try {
          if (e) std::rethrow_exception(e);
        } catch (const boost::system::system_error& se) {
          aborted = se.code() == asio::error::operation_aborted;
        }
      }));
  pump(io);
  cancel.emit(asio::cancellation_type::terminal);
  pump(io);
  EXPECT_TRUE(aborted);
  // The queue still works afterwards.
  ASSERT_TRUE(tx.try_send(5).has_value());
  EXPECT_EQ(rx.try_receive(), 5);
}

TEST(BoundedQueue, BlockingSendersOnPlainThreadsLoseNothingAndKeepTheirOrder) {
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  asio::io_context io;
  auto [tx, rx] = make_bounded_queue<std::pair<int, int>>(4);
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([t, tx = tx]() mutable {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.blocking_send({t, i}).has_value());
    });
  }
  // The test's own sender has to go, or the receive loop below would wait for ever after the
  // producers' copies are destroyed with their threads.
  tx.reset();
  auto last = run_io(io, [&rx = rx]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> next(kThreads, 0);
    while (auto v = co_await rx.receive()) {
      // next holds the index due from each producer, so a lost, repeated or swapped value shows as
      // a mismatch. Values of different producers may interleave freely.
      EXPECT_EQ(v->second, next[v->first]) << "producer " << v->first << " out of order";
      next[v->first] = v->second + 1;
    }
    co_return next;
  }());
  // Joining must come after draining: with 4 slots the producers cannot finish until values are
  // taken out.
  for (auto& p : producers) p.join();
  EXPECT_EQ(last, std::vector<int>(kThreads, kEach));
}

TEST(BoundedQueue, BlockedPlainThreadFailsWhenTheReceiverGoes) {
  auto [tx, rx] = make_bounded_queue<int>(1);
  ASSERT_TRUE(tx.try_send(1).has_value());
  std::atomic<bool> failed{false};
  std::thread producer([&failed, tx = tx]() mutable {
    auto r = tx.blocking_send(2);
    failed = !r.has_value() && r.error().value == 2;
  });
  // Usually the thread is parked by now; if not, its send finds the receiver gone: same outcome.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  rx.close();
  producer.join();
  EXPECT_TRUE(failed);
}

// A plain-thread send into a full queue on the thread that runs the receiver would wait for itself
// for ever; debug builds stop it instead.
TEST(BoundedQueueDeathTest, BlockingSendOnTheReceiversThreadIsCaught) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is made in debug builds only (without it the send would hang)";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto send_on_the_receivers_thread = [] {
    asio::io_context io;
    auto [tx, rx] = make_bounded_queue<int>(1);
    ASSERT_TRUE(tx.try_send(1).has_value());
    // Takes 1 on this thread, which frees the slot and makes this the receiver's thread. The send
    // of 2 then fills the slot without waiting, so it is the send of 3 that trips the check.
    run_io(io, [&rx = rx]() -> asio::awaitable<void> { co_await rx.receive(); }());
    ASSERT_TRUE(tx.blocking_send(2).has_value()) << "room for one: no wait, no check";
    (void)tx.blocking_send(3);
  };
  EXPECT_DEATH(send_on_the_receivers_thread(), "blocking_send on the receiver's thread");
#endif
}

}  // namespace
}  // namespace jorv::async
