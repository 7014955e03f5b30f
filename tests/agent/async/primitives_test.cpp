#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "agent/async/async_mutex.h"
#include "agent/async/blocking.h"
#include "agent/async/blocking_loop.h"
#include "agent/async/blocking_pool.h"
#include "agent/async/periodic_timer.h"
#include "agent/async/spawn.h"
#include "agent/async/watch.h"
#include "agent/logging/crashlog.h"
#include "agent/logging/log.h"
#include "tests/agent/support/log_capture.h"
#include "tests/agent/support/run_io.h"

namespace jorv::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using jorv::testing::LogCapture;
using jorv::testing::pump;
using jorv::testing::run_io;

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Captures log lines for the duration of a test.
TEST(WatchCell, WaiterSeesTheLatestValueAndCloseEndsTheWait) {
  asio::io_context io;
  WatchCell<int> cell(0);
  std::vector<int> seen;
  bool ended = false;
  asio::co_spawn(
      io,
      [cell, &seen, &ended]() mutable -> asio::awaitable<void> {
        uint64_t version = 0;
        while (auto v = co_await cell.changed(version)) {
          seen.push_back(v->value);
          version = v->version;
        }
        ended = true;
      },
      asio::detached);
  pump(io);
  cell.set(1);
  cell.set(2);  // both before the waiter runs: it sees only the latest
  pump(io);
  cell.set(3);
  pump(io);
  cell.close();
  cell.set(4);  // ignored once closed
  pump(io);
  EXPECT_EQ(seen, (std::vector<int>{2, 3}));
  EXPECT_TRUE(ended);
  EXPECT_EQ(cell.get(), 3);
}

TEST(WatchCell, WaitForChecksTheCurrentValueFirstAndIsCancellable) {
  asio::io_context io;
  WatchCell<int> cell(5);
  EXPECT_TRUE(run_io(io, cell.wait_for([](int v) { return v == 5; })));

  asio::cancellation_signal cancel;
  bool aborted = false;
  asio::co_spawn(io, cell.wait_for([](int v) { return v > 100; }),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, bool) { aborted = e != nullptr; }));
  io.restart();
  pump(io);
  cancel.emit(asio::cancellation_type::terminal);
  pump(io);
  EXPECT_TRUE(aborted);
}

TEST(AsyncMutex, HolderMayWaitWhileOthersQueueInOrder) {
  asio::io_context io;
  AsyncMutex mutex;
  std::vector<std::string> trace;
  auto worker = [&](std::string name) -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    trace.push_back(name + " in");
    co_await sleep_for(5ms);  // held across a suspension
    trace.push_back(name + " out");
  };
  asio::co_spawn(io, worker("a"), asio::detached);
  asio::co_spawn(io, worker("b"), asio::detached);
  asio::co_spawn(io, worker("c"), asio::detached);
  io.run_for(jorv::testing::kTestLimit);
  EXPECT_EQ(trace, (std::vector<std::string>{"a in", "a out", "b in", "b out", "c in", "c out"}));
  EXPECT_TRUE(mutex.try_lock().owns_lock());
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueue) {
  asio::io_context io;
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held.owns_lock());
  asio::cancellation_signal cancel;
  bool aborted = false, second_got_it = false;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { auto g = co_await mutex.lock(); },
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { aborted = e != nullptr; }));
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto g = co_await mutex.lock();
        second_got_it = true;
      },
      asio::detached);
  pump(io);
  cancel.emit(asio::cancellation_type::terminal);
  pump(io);
  EXPECT_TRUE(aborted);
  held.unlock();
  pump(io);
  EXPECT_TRUE(second_got_it);
  EXPECT_TRUE(mutex.try_lock().owns_lock()) << "the second waiter released it again";
}

TEST(Guarded, AccessGoesThroughTheLock) {
  asio::io_context io;
  Guarded<std::vector<int>> list;
  auto add = [&](int v) -> asio::awaitable<void> {
    auto access = co_await list.lock();
    co_await sleep_for(1ms);
    access->push_back(v);
  };
  for (int i = 0; i < 5; ++i) asio::co_spawn(io, add(i), asio::detached);
  io.run_for(jorv::testing::kTestLimit);
  auto result = run_io(io, [&]() -> asio::awaitable<std::vector<int>> { co_return *(co_await list.lock()); }());
  EXPECT_EQ(result, (std::vector<int>{0, 1, 2, 3, 4}));
}

