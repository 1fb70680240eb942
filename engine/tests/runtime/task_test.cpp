// spawn and TaskHandle: join, join with a time limit, failures and aborts as
// join errors, detaching, shutdown; run_blocking.
#include "runtime/task.hpp"

#include <atomic>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/cancel_token.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "runtime_test_support.hpp"

namespace brindle::runtime::testing {
namespace {

using TaskTest = RuntimeTest;

// The coroutine keeps only a reference to the flag, so the caller's flag must outlive the task,
// even one whose handle is gone.
Task<void> set_after(Clock::duration d, std::atomic<bool>& flag) {
  co_await sleep_for(d);
  flag = true;
}

// The 30 ms delay lets the first is_finished check see a running task. The join comes after the
// task has ended, so its value must be kept until it is asked for.
TEST_F(TaskTest, JoinGivesTheValueAndIsFinishedFollowsTheTask) {
  run([&]() -> Task<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto handle = spawn(ex, answer_after(30ms, 7));
    EXPECT_TRUE(handle);
    EXPECT_FALSE(handle.is_finished());
    auto done = [&] { return handle.is_finished(); };
    const bool finished = co_await eventually(done);
    EXPECT_TRUE(finished);
    auto value = co_await std::move(handle).join();
    // GoogleTest's ASSERT macros leave by a plain return, which a coroutine may not contain; hence
    // the CO_ variant inside the lambdas.
    CO_ASSERT_TRUE(value);
    EXPECT_EQ(*value, 7);
  });
}

// The exception does not escape from the join: it comes back as an error value. The message is the
// bare text, and to_string puts "task failed: " in front.
TEST_F(TaskTest, AFailedTaskIsAJoinError) {
  run([&]() -> Task<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto handle = spawn(ex, fail_after(1ms));
    auto joined = co_await std::move(handle).join();
    CO_ASSERT_TRUE(!joined);
    EXPECT_TRUE(joined.error().failed());
    EXPECT_EQ(joined.error().message, "boom");
    EXPECT_EQ(joined.error().to_string(), "task failed: boom");
  });
}

TEST_F(TaskTest, JoinWithATimeLimitLeavesTheTaskRunning) {
  std::atomic<bool> finished{false};
  std::chrono::milliseconds took{};
  run([&]() -> Task<void> {
    const auto ex = co_await asio::this_coro::executor;
    // The task needs 1 s and the join gives up after 50 ms, so about 950 ms of its sleep are left
    // when join_for returns.
    auto handle = spawn(ex, set_after(1s, finished));
    const auto start = Clock::now();
    auto joined = co_await std::move(handle).join_for(50ms);
    took = elapsed_since(start);
    CO_ASSERT_TRUE(!joined);
    EXPECT_TRUE(joined.error().timed_out());
    EXPECT_EQ(joined.error().to_string(), "task did not finish within 50ms");
    EXPECT_FALSE(finished.load());
    // The handle is gone; the task runs on by itself.
    auto is_finished = [&] { return finished.load(); };
    // The wait also protects the flag: the task writes to a local of this test, which must not end
    // before that write.
    const bool ran_on = co_await eventually(is_finished, 5s);
    EXPECT_TRUE(ran_on);
  });
  // The lower bound shows that the limit was waited out. That the task was still running is proved
  // by the finished check above, not by the loose upper bound.
  EXPECT_GE(took, 50ms);
  EXPECT_LT(took, 2s);
}

TEST_F(TaskTest, JoinWithATimeLimitOfAFinishedTask) {
  run([&]() -> Task<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto handle = spawn(ex, answer_after(1ms, 3));
    auto joined = co_await std::move(handle).join_for(2s);
    CO_ASSERT_TRUE(joined);
    EXPECT_EQ(*joined, 3);
  });
}

TEST_F(TaskTest, DroppingTheHandleDetachesTheTask) {
  std::atomic<bool> finished{false};
  rt.spawn(set_after(20ms, finished));  // handle dropped at once
  run([&]() -> Task<void> {
    auto is_finished = [&] { return finished.load(); };
    const bool ran = co_await eventually(is_finished);
    EXPECT_TRUE(ran);
  });
}

