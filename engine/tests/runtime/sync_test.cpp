// AsyncRwLock, AsyncMutex and AsyncSemaphore: fairness, exclusion,
// cancellation of queued waiters, release from any thread.
#include "runtime/sync.hpp"

#include <atomic>
#include <memory>
#include <thread>

#include <boost/asio/post.hpp>

#include "runtime_test_support.hpp"

namespace brindle::runtime::testing {
namespace {

Task<void> yield_now() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

void note_max(std::atomic<int>& max, int value) {
  int seen = max.load();
  while (value > seen && !max.compare_exchange_weak(seen, value)) {
  }
}

// ---- AsyncRwLock -----------------------------------------------------------

using RwLockTest = RuntimeTest;

Task<void> write_one(const AsyncRwLock<int>& lock, EventLog& log) {
  auto guard = co_await lock.write();
  log.add("writer granted");
  *guard = 1;
  co_await sleep_for(20ms);
  log.add("writer releases");
}

Task<int> read_value(const AsyncRwLock<int>& lock, EventLog& log, std::string name) {
  auto guard = co_await lock.read();
  log.add(name + " granted");
  co_return *guard;
}

TEST_F(RwLockTest, ReaderArrivingAfterQueuedWriterIsGrantedOnlyAfterTheWriter) {
  AsyncRwLock<int> lock(0);
  EventLog log;
  run([&]() -> Task<void> {
    auto first = co_await lock.read();
    const auto ex = co_await asio::this_coro::executor;
    auto writer = spawn(ex, write_one(lock, log));
    auto one_queued = [&] { return lock.queued() == 1; };
    const bool writer_queued = co_await eventually(one_queued);
    EXPECT_TRUE(writer_queued);
    auto second = spawn(ex, read_value(lock, log, "second reader"));
    auto two_queued = [&] { return lock.queued() == 2; };
    const bool reader_queued = co_await eventually(two_queued);
    EXPECT_TRUE(reader_queued);
    // Readers share the lock, yet the second reader waits behind the writer.
    co_await sleep_for(30ms);
    EXPECT_TRUE(log.events().empty());
    log.add("first reader releases");
    first.unlock();
    auto w = co_await std::move(writer).join();
    EXPECT_TRUE(w);
    auto r = co_await std::move(second).join();
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(*r, 1);  // it saw the writer's value
  });
  EXPECT_EQ(log.events(), (std::vector<std::string>{"first reader releases", "writer granted", "writer releases",
                                                    "second reader granted"}));
}

TEST_F(RwLockTest, ReadersShareTheLockWhenNoWriterWaits) {
  AsyncRwLock<int> lock(5);
  run([&]() -> Task<void> {
    auto first = co_await lock.read();
    auto second = co_await with_timeout(1s, lock.read());
    CO_ASSERT_TRUE(second);
    EXPECT_EQ(**second, 5);
    EXPECT_TRUE(lock.try_read().has_value());
    EXPECT_FALSE(lock.try_write().has_value());
  });
  EXPECT_TRUE(lock.try_write().has_value());
}

Task<bool> write_times_out(const AsyncRwLock<int>& lock, Clock::duration limit) {
  auto outcome = co_await with_timeout(limit, lock.write());
  co_return !outcome && outcome.error().timed_out();
}

TEST_F(RwLockTest, CancelledQueuedWriterLetsTheReadersBehindItIn) {
  AsyncRwLock<int> lock(0);
  EventLog log;
  run([&]() -> Task<void> {
    auto first = co_await lock.read();
    const auto ex = co_await asio::this_coro::executor;
    auto writer = spawn(ex, write_times_out(lock, 60ms));
    auto one_queued = [&] { return lock.queued() == 1; };
    const bool writer_queued = co_await eventually(one_queued);
    EXPECT_TRUE(writer_queued);
    auto second = spawn(ex, read_value(lock, log, "second reader"));
    auto two_queued = [&] { return lock.queued() == 2; };
    const bool reader_queued = co_await eventually(two_queued);
    EXPECT_TRUE(reader_queued);
    // The writer gives up; the reader behind it is granted while the first
    // reader still holds the lock.
    auto w = co_await std::move(writer).join();
    CO_ASSERT_TRUE(w);
    EXPECT_TRUE(*w);
    auto r = co_await std::move(second).join_for(1s);
    EXPECT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(lock.queued(), 0u);
  });
  // No permit was lost to the cancelled writer.
  EXPECT_TRUE(lock.try_write().has_value());
}

Task<int> read_noting_thread(const AsyncRwLock<int>& lock, std::thread::id& where) {
  auto guard = co_await lock.read();
  where = std::this_thread::get_id();
  co_return *guard;
}

TEST_F(RwLockTest, GuardReleasedOnAnotherThreadWakesTheWaiterThroughItsExecutor) {
  AsyncRwLock<int> lock(0);
  auto held = lock.try_write();
  ASSERT_TRUE(held);
  std::thread::id releaser;
  std::thread::id resumed;
  run([&]() -> Task<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto waiter = spawn(ex, read_noting_thread(lock, resumed));
    auto queued = [&] { return lock.queued() == 1; };
    const bool is_queued = co_await eventually(queued);
    EXPECT_TRUE(is_queued);
    std::thread t([&] {
      releaser = std::this_thread::get_id();
      **held = 9;
      held->unlock();
    });
    t.join();
    auto r = co_await std::move(waiter).join_for(1s);
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(*r, 9);
  });
  // Completed on a runtime worker, not inline in the releasing call.
  EXPECT_NE(resumed, releaser);
}

// ---- AsyncMutex -------------------------------------------------------------

using MutexTest = RuntimeTest;

Task<void> increment(const AsyncMutex<int>& mutex, int times, std::atomic<int>& inside, std::atomic<int>& max_inside) {
  for (int i = 0; i < times; ++i) {
    auto guard = co_await mutex.lock();
    note_max(max_inside, ++inside);
    const int value = *guard;
    if (i % 4 == 0) co_await yield_now();  // hold the lock across a wait
    *guard = value + 1;
    --inside;
  }
}

TEST_F(MutexTest, ExcludesTasksOnEveryWorker) {
  AsyncMutex<int> mutex(0);
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
  std::vector<TaskHandle<void>> tasks;
  for (int t = 0; t < 8; ++t) tasks.push_back(rt.spawn(increment(mutex, 200, inside, max_inside)));
  for (auto& task : tasks) EXPECT_TRUE(std::move(task).wait());
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ(**guard, 1600);
  EXPECT_EQ(max_inside.load(), 1);
}

Task<void> lock_and_note(const AsyncMutex<>& mutex, EventLog& log, std::string name) {
  auto guard = co_await mutex.lock();
  log.add(name);
}

TEST_F(MutexTest, GrantsInArrivalOrder) {
  AsyncMutex<> mutex;
  EventLog log;
  run([&]() -> Task<void> {
    auto held = co_await mutex.lock();
    const auto ex = co_await asio::this_coro::executor;
    std::vector<TaskHandle<void>> waiters;
    for (const char* name : {"a", "b", "c", "d"}) {
      waiters.push_back(spawn(ex, lock_and_note(mutex, log, name)));
      const auto expected = waiters.size();
      auto queued = [&] { return mutex.queued() == expected; };
      const bool is_queued = co_await eventually(queued);
      EXPECT_TRUE(is_queued);
    }
    held.unlock();
    for (auto& w : waiters) {
      auto r = co_await std::move(w).join();
      EXPECT_TRUE(r);
    }
  });
  EXPECT_EQ(log.events(), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_FALSE(mutex.is_locked());
}

// ---- AsyncSemaphore ---------------------------------------------------------

using SemaphoreTest = RuntimeTest;

Task<void> hold_permit(const AsyncSemaphore& sem, std::atomic<int>& inside, std::atomic<int>& max_inside) {
  auto permit = co_await sem.acquire();
  note_max(max_inside, ++inside);
  co_await sleep_for(5ms);
  --inside;
}

TEST_F(SemaphoreTest, NeverGrantsMoreThanItsPermits) {
  AsyncSemaphore sem(3);
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
  std::vector<TaskHandle<void>> tasks;
  for (int t = 0; t < 12; ++t) tasks.push_back(rt.spawn(hold_permit(sem, inside, max_inside)));
  for (auto& task : tasks) EXPECT_TRUE(std::move(task).wait());
  EXPECT_EQ(max_inside.load(), 3);
  EXPECT_EQ(sem.available_permits(), 3u);
}

TEST_F(SemaphoreTest, TryAcquireAndRaiiRelease) {
  AsyncSemaphore sem(1);
  {
    auto p = sem.try_acquire();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->count(), 1u);
    EXPECT_FALSE(sem.try_acquire());
    EXPECT_EQ(sem.available_permits(), 0u);
  }
  EXPECT_EQ(sem.available_permits(), 1u);
  auto p = sem.try_acquire();
  ASSERT_TRUE(p);
  SemaphorePermit moved = std::move(*p);
  EXPECT_EQ(sem.available_permits(), 0u);
  moved.release();
  EXPECT_FALSE(moved);
  EXPECT_EQ(sem.available_permits(), 1u);
}

Task<bool> acquire_times_out(const AsyncSemaphore& sem, Clock::duration limit) {
  auto outcome = co_await with_timeout(limit, sem.acquire());
  co_return !outcome && outcome.error().timed_out();
}

Task<std::size_t> acquire_count(const AsyncSemaphore& sem) {
  auto permit = co_await sem.acquire();
  co_return permit.count();
}

TEST_F(SemaphoreTest, CancelledWaiterLeavesTheQueueAndTakesNoPermit) {
  AsyncSemaphore sem(1);
  run([&]() -> Task<void> {
    auto held = co_await sem.acquire();
    const auto ex = co_await asio::this_coro::executor;
    auto cancelled = spawn(ex, acquire_times_out(sem, 40ms));
    auto one_queued = [&] { return sem.queued() == 1; };
    const bool first_queued = co_await eventually(one_queued);
    EXPECT_TRUE(first_queued);
    auto patient = spawn(ex, acquire_count(sem));
    auto two_queued = [&] { return sem.queued() == 2; };
    const bool both_queued = co_await eventually(two_queued);
    EXPECT_TRUE(both_queued);
    auto c = co_await std::move(cancelled).join();
    CO_ASSERT_TRUE(c);
    EXPECT_TRUE(*c);
    EXPECT_EQ(sem.queued(), 1u);
    held.release();
    auto p = co_await std::move(patient).join_for(1s);
    CO_ASSERT_TRUE(p);
    EXPECT_EQ(*p, 1u);
  });
  EXPECT_EQ(sem.available_permits(), 1u);
  EXPECT_EQ(sem.queued(), 0u);
}

// A free permit is taken without a trip through the scheduler; a caller
// whose cancellation has already come (and that caught it) must still be
// refused, as a queued one would be.
Task<void> acquire_after_cancellation(const AsyncSemaphore& sem, std::shared_ptr<std::atomic<bool>> took) {
  try {
    co_await sleep_for(10s);
  } catch (const boost::system::system_error&) {
  }
  auto permit = co_await sem.acquire();
  *took = true;
}

TEST_F(SemaphoreTest, FreePermitIsRefusedToACancelledCaller) {
  AsyncSemaphore sem(1);
  auto took = std::make_shared<std::atomic<bool>>(false);
  run([&]() -> Task<void> {
    auto outcome = co_await with_timeout(40ms, acquire_after_cancellation(sem, took));
    CO_ASSERT_TRUE(!outcome);
    EXPECT_TRUE(outcome.error().timed_out());
  });
  EXPECT_FALSE(*took);
  EXPECT_EQ(sem.available_permits(), 1u);
}

TEST_F(SemaphoreTest, PermitOutlivesTheSemaphoreObject) {
  std::optional<SemaphorePermit> permit;
  {
    AsyncSemaphore sem(2);
    permit = sem.try_acquire();
    ASSERT_TRUE(permit);
  }
  permit->release();  // the shared state is still alive
  EXPECT_FALSE(*permit);
}

}  // namespace
}  // namespace brindle::runtime::testing
