// with_timeout and select: abandoning work at its wait point, failures as
// values, outer cancellation, and a select without priority.
#include "runtime/timeout.hpp"

#include <atomic>
#include <stdexcept>

#include "runtime/cancel_token.hpp"
#include "runtime/sync.hpp"
#include "runtime_test_support.hpp"

namespace brindle::runtime::testing {
namespace {

using TimeoutTest = RuntimeTest;

// The flag is set after the lock is obtained, so a test can tell work abandoned while holding the
// lock from work that never got it. The guard is a local and unlocks when the frame goes.
Task<void> lock_and_wait_forever(const AsyncMutex<>& mutex, const CancelToken& never, std::atomic<bool>& locked) {
  auto guard = co_await mutex.lock();
  locked = true;
  co_await never.wait();
}

TEST_F(TimeoutTest, TimeoutAbandonsWorkHoldingALockAndTheLockIsFreeAfterwards) {
  AsyncMutex<> mutex;
  CancelToken never;
  std::atomic<bool> locked{false};
  std::chrono::milliseconds took{};
  run([&]() -> Task<void> {
    const auto start = Clock::now();
    auto outcome = co_await with_timeout(100ms, lock_and_wait_forever(mutex, never, locked));
    took = elapsed_since(start);
    CO_ASSERT_TRUE(!outcome);
    EXPECT_TRUE(outcome.error().timed_out());
    EXPECT_EQ(outcome.error().to_string(), "timed out after 100ms");
  });
  // This makes the next two checks meaningful: the mutex was really held when the limit struck,
  // and is free by the time run returns.
  EXPECT_TRUE(locked.load());
  EXPECT_FALSE(mutex.is_locked());
  EXPECT_TRUE(mutex.try_lock().has_value());
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 2s);  // generous: it only has to catch a hang
}

// The hour stands for a wait that does not end within a test; the returned 1 is there to give the
// task a value type.
Task<int> sleep_forever_holding(const AsyncSemaphore& sem) {
  auto permit = co_await sem.acquire();
  co_await sleep_for(1h);
  co_return 1;
}

// Here the abandoned wait is a timer, not a token. The count goes from 1 to 0 and must be back at
// 1 without polling.
TEST_F(TimeoutTest, TimeoutCancelsATimerWaitAndReleasesThePermit) {
  AsyncSemaphore sem(1);
  run([&]() -> Task<void> {
    auto outcome = co_await with_timeout(30ms, sleep_forever_holding(sem));
    CO_ASSERT_TRUE(!outcome);
    EXPECT_TRUE(outcome.error().timed_out());
  });
  EXPECT_EQ(sem.available_permits(), 1u);
}

TEST_F(TimeoutTest, WorkFinishingInTimeGivesItsValue) {
  run([&]() -> Task<void> {
    auto outcome = co_await with_timeout(2s, answer_after(5ms, 42));
    CO_ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, 42);
    // An operation without a value still yields an outcome, which is then true for plain
    // completion.
    auto nothing = co_await with_timeout(2s, sleep_for(1ms));
    EXPECT_TRUE(nothing);
  });
}

// The failure comes at 10 ms against a limit of 10 s, so a with_timeout that only looked at the
// result when its timer ended would miss the time bound below.
TEST_F(TimeoutTest, FailureIsReportedAtOnceAsAValueNotAsATimeout) {
  std::chrono::milliseconds took{};
  run([&]() -> Task<void> {
    const auto start = Clock::now();
    auto outcome = co_await with_timeout(10s, fail_after(10ms));
    took = elapsed_since(start);
    CO_ASSERT_TRUE(!outcome);
    EXPECT_FALSE(outcome.error().timed_out());
    EXPECT_EQ(outcome.error().message, "boom");
    EXPECT_EQ(outcome.error().to_string(), "failed: boom");
  });
  EXPECT_LT(took, 2s);  // not held until the 10 s timer
}

TEST_F(TimeoutTest, NestedTimeoutsTheOuterFiresFirst) {
  run([&]() -> Task<void> {
    auto inner = with_timeout(5s, answer_after(1h, 1));
    auto outer = co_await with_timeout(40ms, std::move(inner));
    CO_ASSERT_TRUE(!outer);
    EXPECT_TRUE(outer.error().timed_out());
    // The limit in the error shows which timer fired. Had the inner one ended first, outer would
    // hold a value, with the inner timeout inside it.
    EXPECT_EQ(outer.error().limit, Clock::duration(40ms));
  });
}

// Gives true for a value and for a timeout alike. An abort should let it return neither: if
// with_timeout reported the cancellation as a timeout, the task would end normally and its join
// would succeed.
Task<bool> got_a_result(Clock::duration limit) {
  auto outcome = co_await with_timeout(limit, answer_after(1h, 1));
  co_return static_cast<bool>(outcome) || outcome.error().timed_out();
}

TEST_F(TimeoutTest, CancellationFromOutsideIsNotMistakenForATimeout) {
  auto handle = rt.spawn(got_a_result(10s));
  // Gives the task time to reach its wait; with a limit of 10 s, the abort comes long before any
  // timeout.
  std::this_thread::sleep_for(20ms);
  handle.abort();
  auto joined = std::move(handle).wait();
  ASSERT_FALSE(joined);
  EXPECT_TRUE(joined.error().cancelled()) << joined.error().to_string();
}