// The permit lives in the coroutine's frame and goes back when that frame is unwound or destroyed.
// It is taken before the wait, so a drop in available_permits tells a test that the task got past
// acquire. Semaphore and token are held by reference and must outlive the task.
Task<void> hold_permit_forever(const AsyncSemaphore& sem, const CancelToken& never) {
  auto permit = co_await sem.acquire();
  co_await never.wait();
}

TEST_F(TaskTest, AbortCancelsTheTaskAtItsWaitPoint) {
  AsyncSemaphore sem(1);
  CancelToken never;
  auto handle = rt.spawn(hold_permit_forever(sem, never));
  run([&]() -> Task<void> {
    // Without this wait the abort could hit a task that holds nothing yet, and the permit check at
    // the end would prove nothing.
    auto taken = [&] { return sem.available_permits() == 0; };
    const bool holds = co_await eventually(taken);
    EXPECT_TRUE(holds);
  });
  handle.abort();
  auto joined = std::move(handle).wait();
  ASSERT_FALSE(joined);
  EXPECT_TRUE(joined.error().cancelled());
  EXPECT_EQ(joined.error().to_string(), "task was cancelled");
  // Read without polling: the task's locals must be gone by the time wait returns.
  EXPECT_EQ(sem.available_permits(), 1u);
}

// A handle without a task counts as finished, and waiting on it yields a cancelled error instead
// of blocking.
TEST_F(TaskTest, EmptyHandle) {
  TaskHandle<int> empty;
  EXPECT_FALSE(empty);
  EXPECT_TRUE(empty.is_finished());
  auto joined = std::move(empty).wait();
  ASSERT_FALSE(joined);
  EXPECT_TRUE(joined.error().cancelled());
}

// Semaphore, token and handles are declared outside the block so that they outlive the runtime
// whose tasks refer to them. The tasks are parked at three kinds of wait: a token, a timer and a
// semaphore queue.
TEST(RuntimeShutdown, DestroysUnfinishedTasksWhereverTheyWait) {
  AsyncSemaphore sem(3);
  CancelToken never;
  TaskHandle<void> on_token;
  TaskHandle<int> on_timer;
  TaskHandle<int> on_semaphore;
  std::optional<SemaphorePermit> last;
  {
    Runtime rt{RuntimeOptions{2, 2}};
    on_token = rt.spawn(hold_permit_forever(sem, never));
    // The semaphore is a parameter, not a capture: parameters are stored in the coroutine's frame,
    // while captures would die with this temporary lambda at the end of the statement.
    on_timer = rt.spawn([](const AsyncSemaphore& s) -> Task<int> {
      auto permit = co_await s.acquire();
      co_await sleep_for(1h);
      co_return 1;
    }(sem));
    // Three permits less the two taken by the tasks leaves one. Only then may the test take the
    // last, or it could leave a task without its permit.
    auto two_taken = [&] { return sem.available_permits() == 1; };
    auto waited = rt.block_on(eventually(two_taken));
    ASSERT_TRUE(waited && *waited);
    // A third task holds the last permit, a fourth queues for one.
    last = sem.try_acquire();
    ASSERT_TRUE(last);
    // The test itself holds the third permit in last, so this task finds none free and has to
    // queue.
    on_semaphore = rt.spawn([](const AsyncSemaphore& s) -> Task<int> {
      auto permit = co_await s.acquire();
      co_return 2;
    }(sem));
    auto queued = [&] { return sem.queued() == 1; };
    auto waited2 = rt.block_on(eventually(queued));
    ASSERT_TRUE(waited2 && *waited2);
    // Called explicitly, ahead of the destructor, so that the queue can be checked straight
    // afterwards: shutdown must have removed the waiter before it returns.
    rt.shutdown();
    EXPECT_EQ(sem.queued(), 0u);
  }
  // The handles outlive the runtime; their tasks were dropped.
  EXPECT_TRUE(on_token.is_finished());
  EXPECT_TRUE(on_timer.is_finished());
  EXPECT_TRUE(on_semaphore.is_finished());
  auto a = std::move(on_token).wait();
  auto b = std::move(on_timer).wait();
  auto c = std::move(on_semaphore).wait();
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  ASSERT_FALSE(c);
  EXPECT_TRUE(a.error().cancelled());
  EXPECT_TRUE(b.error().cancelled());
  EXPECT_TRUE(c.error().cancelled());
  // The third permit is still in last, so the count is 2 and not 3; the queued task must not have
  // kept one that was freed during shutdown.
  EXPECT_EQ(sem.available_permits(), 2u);  // the two task permits came back
  last.reset();
  EXPECT_EQ(sem.available_permits(), 3u);
}