// What escapes a task is a panic and is reported as one: located where it was thrown for a panic
// and where the task was spawned for anything else, with the payload's text when it has one. A
// task ended by cancellation is no panic.
TEST(SpawnLogged, EscapedExceptionIsReportedAsAPanicAndCancellationOnlyAtDebug) {
  const unsigned spawned_on = std::source_location::current().line() + 2;
  auto spawn = [](asio::io_context& io, std::function<void()> body) {
    spawn_logged(io.get_executor(), "exploder", [](std::function<void()> body) -> asio::awaitable<void> {
      body();
      co_return;
    }(std::move(body)));
  };
  unsigned panicked_on = 0;
  const struct {
    const char* name;
    std::function<void()> body;
    std::function<unsigned()> line;
    std::string payload;  // empty: none
  } cases[] = {
      {"an exception", [] { throw std::runtime_error("the widget broke"); }, [&] { return spawned_on; },
       ":\nthe widget broke"},
      {"a panic",
       [&] {
         panicked_on = std::source_location::current().line() + 1;
         panic("invariant gone");
       },
       [&] { return panicked_on; }, ":\ninvariant gone"},
      {"a payload that is not text", [] { throw 42; }, [&] { return spawned_on; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    asio::io_context io;
    spawn(io, c.body);
    ::testing::internal::CaptureStderr();
    io.run();
    const std::string err = ::testing::internal::GetCapturedStderr();
    const auto panics = logs.matching_lines("process panicked");
    ASSERT_EQ(panics.size(), 1u);
    EXPECT_EQ(panics[0].level, log::Level::Error);
    const std::string location = "primitives_test.cpp:" + std::to_string(c.line()) + ":";
    EXPECT_NE(panics[0].text.find("jorv_agent::crashlog: process panicked panic=panicked at "), std::string::npos)
        << panics[0].text;
    EXPECT_NE(panics[0].text.find(location), std::string::npos) << panics[0].text;
    if (c.payload.empty()) {
      EXPECT_EQ(panics[0].text.find('\n'), std::string::npos) << panics[0].text;
    } else {
      EXPECT_TRUE(panics[0].text.ends_with(c.payload)) << panics[0].text;
    }
    EXPECT_FALSE(logs.contains("task failed"));
    EXPECT_NE(err.find("panicked at "), std::string::npos) << "no report on standard error: " << err;
  }

  LogCapture logs;
  asio::io_context io;
  auto handle = spawn_abortable(io.get_executor(), "sleeper", [](TaskHandle) -> asio::awaitable<void> {
    co_await sleep_for(1h);
  });
  pump(io);
  handle.abort();
  io.run_for(jorv::testing::kTestLimit);
  EXPECT_TRUE(handle.finished());
  EXPECT_FALSE(logs.contains("panicked"));
}

// A writer stuck in a write the peer never reads does not honour cancellation on every transport;
// the abort hook closes its socket so it always comes back.
TEST(TaskHandle, AbortHookFreesATaskStuckInAWriteAndJoinForReportsIt) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket peer(io);  // accepts and never reads
  acceptor.async_accept(peer, [](boost::system::error_code) {});
  asio::ip::tcp::socket sock(io);
  sock.connect(acceptor.local_endpoint());
  std::atomic<std::size_t> written{0};

  auto handle = spawn_abortable(io.get_executor(), "stuck-writer", [&](TaskHandle self) -> asio::awaitable<void> {
    self.on_abort([&] { sock.close(); });
    std::string chunk(1 << 20, 'x');
    for (;;) written += co_await asio::async_write(sock, asio::buffer(chunk), asio::use_awaitable);
  });
  auto outcome = run_io(io, [&]() -> asio::awaitable<std::pair<bool, bool>> {
    bool early = co_await handle.join_for(200ms);  // the peer never reads: it is stuck
    handle.abort();
    bool after = co_await handle.join_for(10s);
    co_return std::pair{early, after};
  }());
  EXPECT_FALSE(outcome.first);
  EXPECT_TRUE(outcome.second);
  EXPECT_GT(written.load(), 0u);
  EXPECT_FALSE(sock.is_open());
}

TEST(PeriodicTimer, LateTickIsNotMadeUpAndOnTimeTicksDoNotDrift) {
  asio::io_context io;
  PeriodicTimer timer(io.get_executor(), 0ms, 100ms);
  const auto start = timer.deadline();

  // On time: deadlines follow the grid.
  timer.take_tick(start);
  EXPECT_EQ(timer.deadline() - start, 100ms);
  timer.take_tick(start + 102ms);
  EXPECT_EQ(timer.deadline() - start, 200ms);

  // Late by several periods: one tick, and the next is a full period after it was taken.
  timer.take_tick(start + 750ms);
  EXPECT_EQ(timer.deadline() - start, 850ms);
  EXPECT_FALSE(timer.due(start + 800ms));
  EXPECT_TRUE(timer.due(start + 850ms));
}

TEST(PeriodicTimer, TickWaitsForTheFirstDelayThenThePeriod) {
  asio::io_context io;
  using clock = std::chrono::steady_clock;
  // The first delay counts from the timer's creation, not from when the task starts running.
  const auto t0 = clock::now();
  PeriodicTimer timer(io.get_executor(), 30ms, 20ms);
  struct Seen {
    clock::duration first;
    clock::duration next_after_late;  // from before the late tick to the deadline it set
    bool next_waited_for;
  };
  auto seen = run_io(io, [&]() -> asio::awaitable<Seen> {
    co_await timer.tick();
    auto t1 = clock::now();
    co_await sleep_for(200ms);  // busy for ten periods
    const auto before_late = clock::now();
    co_await timer.tick();      // one tick at once ...
    const auto next = timer.deadline();
    co_await timer.tick();      // ... then a full period after it was taken
    co_return Seen{t1 - t0, next - before_late, clock::now() >= next};
  }());
  EXPECT_GE(seen.first, 30ms);
  // Measured from the timer's own deadline: a clock read after the late tick returns can come
  // milliseconds after the tick was taken on a busy machine.
  EXPECT_GE(seen.next_after_late, 20ms);
  EXPECT_TRUE(seen.next_waited_for);
}

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheTaskThread) {
  asio::io_context io;
  asio::thread_pool pool(2);
  auto io_thread = std::this_thread::get_id();
  struct Seen {
    std::thread::id work, resumed;
    int value = 0;
    bool rethrown = false;
  };
  auto seen = run_io(io, [&]() -> asio::awaitable<Seen> {
    Seen s;
    s.value = co_await run_blocking(pool.get_executor(), [&] {
      s.work = std::this_thread::get_id();
      return 42;
    });
    s.resumed = std::this_thread::get_id();
    try {
      co_await run_blocking(pool.get_executor(), []() -> void { throw std::runtime_error("blocking failure"); });
    } catch (const std::runtime_error& e) {
      s.rethrown = std::string(e.what()) == "blocking failure";
    }
    co_return s;
  }());
  EXPECT_EQ(seen.value, 42);
  EXPECT_NE(seen.work, io_thread);
  EXPECT_EQ(seen.resumed, io_thread);
  EXPECT_TRUE(seen.rethrown);
  pool.join();
}