// with_timeout_unless: the operation's value or failure, the limit, or the
// token, and whatever lost is cancelled and has let go of its lock.
TEST_F(TimeoutTest, WithTimeoutUnlessEndsAtTheFirstOfOperationLimitAndToken) {
  run([&]() -> Task<void> {
    CancelToken quiet;
    // The result has two layers: the outer one is empty if the token ended the wait, the inner one
    // holds the value or the error. Hence the double dereference for the 42.
    auto value = co_await with_timeout_unless(quiet, 2s, answer_after(5ms, 42));
    CO_ASSERT_TRUE(value && *value);
    EXPECT_EQ(**value, 42);

    auto failed = co_await with_timeout_unless(quiet, 10s, fail_after(5ms));
    CO_ASSERT_TRUE(failed && !*failed);
    EXPECT_EQ(failed->error().to_string(), "failed: boom");

    AsyncMutex<> mutex;
    CancelToken never;
    std::atomic<bool> locked{false};
    auto limited = co_await with_timeout_unless(quiet, 50ms, lock_and_wait_forever(mutex, never, locked));
    CO_ASSERT_TRUE(limited && !*limited);
    EXPECT_TRUE(limited->error().timed_out());
    EXPECT_TRUE(locked.load());
    EXPECT_FALSE(mutex.is_locked());

    CancelToken stop;
    // The previous step left the flag true; without the reset the check after the cancel would
    // pass even if the work never got the lock.
    locked = false;
    const auto start = Clock::now();
    const auto ex = co_await asio::this_coro::executor;
    auto canceller = spawn(ex, cancel_after(stop, 30ms));
    // Reuses the mutex of the step before, so it also needs that lock to be free: otherwise the
    // work would queue and the flag stay false.
    auto stopped = co_await with_timeout_unless(stop, 10s, lock_and_wait_forever(mutex, never, locked));
    EXPECT_FALSE(stopped.has_value());
    EXPECT_LT(elapsed_since(start), 5s);  // not held until the limit
    EXPECT_TRUE(locked.load());
    EXPECT_FALSE(mutex.is_locked());
    // A token cancelled before the call: nothing, at once.
    auto late = co_await with_timeout_unless(stop, 10s, answer_after(1h, 1));
    // The token stays cancelled, and neither the 1 h answer nor the 10 s limit could end this wait
    // soon.
    EXPECT_FALSE(late.has_value());
    (void)co_await std::move(canceller).join();
  });
}

// The unit follows the size of the value, not the type passed in: 1500ms prints as "1.5s", while
// 100ms stays in milliseconds. Zero is given in seconds.
TEST(FormatDuration, ShortForms) {
  EXPECT_EQ(format_duration(100ms), "100ms");
  EXPECT_EQ(format_duration(10s), "10s");
  EXPECT_EQ(format_duration(1500ms), "1.5s");
  EXPECT_EQ(format_duration(250us), "250us");
  EXPECT_EQ(format_duration(0s), "0s");
}

// ---- select -------------------------------------------------------------------

using SelectTest = RuntimeTest;

// The index names the winning side and the variant holds its value. Both orders are tried, so the
// result cannot depend on the position of the faster task.
TEST_F(SelectTest, TheFirstToFinishWins) {
  run([&]() -> Task<void> {
    const auto start = Clock::now();
    auto outcome = co_await select(answer_after(10ms, 1), answer_after(1h, 2));
    EXPECT_EQ(outcome.index(), 0u);
    EXPECT_EQ(std::get<0>(outcome), 1);
    EXPECT_LT(elapsed_since(start), 2s);
    auto other = co_await select(answer_after(1h, 1), answer_after(10ms, 2));
    EXPECT_EQ(other.index(), 1u);
    EXPECT_EQ(std::get<1>(other), 2);
  });
}

// The token is cancelled beforehand, so the first side can finish at once while the second would
// sleep for an hour. Whether or not the loser got its permit before losing, the count must be 1.
TEST_F(SelectTest, TheLoserIsCancelledAndReleasesWhatItHolds) {
  AsyncSemaphore sem(1);
  CancelToken token;
  run([&]() -> Task<void> {
    token.cancel();
    auto outcome = co_await select(token.wait(), sleep_forever_holding(sem));
    EXPECT_EQ(outcome.index(), 0u);
  });
  EXPECT_EQ(sem.available_permits(), 1u);
}

Task<int> ready_now(int value) { co_return value; }

// Both sides can finish at once in each round. The test asks only that each wins at least once in
// 200 rounds, not for an even split; with an even choice, a side that never wins is practically
// impossible.
TEST_F(SelectTest, NeitherSideHasPriorityWhenBothAreReady) {
  CancelToken cancelled;
  cancelled.cancel();
  int first = 0;
  int second = 0;
  run([&]() -> Task<void> {
    for (int i = 0; i < 200; ++i) {
      auto outcome = co_await select(cancelled.wait(), ready_now(i));
      (outcome.index() == 0 ? first : second)++;
    }
  });
  EXPECT_GT(first, 0);
  EXPECT_GT(second, 0);
  EXPECT_EQ(first + second, 200);
}

// Unlike with_timeout, select does not turn a failure into a value: the winner's exception leaves
// the co_await, so the line after it is not reached.
Task<void> select_with_failure() {
  auto outcome = co_await select(fail_after(5ms), answer_after(1h, 2));
  (void)outcome;
}

TEST_F(SelectTest, AFailingWinnerFailsTheTask) {
  auto joined = rt.block_on(select_with_failure());
  ASSERT_FALSE(joined);
  EXPECT_TRUE(joined.error().failed());
  EXPECT_EQ(joined.error().message, "boom");
  // The prefix "task failed: " shows that the error was made at the task's boundary, by block_on,
  // and not by select.
  EXPECT_EQ(joined.error().to_string(), "task failed: boom");
}

}  // namespace
}  // namespace brindle::runtime::testing