// A worker that started a task ran it up to its first wait inside the start,
// under the starter's locks: the reconciler's task registry, starting a task
// that registers a probe, deadlocked on its own mutex and the stop with it.
TEST_F(TaskTest, ATaskNeverRunsInsideTheCallThatStartedIt) {
  // The flag starting is true only around the spawn call. The field starter needs no atomic: it is
  // written before starting is set, and the task reads it only after seeing starting true.
  struct Seen {
    std::atomic<bool> starting{false};
    std::atomic<bool> inside{false};
    std::thread::id starter;
  };
  auto record = [](Seen& seen) -> Task<void> {
    // Both conditions are needed: another worker may rightly run the task before spawn has
    // returned, and the same worker may run it later.
    if (seen.starting && std::this_thread::get_id() == seen.starter) seen.inside = true;
    co_return;
  };
  run([&]() -> Task<void> {
    const auto ex = co_await asio::this_coro::executor;
    for (const bool same_strand : {false, true}) {
      // Named in each expectation: a scoped trace is the thread's own, and
      // the join resumes on any worker.
      const char* how = same_strand ? "spawn_on_strand" : "spawn";
      Seen seen;
      // Taken anew in each round, because the join of the round before may have resumed this
      // coroutine on another worker.
      seen.starter = std::this_thread::get_id();
      seen.starting = true;
      auto handle = same_strand ? spawn_on_strand(ex, record(seen)) : spawn(ex, record(seen));
      // Cleared before the join suspends: from then on this thread is free to run the task, which
      // would otherwise count as inside.
      seen.starting = false;
      auto joined = co_await std::move(handle).join();
      EXPECT_TRUE(joined) << how;
      EXPECT_FALSE(seen.inside) << how;
    }
  });
}

// ---- run_blocking -------------------------------------------------------------

using RunBlockingTest = RuntimeTest;

// The executor is type-erased, and target gives a null pointer unless the stored type matches
// exactly. Hence one test for a strand over the io_context's executor and one for a strand over an
// erased executor; anything else counts as no strand.
bool on_this_strand(const Executor& ex) {
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->running_in_this_thread();
  if (auto* s = ex.target<asio::strand<Executor>>()) return s->running_in_this_thread();
  return false;
}

// Asio strands compare equal only if they are the same strand, so this tells a shared strand from
// a new one of the same type.
Task<bool> runs_on(Executor strand) {
  const auto mine = co_await asio::this_coro::executor;
  co_return mine == strand;
}

Task<bool> on_a_strand() {
  const auto ex = co_await asio::this_coro::executor;
  co_return on_this_strand(ex);
}

// Tasks started on their starter's strand run there, each its own task
// (joined and aborted alone); a starter that is no strand gets one.
TEST_F(TaskTest, SpawnOnStrandSharesTheStartersStrand) {
  run([&]() -> Task<void> {
    const auto ex = co_await asio::this_coro::executor;
    CO_ASSERT_TRUE(on_this_strand(ex));
    auto beside = spawn_on_strand(ex, runs_on(ex));
    auto elsewhere = spawn(ex, runs_on(ex));
    AsyncSemaphore sem(1);
    CancelToken never;
    auto held = spawn_on_strand(ex, hold_permit_forever(sem, never));
    // Joining suspends this coroutine and so frees the strand, which the task beside it needs in
    // order to run. A blocking wait here would keep it from ever starting.
    auto first = co_await std::move(beside).join();
    auto second = co_await std::move(elsewhere).join();
    CO_ASSERT_TRUE(first && second);
    EXPECT_TRUE(*first);
    EXPECT_FALSE(*second);
    held.abort();
    // Joined before the lambda ends, since the held task refers to sem and never, which are locals
    // of this coroutine.
    auto aborted = co_await std::move(held).join();
    CO_ASSERT_TRUE(!aborted);
    EXPECT_TRUE(aborted.error().cancelled());
    EXPECT_EQ(sem.available_permits(), 1u);
  });
  auto own = spawn_on_strand(rt.executor(), on_a_strand());
  auto joined = std::move(own).wait();
  ASSERT_TRUE(joined);
  EXPECT_TRUE(*joined);
}

