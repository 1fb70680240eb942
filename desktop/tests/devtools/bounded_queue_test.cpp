/*
 * Exercises a queue of fixed capacity that drops its oldest item when full instead of making the
 * pusher wait. push() tells whether an item was dropped, and take() hands out the next item with
 * the number dropped just before it, so a reader can see the gap. After close(), a waiting take()
 * returns empty.
 */
#include "devtools/bounded_queue.hpp"

#include <chrono>
#include <future>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace brindle::desktop::devtools {
namespace {

using namespace std::chrono_literals;

std::vector<std::pair<int, std::uint64_t>> drain(BoundedQueue<int>& queue) {
  // A wait of zero makes take() return empty once nothing is queued, which ends the loop.
  std::vector<std::pair<int, std::uint64_t>> out;
  while (auto taken = queue.take(0ms)) out.emplace_back(taken->item, taken->dropped_before);
  return out;
}

struct Case {
  const char* name;
  std::size_t capacity;
  int pushes;  // 1, 2, ... pushes
  int discard_through;  // discard_if(item <= it) after the pushes; 0: none
  std::vector<std::pair<int, std::uint64_t>> taken;  // (item, dropped_before)
};

TEST(BoundedQueueTest, KeepsTheNewestAndCountsTheDroppedBeforeTheNextTaken) {
  // Five pushes into three places drop 1 and 2, so 3 carries the count 2. In the last case 1 and 2
  // are dropped and 3 is discarded, and 4 still reports only 2.
  const Case cases[] = {
      {"within capacity", 3, 2, 0, {{1, 0}, {2, 0}}},
      {"two over", 3, 5, 0, {{3, 2}, {4, 0}, {5, 0}}},
      {"discarded are not dropped", 4, 4, 2, {{3, 0}, {4, 0}}},
      {"discarded after drops", 2, 4, 3, {{4, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BoundedQueue<int> queue(c.capacity);
    for (int i = 1; i <= c.pushes; ++i) queue.push(i);
    if (c.discard_through > 0) queue.discard_if([&](int item) { return item <= c.discard_through; });
    EXPECT_EQ(drain(queue), c.taken);
  }
}

// The collector's side of a stream whose reader stalled: it never waits,
// and everything it handed over is either still queued or counted.
TEST(BoundedQueueTest, BurstIntoAStalledReaderNeverWaits) {
  BoundedQueue<int> queue(4096);
  int dropped = 0;
  for (int i = 1; i <= 20000; ++i) dropped += queue.push(i) ? 1 : 0;
  EXPECT_EQ(dropped, 20000 - 4096);
  auto first = queue.take(0ms);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->item, 20000 - 4096 + 1);
  EXPECT_EQ(first->dropped_before, 20000u - 4096u);
}

TEST(BoundedQueueTest, CloseWakesAWaitingReader) {
  BoundedQueue<int> queue(8);
  auto reader = std::async(std::launch::async, [&] { return queue.take(std::chrono::hours(1)); });
  EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout);
  queue.close();
  // Far less than the hour the reader asked for, so only close() can have ended the wait.
  ASSERT_EQ(reader.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(reader.get());
  EXPECT_FALSE(queue.push(1));
  EXPECT_FALSE(queue.take(0ms));
}

}  // namespace
}  // namespace brindle::desktop::devtools
