// The blocking pool: threads only as jobs need them, up to the cap, and
// none left once they have been idle.
#include "runtime/detail/blocking_pool.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "runtime_test_support.hpp"

namespace brindle::runtime::testing {
namespace {

using detail::BlockingPool;

// Holds every job that enters until it is opened.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mutex_);
    ++inside_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    --inside_;
  }
  bool wait_inside(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return inside_ == n; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int inside_ = 0;
  bool open_ = false;
};

bool eventually_true(const std::function<bool()>& pred) {
  const auto deadline = Clock::now() + 5s;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(BlockingPoolTest, StartsAThreadOnlyForAJobThatFindsEveryThreadBusy) {
  BlockingPool pool(3);
  EXPECT_EQ(pool.threads(), 0u);
  Gate gate;
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) {
    pool.post([&] {
      gate.pass();
      ++done;
    });
  }
  // Three at once, the cap; the fourth waits for one of them.
  ASSERT_TRUE(gate.wait_inside(3));
  EXPECT_EQ(pool.threads(), 3u);
  gate.open();
  ASSERT_TRUE(eventually_true([&] { return done == 4; }));
  EXPECT_EQ(pool.threads(), 3u);

  // A thread that has come free takes the next job: no fourth thread.
  pool.post([&] { ++done; });
  ASSERT_TRUE(eventually_true([&] { return done == 5; }));
  EXPECT_EQ(pool.threads(), 3u);
}

TEST(BlockingPoolTest, IdleThreadsEndAndTheNextJobStartsOneAgain) {
  BlockingPool pool(2, 20ms);
  std::atomic<int> done{0};
  pool.post([&] { ++done; });
  pool.post([&] { ++done; });
  ASSERT_TRUE(eventually_true([&] { return done == 2; }));
  EXPECT_TRUE(eventually_true([&] { return pool.threads() == 0; }));
  pool.post([&] { ++done; });
  EXPECT_TRUE(eventually_true([&] { return done == 3; }));
}

TEST(BlockingPoolTest, JoinRunsQueuedJobsAndDropsLaterOnes) {
  BlockingPool pool(1);
  Gate gate;
  std::atomic<int> done{0};
  pool.post([&] { gate.pass(); });
  pool.post([&] { ++done; });
  ASSERT_TRUE(gate.wait_inside(1));
  std::thread joiner([&] { pool.join(); });
  gate.open();
  joiner.join();
  EXPECT_EQ(done, 1);
  EXPECT_EQ(pool.threads(), 0u);
  pool.post([&] { ++done; });
  EXPECT_EQ(done, 1);
}

// A job that throws ends neither its thread nor the pool.
TEST(BlockingPoolTest, JobThatThrowsLeavesThePoolWorking) {
  BlockingPool pool(1);
  std::atomic<int> done{0};
  pool.post([] { throw std::runtime_error("lost"); });
  pool.post([&] { ++done; });
  EXPECT_TRUE(eventually_true([&] { return done == 1; }));
}

// Through the Runtime: blocking calls run side by side up to the cap.
TEST(BlockingPoolTest, RunBlockingCallsRunInParallelUpToTheCap) {
  Runtime rt{RuntimeOptions{2, 3}};
  Gate gate;
  std::vector<TaskHandle<void>> calls;
  for (int i = 0; i < 3; ++i) {
    calls.push_back(rt.spawn([](Gate* g) -> Task<void> {
      auto call = [g] { g->pass(); };
      co_await run_blocking(call);
    }(&gate)));
  }
  EXPECT_TRUE(gate.wait_inside(3));
  gate.open();
  for (auto& c : calls) EXPECT_TRUE(std::move(c).wait());
}

}  // namespace
}  // namespace brindle::runtime::testing
