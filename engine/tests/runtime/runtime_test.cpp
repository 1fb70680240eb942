// Runtime: worker threads and their parallelism.
#include "runtime/runtime.hpp"

#include <atomic>
#include <thread>

#include "runtime_test_support.hpp"

namespace brindle::runtime::testing {
namespace {

TEST(RuntimeOptionsTest, DefaultsAndChoices) {
  EXPECT_EQ(Runtime::default_worker_threads(), std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_GE(Runtime::default_blocking_threads(), 8u);
  Runtime rt{RuntimeOptions{3, 5}};
  EXPECT_EQ(rt.worker_threads(), 3u);
  EXPECT_EQ(rt.blocking_threads(), 5u);
  Runtime defaults;
  EXPECT_EQ(defaults.worker_threads(), Runtime::default_worker_threads());
}

// Blocks its worker until `count` tasks have arrived (or 2 s have passed).
Task<bool> rendezvous(std::atomic<int>& arrived, int count) {
  ++arrived;
  const auto deadline = Clock::now() + 2s;
  while (arrived.load() < count && Clock::now() < deadline) std::this_thread::yield();
  co_return arrived.load() >= count;
}

TEST(RuntimeWorkers, RunTasksInParallel) {
  Runtime rt{RuntimeOptions{4, 1}};
  std::atomic<int> arrived{0};
  std::vector<TaskHandle<bool>> tasks;
  for (int i = 0; i < 4; ++i) tasks.push_back(rt.spawn(rendezvous(arrived, 4)));
  for (auto& t : tasks) {
    auto met = std::move(t).wait();
    ASSERT_TRUE(met);
    EXPECT_TRUE(*met);
  }
}

TEST(RuntimeWorkers, ShutdownIsIdempotent) {
  Runtime rt{RuntimeOptions{2, 1}};
  auto value = rt.block_on([]() -> Task<int> { co_return 4; }());
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 4);
  rt.shutdown();
  rt.shutdown();
}

}  // namespace
}  // namespace brindle::runtime::testing
