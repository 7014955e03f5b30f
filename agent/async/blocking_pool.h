#pragma once

// The runtime's pool for blocking work: threads are started when work arrives and none is idle,
// up to a cap (512), and an idle thread ends after a keep-alive, so an idle daemon holds none of
// the threads a burst needed.
//
// Two lanes share the threads. The ordinary lane carries detached jobs of any length (a scan of
// updates that hangs, a download); it may never hold more than the cap minus a reserve. The
// priority lane carries the short blocking steps the connection itself waits on (collectors, the
// capability probe, configuration load and save); its work is taken before any queued ordinary
// work and the reserve is kept for it, so it never waits behind jobs.
//
// Usable as an Asio execution context: `asio::post(pool, fn)`, `pool.get_executor()` (ordinary
// lane) and `pool.priority_executor()` are callable from any thread. Work runs on the pool's own
// threads; an exception escaping it is reported as a panic and the thread goes on serving.
// `join` (and destruction) waits until every piece of work posted before it has run.

#include <chrono>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>

namespace jorv::async {

// The pool's sizing, in one place so tests can shrink it.
struct BlockingPoolLimits {
  std::size_t max_threads = 512;
  // Threads ordinary work may never take: the priority lane's guaranteed room.
  std::size_t priority_reserve = 8;
  std::chrono::steady_clock::duration keep_alive = std::chrono::seconds(10);
};

// One piece of work, move-only.
class PoolTask {
 public:
  PoolTask() = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, PoolTask>>>
  explicit PoolTask(F&& f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}
  explicit operator bool() const { return impl_ != nullptr; }
  void operator()() { impl_->run(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F f) : fn(std::move(f)) {}
    void run() override { fn(); }
    F fn;
  };
  std::unique_ptr<Base> impl_;
};

class BlockingPool : public boost::asio::execution_context {
 public:
  enum class Lane { ordinary, priority };
  struct Counts {
    std::size_t threads = 0;  // alive now
    std::size_t idle = 0;     // alive and waiting for work
    std::size_t queued = 0;   // posted and not started
  };
  class executor_type;

  explicit BlockingPool(BlockingPoolLimits limits = {});
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  executor_type get_executor() noexcept;
  executor_type priority_executor() noexcept;

  void post(Lane lane, PoolTask task);
  // Waits until the work posted so far has run and every thread has ended. Idempotent; the pool
  // takes work again afterwards. Never call it from work running on the pool.
  void join();
  Counts counts() const;
  const BlockingPoolLimits& limits() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A standard Asio executor for one lane of the pool.
class BlockingPool::executor_type {
 public:
  executor_type(BlockingPool& pool, Lane lane) noexcept : pool_(&pool), lane_(lane) {}

  template <class F>
  void execute(F&& f) const {
    pool_->post(lane_, PoolTask(std::forward<F>(f)));
  }
  BlockingPool& query(boost::asio::execution::context_t) const noexcept { return *pool_; }
  static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
    return boost::asio::execution::blocking.never;
  }
  executor_type require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }
  bool operator==(const executor_type&) const noexcept = default;

  BlockingPool& pool() const noexcept { return *pool_; }
  Lane lane() const noexcept { return lane_; }

 private:
  BlockingPool* pool_;
  Lane lane_;
};

inline BlockingPool::executor_type BlockingPool::get_executor() noexcept { return {*this, Lane::ordinary}; }
inline BlockingPool::executor_type BlockingPool::priority_executor() noexcept { return {*this, Lane::priority}; }

}  // namespace jorv::async
