#include "agent/async/blocking_pool.h"

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "tests/agent/support/log_capture.h"

namespace jorv::async {
namespace {

using namespace std::chrono_literals;
using jorv::testing::LogCapture;

constexpr auto kPatience = 30s;

// Jobs that hold their thread until the test lets them go, and record the order they started in.
class Holds {
 public:
  ~Holds() { release_all(); }
  // A job that notes `name` when it starts and then holds its thread.
  std::function<void()> job(std::string name) {
    return [this, name] {
      std::unique_lock l(m_);
      started_.push_back(name);
      changed_.notify_all();
      changed_.wait(l, [&] { return released_ || let_go_.contains(name); });
    };
  }
  bool wait_started(std::size_t n) {
    std::unique_lock l(m_);
    return changed_.wait_for(l, kPatience, [&] { return started_.size() >= n; });
  }
  std::vector<std::string> started() {
    std::lock_guard l(m_);
    return started_;
  }
  void release(const std::string& name) {
    std::lock_guard l(m_);
    let_go_.insert(name);
    changed_.notify_all();
  }
  void release_all() {
    std::lock_guard l(m_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable changed_;
  std::vector<std::string> started_;
  std::set<std::string> let_go_;
  bool released_ = false;
};

void post(BlockingPool& pool, BlockingPool::Lane lane, std::function<void()> fn) { pool.post(lane, PoolTask(std::move(fn))); }

std::size_t threads_of_this_process() {
  std::size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
    ::closedir(dir);
  }
  return n;
}

bool eventually(const std::function<bool()>& done) {
  for (auto give_up = std::chrono::steady_clock::now() + kPatience; !done();) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Every job that blocks gets a thread of its own: none waits for another to finish.
TEST(BlockingPool, GrowsSoThatEveryBlockedJobRunsAtOnce) {
  constexpr std::size_t kJobs = 64;
  BlockingPool pool;
  Holds holds;
  for (std::size_t i = 0; i < kJobs; ++i) {
    post(pool, BlockingPool::Lane::ordinary, holds.job("job-" + std::to_string(i)));
  }
  EXPECT_TRUE(holds.wait_started(kJobs)) << "only " << holds.started().size() << " of the jobs ran";
  EXPECT_EQ(pool.counts().threads, kJobs);
  EXPECT_EQ(pool.counts().queued, 0u);
  holds.release_all();
  pool.join();
  EXPECT_EQ(pool.counts().threads, 0u);
}

// At the cap, ordinary jobs leave the reserve free and queue; priority work still gets a thread,
// and a thread that comes free takes queued priority work before queued ordinary work.
TEST(BlockingPool, PriorityWorkNeverWaitsBehindOrdinaryJobs) {
  BlockingPool pool({.max_threads = 8, .priority_reserve = 2, .keep_alive = 10s});
  Holds holds;
  for (int i = 0; i < 10; ++i) post(pool, BlockingPool::Lane::ordinary, holds.job("job-" + std::to_string(i)));
  ASSERT_TRUE(holds.wait_started(6));
  EXPECT_EQ(pool.counts().queued, 4u) << "ordinary jobs took the reserve";

  // Both reserved threads taken by priority work that holds on too.
  post(pool, BlockingPool::Lane::priority, holds.job("priority-held-1"));
  post(pool, BlockingPool::Lane::priority, holds.job("priority-held-2"));
  ASSERT_TRUE(holds.wait_started(8));
  EXPECT_EQ(pool.counts().threads, 8u);

  // Every thread is busy: the next priority step queues, ahead of the four jobs queued before it.
  std::atomic<bool> step_ran{false};
  post(pool, BlockingPool::Lane::priority, [&] { step_ran = true; });
  holds.release("job-0");
  EXPECT_TRUE(eventually([&] { return step_ran.load(); })) << "the freed thread took an ordinary job first";
  // Then the queued jobs again, one for the job that ended.
  EXPECT_TRUE(holds.wait_started(9));
  EXPECT_EQ(pool.counts().queued, 3u);
  EXPECT_EQ(pool.counts().threads, 8u) << "the cap holds";

  holds.release_all();
  pool.join();
  EXPECT_EQ(holds.started().size(), 12u);
}

// An idle thread takes the next work rather than a new one starting; after the keep-alive it ends,
// so a burst leaves no threads behind.
TEST(BlockingPool, ReusesIdleThreadsAndRetiresThemAfterTheKeepAlive) {
  const std::size_t baseline = threads_of_this_process();
  BlockingPool pool({.max_threads = 512, .priority_reserve = 8, .keep_alive = 200ms});

  std::set<std::thread::id> ran_on;
  for (int i = 0; i < 20; ++i) {
    std::promise<std::thread::id> done;
    auto finished = done.get_future();
    boost::asio::post(pool, [&] { done.set_value(std::this_thread::get_id()); });
    ran_on.insert(finished.get());
    ASSERT_TRUE(eventually([&] { return pool.counts().idle == 1; }));
  }
  EXPECT_EQ(ran_on.size(), 1u) << "one after another, the work ran on one thread";

  Holds holds;
  for (int i = 0; i < 32; ++i) post(pool, BlockingPool::Lane::ordinary, holds.job("burst-" + std::to_string(i)));
  ASSERT_TRUE(holds.wait_started(32));
  EXPECT_GE(threads_of_this_process(), baseline + 32);
  holds.release_all();

  EXPECT_TRUE(eventually([&] { return pool.counts().threads == 0; })) << pool.counts().threads << " threads stayed";
  EXPECT_TRUE(eventually([&] { return threads_of_this_process() <= baseline; }))
      << threads_of_this_process() << " threads against " << baseline << " before";
}

// An exception escaping a job is a panic: reported, and the thread goes on serving.
TEST(BlockingPool, APanickingJobIsReportedAndThePoolServesOn) {
  LogCapture logs;
  BlockingPool pool({.max_threads = 1, .priority_reserve = 0, .keep_alive = 10s});
  std::atomic<bool> later_ran{false};
  ::testing::internal::CaptureStderr();
  boost::asio::post(pool, [] { throw std::runtime_error("job broke"); });
  boost::asio::post(pool, [&] { later_ran = true; });
  pool.join();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(later_ran);
  const auto panics = logs.matching_lines("process panicked");
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0].level, log::Level::Error);
  EXPECT_TRUE(panics[0].text.ends_with(":\njob broke")) << panics[0].text;
  EXPECT_NE(err.find("thread 'jorv-blocking' panicked at "), std::string::npos) << err;
}

TEST(BlockingPool, JoinWaitsForEveryPostedJobAndThePoolWorksAfterwards) {
  BlockingPool pool;
  std::atomic<int> done{0};
  for (int round = 1; round <= 2; ++round) {
    for (int i = 0; i < 100; ++i) {
      boost::asio::post(pool.get_executor(), [&] {
        std::this_thread::sleep_for(1ms);
        ++done;
      });
    }
    pool.join();
    EXPECT_EQ(done.load(), 100 * round);
    EXPECT_EQ(pool.counts().threads, 0u);
  }
}

}  // namespace
}  // namespace jorv::async