TEST_F(RunBlockingTest, RunsOnThePoolAndResumesOnTheCallersStrand) {
  run([&]() -> Task<void> {
    const auto ex = co_await asio::this_coro::executor;
    EXPECT_TRUE(on_this_strand(ex));
    // Starts as true, so the expected false can only come from the call having run.
    bool on_worker = true;
    // Capturing a local by reference works here because the coroutine stays suspended until the
    // call is done. A wait that may be cancelled must not do this: the call would outlive the
    // frame.
    auto call = [&on_worker] {
      on_worker = detail::on_runtime_worker();
      std::this_thread::sleep_for(10ms);
      return 21 * 2;
    };
    const int value = co_await run_blocking(call);
    EXPECT_EQ(value, 42);
    EXPECT_FALSE(on_worker);
    EXPECT_TRUE(on_this_strand(ex));
    auto nothing = [] {};
    co_await run_blocking(nothing);
  });
}

// The exception is thrown on a pool thread and must be carried back to the co_await, which
// rethrows it in this coroutine; nothing catches it here, so the task fails.
Task<int> blocking_failure() {
  auto call = []() -> int { throw std::runtime_error("disk on fire"); };
  co_return co_await run_blocking(call);
}

TEST_F(RunBlockingTest, AnExceptionOfTheCallFailsTheTask) {
  auto joined = rt.block_on(blocking_failure());
  ASSERT_FALSE(joined);
  EXPECT_TRUE(joined.error().failed());
  EXPECT_EQ(joined.error().message, "disk on fire");
}

Task<int> slow_blocking_call(std::atomic<bool>* returned) {
  // The pointer is captured by value and leads to a flag outside this coroutine, since the call
  // goes on after a cancelled wait has ended the frame.
  auto call = [returned] {
    std::this_thread::sleep_for(1s);
    returned->store(true);
    return 1;
  };
  co_return co_await run_blocking(call);
}

TEST_F(RunBlockingTest, ACancelledWaitReturnsAtOnceAndTheCallRunsToItsEnd) {
  std::atomic<bool> returned{false};
  std::chrono::milliseconds took{};
  run([&]() -> Task<void> {
    const auto start = Clock::now();
    auto outcome = co_await with_timeout(30ms, slow_blocking_call(&returned));
    took = elapsed_since(start);
    CO_ASSERT_TRUE(!outcome);
    EXPECT_TRUE(outcome.error().timed_out());
    EXPECT_FALSE(returned.load());
    auto has_returned = [&] { return returned.load(); };
    // Keeps the flag alive until the call, still sleeping on its pool thread, has written to it.
    const bool ended = co_await eventually(has_returned, 5s);
    EXPECT_TRUE(ended);
  });
  EXPECT_LT(took, 800ms);  // well before the call returns
}

TEST_F(RunBlockingTest, WorksOnAnIoContextThatNoRuntimeOwns) {
  asio::io_context io;
  int value = 0;
  asio::co_spawn(io, [](int& out) -> Task<void> {
    auto call = [] { return 5; };
    out = co_await run_blocking(call);
  }(value), asio::detached);
  // The function run returns once the context has no work left, so the pending call must count as
  // work; otherwise value would still be 0.
  io.run();
  EXPECT_EQ(value, 5);
}

// Blocking a worker on a task that may need that worker could deadlock, so block_on reports a
// failure instead of waiting.
TEST_F(RunBlockingTest, BlockOnFromAWorkerIsRefused) {
  run([&]() -> Task<void> {
    auto inner = rt.block_on(answer_after(1ms, 1));
    CO_ASSERT_TRUE(!inner);
    EXPECT_TRUE(inner.error().failed());
    co_return;
  });
}

}  // namespace
}  // namespace brindle::runtime::testing
