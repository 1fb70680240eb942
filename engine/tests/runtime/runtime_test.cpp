// Runtime: worker threads and their parallelism.
#include "runtime/runtime.hpp"

#include <sched.h>

#include <atomic>
#include <thread>

#include "runtime_test_support.hpp"
#include "support/allowed_cpus.hpp"

namespace brindle::runtime::testing {
namespace {

std::size_t allowed_cores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  EXPECT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  return static_cast<std::size_t>(CPU_COUNT(&allowed));
}

TEST(RuntimeOptionsTest, DefaultsAndChoices) {
  EXPECT_EQ(Runtime::default_worker_threads(), allowed_cores());
  EXPECT_GE(Runtime::default_blocking_threads(), 8u);
  Runtime rt{RuntimeOptions{3, 5}};
  EXPECT_EQ(rt.worker_threads(), 3u);
  EXPECT_EQ(rt.blocking_threads(), 5u);
  Runtime defaults;
  EXPECT_EQ(defaults.worker_threads(), Runtime::default_worker_threads());
}

// Pinned to two cores (taskset -c 0,1) the runtime still started one worker
// per core of the machine, all contending for two.
TEST(RuntimeOptionsTest, WorkersFollowTheAffinityMaskNotTheMachine) {
  std::size_t workers = 0;
  std::size_t pinned = 0;
  // Affinity is per thread, and a new thread inherits it: pin one alone.
  std::thread probe([&] {
    cpu_set_t two = ::brindle::testing::first_allowed_cpus(2);
    ASSERT_EQ(::sched_setaffinity(0, sizeof two, &two), 0);
    pinned = static_cast<std::size_t>(CPU_COUNT(&two));
    Runtime rt;
    workers = rt.worker_threads();
  });
  probe.join();
  EXPECT_EQ(workers, pinned);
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