// Cancelling a task that waits for blocking work: work that takes a stop token is told to stop
// and the wait ends with operation_aborted as soon as it has returned; other work runs to its end
// first, since it may use the task's locals.
TEST(RunBlocking, CancellationStopsStoppableWorkAndAlwaysWaitsForTheWorkToReturn) {
  for (bool stoppable : {true, false}) {
    SCOPED_TRACE(stoppable ? "stoppable" : "not stoppable");
    asio::io_context io;
    BlockingPool pool;
    std::atomic<bool> started{false}, returned{false}, told_to_stop{false};
    std::optional<bool> aborted;
    auto handle = spawn_abortable(io.get_executor(), "waiter", [&](TaskHandle) -> asio::awaitable<void> {
      try {
        if (stoppable) {
          co_await run_blocking(pool.get_executor(), [&](std::stop_token stop) {
            started = true;
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock l(m);
            cv.wait_for(l, stop, 30s, [] { return false; });
            told_to_stop = stop.stop_requested();
            returned = true;
          });
        } else {
          co_await run_blocking(pool.get_executor(), [&] {
            started = true;
            std::this_thread::sleep_for(200ms);
            returned = true;
          });
        }
        aborted = false;
      } catch (const boost::system::system_error& e) {
        aborted = e.code() == asio::error::operation_aborted;
        throw;
      }
    });
    std::optional<bool> returned_before_end;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          while (!started) co_await sleep_for(1ms);
          handle.abort();
          co_await handle.join();
          returned_before_end = returned.load();
        },
        asio::detached);
    const auto start = std::chrono::steady_clock::now();
    io.run_for(jorv::testing::kTestLimit);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(returned_before_end, std::optional<bool>(true));
    EXPECT_EQ(told_to_stop.load(), stoppable);
    // Work that cannot be stopped has run to its end; the task sees its cancellation after it.
    EXPECT_EQ(aborted, std::optional<bool>(stoppable));
  }
}

TEST(RunBlocking, OtherTasksKeepRunningWhileBlockingWorkWaits) {
  asio::io_context io;
  asio::thread_pool pool(1);
  std::atomic<bool> release{false};
  int ticks = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (!release) {
          co_await sleep_for(1ms);
          if (++ticks == 20) release = true;
        }
      },
      asio::detached);
  run_io(io, [&]() -> asio::awaitable<void> {
    co_await run_blocking(pool.get_executor(), [&] {
      while (!release) std::this_thread::sleep_for(1ms);
    });
  }());
  EXPECT_GE(ticks, 20);
  pool.join();
}

