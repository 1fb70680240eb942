// CancelToken, OneShot and AsyncOnceCell.
#include <atomic>
#include <thread>

#include "runtime/cancel_token.hpp"
#include "runtime/once_cell.hpp"
#include "runtime/oneshot.hpp"
#include "runtime_test_support.hpp"

namespace brindle::runtime::testing {
namespace {

// ---- CancelToken ----------------------------------------------------------------

using CancelTokenTest = RuntimeTest;

TEST_F(CancelTokenTest, ClonesShareTheFlag) {
  CancelToken token;
  CancelToken clone = token;
  EXPECT_TRUE(clone == token);
  EXPECT_FALSE(CancelToken() == token);
  EXPECT_FALSE(token.is_cancelled());
  clone.cancel();
  EXPECT_TRUE(token.is_cancelled());
  clone.cancel();  // idempotent
  EXPECT_TRUE(token.is_cancelled());
}

Task<void> wait_and_count(CancelToken token, std::atomic<int>& woken) {
  co_await token.wait();
  ++woken;
}

TEST_F(CancelTokenTest, CancelWakesEveryWaiter) {
  CancelToken token;
  std::atomic<int> woken{0};
  std::vector<TaskHandle<void>> waiters;
  for (int i = 0; i < 5; ++i) waiters.push_back(rt.spawn(wait_and_count(token, woken)));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(woken.load(), 0);
  token.cancel();  // from a thread outside the runtime
  for (auto& w : waiters) EXPECT_TRUE(std::move(w).wait());
  EXPECT_EQ(woken.load(), 5);
}

TEST_F(CancelTokenTest, WaitOnACancelledTokenCompletesAtOnce) {
  CancelToken token;
  token.cancel();
  run([&]() -> Task<void> {
    auto outcome = co_await with_timeout(1s, token.wait());
    EXPECT_TRUE(outcome);
  });
}

TEST_F(CancelTokenTest, AWaitIsItselfCancellable) {
  CancelToken token;
  run([&]() -> Task<void> {
    auto outcome = co_await with_timeout(20ms, token.wait());
    CO_ASSERT_TRUE(!outcome);
    EXPECT_TRUE(outcome.error().timed_out());
    EXPECT_FALSE(token.is_cancelled());
    token.cancel();
    auto again = co_await with_timeout(1s, token.wait());
    EXPECT_TRUE(again);
  });
}

// ---- OneShot ------------------------------------------------------------------

using OneShotTest = RuntimeTest;

TEST_F(OneShotTest, SentValueIsReceived) {
  auto [tx, rx] = oneshot<std::string>();
  EXPECT_FALSE(tx.is_closed());
  EXPECT_TRUE(tx.send("stop"));
  run([&]() -> Task<void> {
    auto value = co_await rx.recv();
    CO_ASSERT_TRUE(value);
    EXPECT_EQ(*value, "stop");
    auto again = co_await rx.recv();
    EXPECT_FALSE(again);  // the value was taken
  });
}

TEST_F(OneShotTest, ReceiverWaitsForAValueSentFromAnotherThread) {
  auto [tx, rx] = oneshot<int>();
  run([&]() -> Task<void> {
    std::thread sender([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(20ms);
      (void)tx.send(5);
    });
    auto value = co_await rx.recv();
    sender.join();
    CO_ASSERT_TRUE(value);
    EXPECT_EQ(*value, 5);
  });
}

TEST_F(OneShotTest, DroppingTheSenderWakesTheReceiverWithClosed) {
  auto [tx, rx] = oneshot<std::monostate>();
  run([&]() -> Task<void> {
    std::thread dropper([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(20ms);
      tx = OneShotSender<std::monostate>();  // the old sender is dropped here
    });
    auto outcome = co_await rx.recv();
    dropper.join();
    CO_ASSERT_TRUE(!outcome);
    EXPECT_EQ(outcome.error().to_string(), "the sender was dropped without sending");
  });
}

TEST_F(OneShotTest, SendFailsWhenTheReceiverIsGone) {
  auto [tx, rx] = oneshot<int>();
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  auto sent = tx.send(1);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, SendError::Kind::ReceiverGone);
  auto twice = tx.send(2);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind, SendError::Kind::AlreadySent);
}

TEST_F(OneShotTest, ACancelledReceiveLeavesTheValueForTheNext) {
  auto [tx, rx] = oneshot<int>();
  run([&]() -> Task<void> {
    auto first = co_await with_timeout(20ms, rx.recv());
    CO_ASSERT_TRUE(!first);
    EXPECT_TRUE(first.error().timed_out());
    EXPECT_TRUE(tx.send(9));
    auto second = co_await with_timeout(1s, rx.recv());
    CO_ASSERT_TRUE(second);
    CO_ASSERT_TRUE(*second);
    EXPECT_EQ(**second, 9);
  });
}

TEST_F(OneShotTest, TryRecv) {
  auto [tx, rx] = oneshot<int>();
  EXPECT_FALSE(rx.try_recv().has_value());
  EXPECT_TRUE(tx.send(3));
  auto got = rx.try_recv();
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, 3);
}

// ---- AsyncOnceCell ------------------------------------------------------------

using OnceCellTest = RuntimeTest;

Task<int> slow_init(std::atomic<int>& runs, Clock::duration d, int value) {
  ++runs;
  co_await sleep_for(d);
  co_return value;
}

Task<int> read_cell(const AsyncOnceCell<int>& cell, std::atomic<int>& runs) {
  auto init = [&runs] { return slow_init(runs, 20ms, 42); };
  const int& value = co_await cell.get_or_init(init);
  co_return value;
}

TEST_F(OnceCellTest, ConcurrentCallersShareOneInitialisation) {
  AsyncOnceCell<int> cell;
  std::atomic<int> runs{0};
  EXPECT_EQ(cell.get(), nullptr);
  std::vector<TaskHandle<int>> readers;
  for (int i = 0; i < 5; ++i) readers.push_back(rt.spawn(read_cell(cell, runs)));
  for (auto& r : readers) {
    auto value = std::move(r).wait();
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, 42);
  }
  EXPECT_EQ(runs.load(), 1);
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_EQ(*cell.get(), 42);
  EXPECT_TRUE(cell.initialized());
}

TEST_F(OnceCellTest, AnAbandonedInitialisationLeavesTheCellUnset) {
  AsyncOnceCell<int> cell;
  std::atomic<int> slow_runs{0};
  std::atomic<int> fast_runs{0};
  run([&]() -> Task<void> {
    auto slow = [&slow_runs] { return slow_init(slow_runs, 1h, 1); };
    auto abandoned = co_await with_timeout(20ms, cell.get_or_init(slow));
    CO_ASSERT_TRUE(!abandoned);
    EXPECT_TRUE(abandoned.error().timed_out());
    EXPECT_FALSE(cell.initialized());
    auto fast = [&fast_runs] { return slow_init(fast_runs, 1ms, 7); };
    const int& value = co_await cell.get_or_init(fast);
    EXPECT_EQ(value, 7);
    const int& again = co_await cell.get_or_init(slow);
    EXPECT_EQ(again, 7);
  });
  EXPECT_EQ(slow_runs.load(), 1);
  EXPECT_EQ(fast_runs.load(), 1);
}

}  // namespace
}  // namespace brindle::runtime::testing
