// The blocking pool: threads started on demand up to the cap, retired after their keep-alive, and
// the priority lane's reserve.

#include "agent/async/blocking_pool.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/logging/crashlog.h"
#include "agent/logging/log.h"
#include "agent/logging/log_targets.h"

namespace jorv::async {

namespace {
constexpr const char* kThreadName = "jorv-blocking";
}  // namespace

// Every field is guarded by `mutex`. A thread is counted in `waking` from the moment it is
// started or woken for work until it looks at the queues, so work that is already promised a
// thread does not start another.
struct BlockingPool::State : std::enable_shared_from_this<State> {
  struct IdleSlot {
    std::condition_variable cv;
    bool woken = false;
  };

  explicit State(BlockingPoolLimits l)
      : limits(l),
        ordinary_cap(std::max<std::size_t>(1, l.max_threads > l.priority_reserve ? l.max_threads - l.priority_reserve : 1)) {
    limits.max_threads = std::max<std::size_t>(1, limits.max_threads);
  }

  BlockingPoolLimits limits;
  const std::size_t ordinary_cap;
  mutable std::mutex mutex;
  std::deque<PoolTask> priority_queue, ordinary_queue;
  std::size_t threads = 0, waking = 0, running_ordinary = 0;
  std::vector<IdleSlot*> idle;  // the most recently idle last: it is woken first, the others retire
  bool joining = false;
  std::condition_variable all_ended;

  std::size_t runnable() const {
    return priority_queue.size() + std::min(ordinary_queue.size(), ordinary_cap - running_ordinary);
  }

  void post(Lane lane, PoolTask task) {
    std::lock_guard lock(mutex);
    (lane == Lane::priority ? priority_queue : ordinary_queue).push_back(std::move(task));
    provide_threads();
  }

  // Wakes or starts a thread for every piece of runnable work that none is on its way to yet.
  void provide_threads() {
    while (runnable() > waking) {
      if (!idle.empty()) {
        IdleSlot* slot = idle.back();
        idle.pop_back();
        slot->woken = true;
        ++waking;
        slot->cv.notify_one();
      } else if (threads >= limits.max_threads || !start_thread()) {
        return;
      }
    }
  }

  bool start_thread() {
    ++threads;
    ++waking;
    try {
      std::thread([self = shared_from_this()] { self->serve(); }).detach();
      return true;
    } catch (const std::system_error& e) {
      --threads;
      --waking;
      // The work stays queued for the threads that exist, or for the next post.
      log::warn(kTaskTarget, "blocking pool could not start a thread",
                {log::kv("threads", static_cast<uint64_t>(threads)), log::kv("error", std::string(e.what()))});
      return false;
    }
  }

  // The next piece of work this thread may run, priority first; an ordinary one only within its cap.
  bool take(PoolTask& task, Lane& lane) {
    if (!priority_queue.empty()) {
      task = std::move(priority_queue.front());
      priority_queue.pop_front();
      lane = Lane::priority;
      return true;
    }
    if (!ordinary_queue.empty() && running_ordinary < ordinary_cap) {
      task = std::move(ordinary_queue.front());
      ordinary_queue.pop_front();
      ++running_ordinary;
      lane = Lane::ordinary;
      return true;
    }
    return false;
  }

  void serve() {
    pthread_setname_np(pthread_self(), kThreadName);
    std::unique_lock lock(mutex);
    --waking;
    for (;;) {
      PoolTask task;
      Lane lane = Lane::ordinary;
      if (take(task, lane)) {
        lock.unlock();
        run(task);
        task = PoolTask();  // what the work owned goes before the lock is taken again
        lock.lock();
        if (lane == Lane::ordinary) --running_ordinary;
        continue;
      }
      if (joining || !wait_idle(lock)) break;
    }
    if (--threads == 0) all_ended.notify_all();
  }

  // Parks the thread until work is handed to it (true) or its keep-alive passed (false).
  bool wait_idle(std::unique_lock<std::mutex>& lock) {
    IdleSlot slot;
    idle.push_back(&slot);
    const bool woken =
        slot.cv.wait_until(lock, std::chrono::steady_clock::now() + limits.keep_alive, [&] { return slot.woken; });
    if (!woken) {
      idle.erase(std::find(idle.begin(), idle.end(), &slot));
      return false;
    }
    --waking;
    return true;
  }

  static void run(PoolTask& task) {
    try {
      task();
    } catch (...) {
      report_panic(panic_info_from(std::current_exception()), kThreadName);
    }
  }

  void join() {
    std::unique_lock lock(mutex);
    joining = true;
    for (IdleSlot* slot : idle) {
      slot->woken = true;
      ++waking;
      slot->cv.notify_one();
    }
    idle.clear();
    all_ended.wait(lock, [&] { return threads == 0; });
    joining = false;
  }
};

BlockingPool::BlockingPool(BlockingPoolLimits limits) : state_(std::make_shared<State>(limits)) {}

BlockingPool::~BlockingPool() { join(); }

void BlockingPool::post(Lane lane, PoolTask task) { state_->post(lane, std::move(task)); }

void BlockingPool::join() { state_->join(); }

BlockingPool::Counts BlockingPool::counts() const {
  std::lock_guard lock(state_->mutex);
  return {state_->threads, state_->idle.size(), state_->priority_queue.size() + state_->ordinary_queue.size()};
}

const BlockingPoolLimits& BlockingPool::limits() const { return state_->limits; }

}  // namespace jorv::async