// Awaits `body` on a thread of its own or on `pool`.
template <class Body>
asio::awaitable<LoopEnd<std::invoke_result_t<Body&>>> await_loop_on(bool own_thread, BlockingPool& pool,
                                                                    std::shared_ptr<std::atomic<bool>> stop, Body body) {
  if (own_thread) {
    auto running = run_blocking_loop(kOwnThread, std::move(stop), std::move(body));
    co_return co_await std::move(running);
  }
  auto running = run_blocking_loop(pool.get_executor(), std::move(stop), std::move(body));
  co_return co_await std::move(running);
}

TEST(BlockingLoop, GivesTheLoopsResultOrTheTextOfWhatItThrewWhileTheIoThreadServes) {
  for (bool own_thread : {true, false}) {
    SCOPED_TRACE(own_thread ? "own thread" : "pool");
    asio::io_context io;
    BlockingPool pool;
    const auto io_thread = std::this_thread::get_id();
    std::atomic<bool> served{false};
    std::thread::id loop_thread;
    // The loop ends only once a handler has run on the I/O thread meanwhile.
    auto body = [&] {
      loop_thread = std::this_thread::get_id();
      asio::post(io, [&] { served = true; });
      while (!served) std::this_thread::sleep_for(1ms);
      return 42;
    };
    auto end = run_io(io, await_loop_on(own_thread, pool, std::make_shared<std::atomic<bool>>(false), body));
    EXPECT_EQ(end.value, std::optional<int>(42));
    EXPECT_FALSE(end.panic);
    EXPECT_NE(loop_thread, io_thread);

    struct Case {
      const char* name;
      std::function<int()> body;
      std::string panic;
    };
    const Case cases[] = {
        {"exception", []() -> int { throw std::runtime_error("capture exploded"); }, "capture exploded"},
        {"not an exception", []() -> int { throw 7; }, "non-string panic payload"},
    };
    for (const Case& c : cases) {
      auto thrown = run_io(io, await_loop_on(own_thread, pool, std::make_shared<std::atomic<bool>>(false), c.body));
      EXPECT_FALSE(thrown.value) << c.name;
      EXPECT_EQ(thrown.panic, std::optional<std::string>(c.panic)) << c.name;
    }
    pool.join();
  }
}

// Cancelling the awaiting task sets the stop flag; the task resumes normally, with the loop's
// result, only once the loop has returned and its captures are gone, so the loop may borrow what
// the task owns.
TEST(BlockingLoop, CancellationSetsTheStopFlagAndTheTaskResumesAfterTheLoopHasEnded) {
  for (bool own_thread : {true, false}) {
    SCOPED_TRACE(own_thread ? "own thread" : "pool");
    asio::io_context io;
    BlockingPool pool;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> started{false};
    struct Seen {
      std::optional<int> turns;
      bool borrowed_intact = false;
      bool captures_gone = false;
    };
    std::optional<Seen> seen;
    auto task = [&]() -> asio::awaitable<void> {
      std::string owned = "owned by the task";
      auto capture = std::make_shared<int>(0);
      std::weak_ptr<int> watched = capture;
      auto body = [&owned, &started, stop, capture = std::move(capture)] {
        started = true;
        int turns = 0;
        while (!stop->load()) {
          std::this_thread::sleep_for(1ms);
          ++turns;
        }
        // Still running after the flag: the task must not have resumed yet.
        std::this_thread::sleep_for(50ms);
        owned += ", borrowed to the end";
        return turns;
      };
      auto running = await_loop_on(own_thread, pool, stop, std::move(body));
      auto end = co_await std::move(running);
      seen = Seen{end.value, owned == "owned by the task, borrowed to the end", watched.expired()};
    };
    asio::cancellation_signal cancel;
    asio::co_spawn(io, task(), asio::bind_cancellation_slot(cancel.slot(), [](std::exception_ptr) {}));
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor);
          while (!started) {
            timer.expires_after(1ms);
            co_await timer.async_wait(asio::use_awaitable);
          }
          cancel.emit(asio::cancellation_type::terminal);
        },
        asio::detached);
    io.run_for(jorv::testing::kTestLimit);
    ASSERT_TRUE(seen) << "the task resumed after its cancellation";
    EXPECT_TRUE(seen->turns) << "resumed with the loop's result, not aborted";
    EXPECT_TRUE(seen->borrowed_intact);
    EXPECT_TRUE(seen->captures_gone);
    EXPECT_TRUE(stop->load());
    pool.join();
  }
}

}  // namespace
}  // namespace jorv::async
