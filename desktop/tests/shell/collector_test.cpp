/*
 * Feeds LogCollector events by write() or through the log facade, then reads them back through
 * backlog(), a subscriber's callback and the totals. Each test builds its own collector, so the
 * ring starts empty and numbering starts at 1. The level filter acts ahead of numbering, storage
 * and delivery, so a filtered event leaves no gap in the sequence. The facade test alone registers
 * a process-wide sink, which it has to take out again.
 */
#include "shell/collector.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace brindle::desktop::shell {
namespace {

// Target and field are fixed so that a test varies level and message alone; the first test checks
// both fixed values on the way out.
log::Event event(log::Level level, std::string message) {
  return log::Event{level, "brindle::test", std::move(message), {{"service", "web"}}};
}

TEST(LogCollector, StampsEachRecordWithItsSequenceAndTime) {
  auto collector = std::make_shared<LogCollector>();
  const auto before = std::chrono::system_clock::now();
  collector->write(event(log::Level::Info, "first"));
  collector->write(event(log::Level::Warn, "second"));
  const auto after = std::chrono::system_clock::now();

  auto records = collector->backlog();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].seq, 1u);
  EXPECT_EQ(records[1].seq, 2u);
  EXPECT_EQ(records[1].message, "second");
  EXPECT_EQ(records[1].target, "brindle::test");
  ASSERT_EQ(records[1].fields.size(), 1u);
  EXPECT_EQ(records[1].fields[0].value, "web");
  // The bounds are inclusive because two readings of the clock may be equal.
  for (const auto& record : records) {
    EXPECT_GE(record.time, before);
    EXPECT_LE(record.time, after);
  }
  EXPECT_EQ(collector->records_total(), 2u);
}

TEST(LogCollector, RingKeepsOnlyTheNewestRecords) {
  // With room for 3, writing 1 to 5 pushes out 1 and 2 and leaves 3, 4, 5; the total still counts
  // all five.
  auto collector = std::make_shared<LogCollector>(3);
  for (int i = 1; i <= 5; ++i) collector->write(event(log::Level::Info, std::to_string(i)));
  auto records = collector->backlog();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records.front().message, "3");
  EXPECT_EQ(records.back().message, "5");
  EXPECT_EQ(collector->records_total(), 5u);
}

TEST(LogCollector, LevelFilterAdmitsItsLevelAndAbove) {
  struct Case {
    log::Level filter;
    log::Level event;
    bool kept;
  };
  const Case cases[] = {
      {log::Level::Info, log::Level::Debug, false}, {log::Level::Info, log::Level::Info, true},
      {log::Level::Warn, log::Level::Info, false},  {log::Level::Warn, log::Level::Error, true},
      {log::Level::Debug, log::Level::Debug, true},
  };
  for (const auto& c : cases) {
    auto collector = std::make_shared<LogCollector>(16, c.filter);
    collector->write(event(c.event, "x"));
    EXPECT_EQ(collector->backlog().size(), c.kept ? 1u : 0u)
        << log::level_name(c.event) << " under " << log::level_name(c.filter);
  }
}

TEST(LogCollector, SubscribersGetEveryAdmittedRecordInOrderUntilTheyLeave) {
  auto collector = std::make_shared<LogCollector>(16, log::Level::Info);
  std::vector<std::uint64_t> seen;
  // The callback writes to seen by reference, so seen is declared first and outlives the
  // subscription.
  auto subscription = collector->subscribe([&](const LogRecord& record) { seen.push_back(record.seq); });
  EXPECT_EQ(collector->subscriber_count(), 1u);
  collector->write(event(log::Level::Info, "a"));
  collector->write(event(log::Level::Debug, "filtered"));
  collector->write(event(log::Level::Error, "b"));
  subscription.reset();
  collector->write(event(log::Level::Error, "after"));
  // The Debug event took no number, so "b" is 2 rather than 3; "after" came once the handle was
  // reset.
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(collector->subscriber_count(), 0u);
}

TEST(LogCollector, SubscriberAskingForTheBacklogGetsItBeforeTheNewRecords) {
  auto collector = std::make_shared<LogCollector>(2, log::Level::Info);
  for (const char* message : {"dropped from the ring", "old", "older"}) collector->write(event(log::Level::Info, message));
  std::vector<std::string> seen;
  auto subscription = collector->subscribe([&](const LogRecord& record) { seen.push_back(record.message); },
                                           LogCollector::Backlog::Send);
  collector->write(event(log::Level::Info, "new"));
  EXPECT_EQ(seen, (std::vector<std::string>{"old", "older", "new"}));
}

TEST(LogCollector, AsTheFacadesSinkItFollowsItsLevelChanges) {
  auto collector = std::make_shared<LogCollector>(16, log::Level::Info);
  collector->attach_to_facade();
  log::info("brindle::test", "kept {}", 1);
  log::debug("brindle::test", "below the level");
  // Setting the collector's level has to move the facade's threshold too, or the facade would drop
  // debug events before they reached this sink.
  collector->set_level(log::Level::Debug);
  EXPECT_TRUE(log::enabled(log::Level::Debug));
  log::debug("brindle::test", "now kept");
  collector->set_level(log::Level::Warn);
  log::info("brindle::test", "below again");
  // The facade holds the sink for the whole process; left in place, it would go on collecting what
  // later tests log.
  log::remove_sink(collector);

  std::vector<std::string> messages;
  for (const auto& record : collector->backlog()) messages.push_back(record.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"kept 1", "now kept"}));
}

}  // namespace
}  // namespace brindle::desktop::shell
