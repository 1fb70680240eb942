// Ticker: the schedule as a table over the pure function, then real tickers
// with both missed-tick policies, and the first-tick-one-period-later pattern.
#include "runtime/ticker.hpp"

#include <filesystem>

#include "runtime/cancel_token.hpp"
#include "runtime/schedule.hpp"
#include "runtime_test_support.hpp"

namespace brindle::runtime::testing {
namespace {

using std::chrono::milliseconds;

TEST(TickSchedule, Table) {
  const Clock::time_point t0{std::chrono::hours(1000)};
  auto at = [&](milliseconds ms) { return t0 + ms; };
  struct Case {
    MissedTickPolicy policy;
    milliseconds period;
    milliseconds due;
    milliseconds now;
    milliseconds next;
  };
  const auto Skip = MissedTickPolicy::Skip;
  const auto Burst = MissedTickPolicy::Burst;
  const Case cases[] = {
      // On time or late within the period: the next tick one period later.
      {Skip, 5000ms, 0ms, 0ms, 5000ms},
      {Skip, 5000ms, 0ms, 3000ms, 5000ms},
      {Skip, 5000ms, 0ms, 4999ms, 5000ms},
      // Late past one or more due ticks: they are skipped, the schedule kept.
      {Skip, 5000ms, 0ms, 5000ms, 10000ms},
      {Skip, 5000ms, 0ms, 7000ms, 10000ms},
      {Skip, 5000ms, 5000ms, 12000ms, 15000ms},
      {Skip, 5000ms, 0ms, 14999ms, 15000ms},
      {Skip, 5000ms, 0ms, 15000ms, 20000ms},
      {Skip, 1250ms, 2500ms, 6100ms, 6250ms},
      // Burst: every tick one period after the previous one, however late.
      {Burst, 5000ms, 0ms, 0ms, 5000ms},
      {Burst, 5000ms, 0ms, 12000ms, 5000ms},
      {Burst, 5000ms, 5000ms, 12000ms, 10000ms},
      {Burst, 5000ms, 10000ms, 12000ms, 15000ms},
      {Burst, 5000ms, 15000ms, 15500ms, 20000ms},
      {Burst, 300000ms, 600000ms, 1200000ms, 900000ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_tick_deadline(at(c.due), at(c.now), c.period, c.policy), at(c.next))
        << (c.policy == Skip ? "skip" : "burst") << " period " << c.period.count() << " due " << c.due.count()
        << " now " << c.now.count();
  }
}

using TickerTest = RuntimeTest;

milliseconds ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<milliseconds>(b - a);
}

// The real tickers: their due times are checked exactly where the policy fixes
// them whatever the scheduling delays (a loaded machine may deliver any tick
// late), and as schedule properties otherwise.

TEST_F(TickerTest, TicksAtWholePeriodsAfterTheFirst) {
  run([&]() -> Task<void> {
    const auto ex = co_await asio::this_coro::executor;
    const auto start = Clock::now();
    Ticker ticker(ex, 50ms, MissedTickPolicy::Burst, start);
    const auto first = co_await ticker.tick();
    EXPECT_EQ(first, start);
    const auto second = co_await ticker.tick();
    EXPECT_EQ(second, start + 50ms);
    EXPECT_GE(Clock::now(), start + 50ms);
    const auto third = co_await ticker.tick();
    EXPECT_EQ(third, start + 100ms);
    EXPECT_GE(Clock::now(), start + 100ms);
  });
}

TEST_F(TickerTest, SkipDeliversOneTickAtOnceAndKeepsTheSchedule) {
  run([&]() -> Task<void> {
    const auto ex = co_await asio::this_coro::executor;
    const auto start = Clock::now();
    const auto period = 100ms;
    Ticker ticker(ex, period, MissedTickPolicy::Skip, start);
    co_await ticker.tick();
    co_await sleep_for(350ms);  // busy past at least two due ticks
    const auto called = Clock::now();
    const auto late = co_await ticker.tick();
    EXPECT_LT(late, called);  // an overdue tick, delivered at once
    const auto next = co_await ticker.tick();
    EXPECT_GE(Clock::now(), next);
    // Both on the schedule of the first tick; the ticks missed in between
    // were skipped (Burst would give late + period).
    EXPECT_EQ(ms_between(start, late).count() % 100, 0);
    EXPECT_EQ(ms_between(start, next).count() % 100, 0);
    EXPECT_GE(next - late, 2 * period);
    EXPECT_GT(next, called);
  });
}

TEST_F(TickerTest, BurstDeliversEveryMissedTickAtOnce) {
  run([&]() -> Task<void> {
    const auto ex = co_await asio::this_coro::executor;
    const auto start = Clock::now();
    Ticker ticker(ex, 100ms, MissedTickPolicy::Burst, start);
    co_await ticker.tick();
    co_await sleep_for(350ms);  // busy past the ticks at 100, 200 and 300 ms
    std::vector<milliseconds> due;
    for (int i = 0; i < 3; ++i) {
      const auto called = Clock::now();
      const auto t = co_await ticker.tick();
      EXPECT_LT(t, called);  // overdue: delivered at once
      due.push_back(ms_between(start, t));
    }
    const auto fourth = co_await ticker.tick();
    due.push_back(ms_between(start, fourth));
    EXPECT_EQ(due, (std::vector<milliseconds>{100ms, 200ms, 300ms, 400ms}));
    EXPECT_GE(Clock::now(), start + 400ms);
  });
}

TEST_F(TickerTest, FirstTickOnePeriodAfterStartAndACancelledTickIsNotConsumed) {
  CancelToken token;
  run([&]() -> Task<void> {
    const auto ex = co_await asio::this_coro::executor;
    const auto start = Clock::now();
    Ticker ticker(ex, 1s, MissedTickPolicy::Burst, start);
    co_await ticker.tick();  // the immediate first tick, outside the loop's wait
    // A select of the token and the next tick: the token wins at ~30 ms.
    auto canceller = spawn(ex, cancel_after(token, 30ms));
    auto outcome = co_await select(token.wait(), ticker.tick());
    EXPECT_EQ(outcome.index(), 0u);
    // The abandoned tick was not consumed: the next one is still due at 1 s.
    EXPECT_EQ(ticker.next_deadline(), start + 1s);
    const auto next = co_await ticker.tick();
    EXPECT_EQ(next, start + 1s);
    EXPECT_GE(Clock::now(), start + 1s);
    auto c = co_await std::move(canceller).join();
    EXPECT_TRUE(c);
  });
}

TEST_F(TickerTest, TickUnlessTicksUntilTheTokenWhichConsumesNoTick) {
  CancelToken token;
  run([&]() -> Task<void> {
    const auto ex = co_await asio::this_coro::executor;
    const auto start = Clock::now();
    // The first tick is due at once, the second 200 ms on, the third two
    // seconds after that: the cancel 30 ms into its wait comes first even
    // when a loaded machine stalls the test for a while.
    Ticker ticker(ex, 2s, MissedTickPolicy::Burst, start - 1800ms);
    EXPECT_TRUE(co_await ticker.tick_unless(token));
    EXPECT_TRUE(co_await ticker.tick_unless(token));
    EXPECT_GE(Clock::now(), start + 200ms);
    EXPECT_EQ(ticker.next_deadline(), start + 2200ms);
    auto canceller = spawn(ex, cancel_after(token, 30ms));
    EXPECT_FALSE(co_await ticker.tick_unless(token));
    EXPECT_LT(Clock::now(), start + 2200ms);
    EXPECT_EQ(ticker.next_deadline(), start + 2200ms);
    // Cancelled for good: at once, without waiting for the due tick.
    EXPECT_FALSE(co_await ticker.tick_unless(token));
    EXPECT_EQ(co_await ticker.tick(), start + 2200ms);
    auto c = co_await std::move(canceller).join();
    EXPECT_TRUE(c);
  });
}

std::size_t process_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The token's side of a group is aborted whenever the timer or the operation
// wins: its completion goes back to the runtime. Sent to Asio's system
// executor it would start a thread pool of that executor's own, twice the
// cores, for the rest of the process.
TEST_F(TickerTest, TokenWaitsInAGroupStartNoThreadBesideTheRuntime) {
  const std::size_t before = process_threads();
  CancelToken token;
  run([&]() -> Task<void> {
    const auto ex = co_await asio::this_coro::executor;
    Ticker ticker(ex, 5ms, MissedTickPolicy::Skip);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(co_await ticker.tick_unless(token));
    auto limited = co_await with_timeout_unless(token, 5ms, sleep_for(1h));
    CO_ASSERT_TRUE(limited.has_value());
    EXPECT_TRUE(limited->error().timed_out());
    auto done = co_await with_timeout_unless(token, 1h, sleep_for(1ms));
    EXPECT_TRUE(done && *done);
  });
  EXPECT_EQ(process_threads(), before);
}

Task<void> tick_for_ever(CancelToken never) {
  Ticker ticker(co_await asio::this_coro::executor, 10ms, MissedTickPolicy::Skip);
  for (;;) co_await ticker.tick_unless(never);
}

TEST_F(TickerTest, ATickUnlessLoopEndsWhenItsTaskIsAborted) {
  auto handle = rt.spawn(tick_for_ever(CancelToken()));
  std::this_thread::sleep_for(50ms);
  handle.abort();
  auto joined = std::move(handle).wait();
  ASSERT_FALSE(joined);
  EXPECT_TRUE(joined.error().cancelled()) << joined.error().to_string();
}

}  // namespace
}  // namespace brindle::runtime::testing
