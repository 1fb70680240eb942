// bounded_for_each: the bound, the next starting as one finishes, finishing
// order, cancellation and failure.
#include "runtime/bounded.hpp"

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "runtime/sync.hpp"
#include "runtime_test_support.hpp"

namespace brindle::runtime::testing {
namespace {

using BoundedTest = RuntimeTest;

struct Tracker {
  std::atomic<int> in_flight{0};
  std::atomic<int> max_in_flight{0};
  std::mutex mutex;
  std::vector<int> finished;  // in finishing order

  void enter() {
    const int now = ++in_flight;
    int seen = max_in_flight.load();
    while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
    }
  }
  void leave(int item) {
    std::lock_guard lock(mutex);
    finished.push_back(item);
    --in_flight;
  }
  std::size_t finished_count() {
    std::lock_guard lock(mutex);
    return finished.size();
  }
};

Task<int> tracked_item(Tracker& tracker, int item, Clock::duration d) {
  tracker.enter();
  co_await sleep_for(d);
  tracker.leave(item);
  co_return item;
}

TEST_F(BoundedTest, TwentyFiveItemsTenAtATimeInFinishingOrder) {
  Tracker tracker;
  std::vector<int> outcomes;
  run([&]() -> Task<void> {
    std::vector<int> items(25);
    for (int i = 0; i < 25; ++i) items[i] = i;
    auto op = [&tracker](int item) {
      // Uneven durations, so that finishing order differs from item order.
      return tracked_item(tracker, item, std::chrono::milliseconds(5 + (item * 7) % 23));
    };
    outcomes = co_await bounded_for_each(std::move(items), 10, op);
  });
  EXPECT_EQ(outcomes.size(), 25u);
  EXPECT_EQ(tracker.max_in_flight.load(), 10);
  EXPECT_EQ(tracker.in_flight.load(), 0);
  EXPECT_EQ(outcomes, tracker.finished);  // finishing order
  std::vector<int> sorted = outcomes;
  std::sort(sorted.begin(), sorted.end());
  for (int i = 0; i < 25; ++i) EXPECT_EQ(sorted[i], i);
  std::vector<int> in_item_order(25);
  for (int i = 0; i < 25; ++i) in_item_order[i] = i;
  EXPECT_NE(outcomes, in_item_order);
}

// Holds its slot until `others` items have finished, or 20 s: a bound that
// never started them would show as this item finishing first.
Task<int> held_item(Tracker& tracker, int item, std::size_t others) {
  tracker.enter();
  for (int i = 0; i < 4000 && tracker.finished_count() < others; ++i) co_await sleep_for(std::chrono::milliseconds(5));
  tracker.leave(item);
  co_return item;
}

TEST_F(BoundedTest, TheNextItemStartsAsSoonAsOneFinishes) {
  Tracker tracker;
  std::vector<int> outcomes;
  run([&]() -> Task<void> {
    std::vector<int> items{0, 1, 2, 3};
    auto op = [&tracker](int item) {
      return item == 0 ? held_item(tracker, item, 3) : tracked_item(tracker, item, std::chrono::milliseconds(10));
    };
    outcomes = co_await bounded_for_each(std::move(items), 2, op);
  });
  // Items 1, 2 and 3 go through the second slot while item 0 still runs.
  EXPECT_EQ(outcomes, (std::vector<int>{1, 2, 3, 0}));
  EXPECT_EQ(tracker.max_in_flight.load(), 2);
}

TEST_F(BoundedTest, ZeroMeansOneAtATime) {
  Tracker tracker;
  run([&]() -> Task<void> {
    std::vector<int> items{0, 1, 2};
    auto op = [&tracker](int item) { return tracked_item(tracker, item, std::chrono::milliseconds(5)); };
    auto outcomes = co_await bounded_for_each(std::move(items), 0, op);
    EXPECT_EQ(outcomes, (std::vector<int>{0, 1, 2}));
  });
  EXPECT_EQ(tracker.max_in_flight.load(), 1);
}

TEST_F(BoundedTest, NoItems) {
  run([&]() -> Task<void> {
    auto op = [](int item) -> Task<int> { co_return item; };
    auto outcomes = co_await bounded_for_each(std::vector<int>{}, 4, op);
    EXPECT_TRUE(outcomes.empty());
  });
}

Task<int> hold_permit_forever(const AsyncSemaphore& sem, Tracker& tracker, int item) {
  auto permit = co_await sem.acquire();
  tracker.enter();
  co_await sleep_for(1h);
  tracker.leave(item);
  co_return item;
}

TEST_F(BoundedTest, ATimeoutCancelsEveryItemInFlightAndReleasesTheirPermits) {
  AsyncSemaphore sem(25);
  Tracker tracker;
  run([&]() -> Task<void> {
    std::vector<int> items(25);
    auto op = [&sem, &tracker](int item) { return hold_permit_forever(sem, tracker, item); };
    auto all = bounded_for_each(std::move(items), 10, op);
    auto outcome = co_await with_timeout(50ms, std::move(all));
    CO_ASSERT_TRUE(!outcome);
    EXPECT_TRUE(outcome.error().timed_out());
  });
  EXPECT_EQ(tracker.max_in_flight.load(), 10);
  EXPECT_EQ(sem.available_permits(), 25u);
  EXPECT_TRUE(tracker.finished.empty());
}

Task<int> fail_on_three(Tracker& tracker, int item) {
  tracker.enter();
  co_await sleep_for(item == 3 ? std::chrono::milliseconds(5) : std::chrono::milliseconds(3600'000));
  if (item == 3) {
    --tracker.in_flight;
    throw std::runtime_error("item 3 failed");
  }
  tracker.leave(item);
  co_return item;
}

Task<std::size_t> run_failing(Tracker& tracker) {
  std::vector<int> items{0, 1, 2, 3, 4, 5};
  auto op = [&tracker](int item) { return fail_on_three(tracker, item); };
  auto outcomes = co_await bounded_for_each(std::move(items), 4, op);
  co_return outcomes.size();
}

TEST_F(BoundedTest, AFailureCancelsTheOthersAndFailsTheCaller) {
  Tracker tracker;
  auto joined = rt.block_on(run_failing(tracker));
  ASSERT_FALSE(joined);
  EXPECT_TRUE(joined.error().failed());
  EXPECT_EQ(joined.error().message, "item 3 failed");
  EXPECT_TRUE(tracker.finished.empty());
}

}  // namespace
}  // namespace brindle::runtime::testing
