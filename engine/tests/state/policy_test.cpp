// The restart decision and the reconciler's duration accessors.
#include <gtest/gtest.h>

#include <chrono>

#include "reconciler/state/config.hpp"
#include "state/markers.hpp"
#include "reconciler/state/policy.hpp"
#include "support/log_capture.hpp"

namespace brindle::reconciler {
namespace {

using namespace std::chrono_literals;
using manifest::RestartMode;
using test::at;

constexpr std::string_view kPolicy = "brindle::reconciler::policy";

TEST(PolicyEnforcerTest, Decisions) {
  const Timestamp now = at("2026-03-14T09:26:53.118Z");
  struct Case {
    std::string label;
    RestartMode mode;
    std::uint32_t attempts;
    std::uint32_t count;
    std::optional<Timestamp> next_eligible;
    bool expected;
    log::Level level;
    std::string message;
  };
  const std::string limit = "Restarts not allowed: mode=";
  const Case cases[] = {
      {"never", RestartMode::Never, 3, 0, std::nullopt, false, log::Level::Debug, limit + "Never, attempts=0/3"},
      {"limited under the limit", RestartMode::Limited, 3, 2, std::nullopt, true, log::Level::Info,
       "Service is eligible for restart"},
      {"limited at the limit", RestartMode::Limited, 3, 3, std::nullopt, false, log::Level::Debug,
       limit + "Limited, attempts=3/3"},
      {"limited over the limit", RestartMode::Limited, 3, 4, std::nullopt, false, log::Level::Debug,
       limit + "Limited, attempts=4/3"},
      {"limited with no attempts", RestartMode::Limited, 0, 0, std::nullopt, false, log::Level::Debug,
       limit + "Limited, attempts=0/0"},
      {"always ignores the count", RestartMode::Always, 3, 1000, std::nullopt, true, log::Level::Info,
       "Service is eligible for restart"},
      {"always, not yet eligible", RestartMode::Always, 3, 0, now + 1min, false, log::Level::Debug,
       "Not eligible for restart until 2026-03-14 09:27:53.118 UTC"},
      {"always, eligible a minute ago", RestartMode::Always, 3, 0, now - 1min, true, log::Level::Info,
       "Service is eligible for restart"},
      {"eligible exactly now", RestartMode::Limited, 3, 0, now, true, log::Level::Info,
       "Service is eligible for restart"},
      {"limited under the limit, not yet eligible", RestartMode::Limited, 3, 1, now + 1ns, false, log::Level::Debug,
       "Not eligible for restart until 2026-03-14 09:26:53.118000001 UTC"},
      // The limit is checked before eligibility.
      {"limited at the limit, not yet eligible", RestartMode::Limited, 3, 3, now + 1min, false, log::Level::Debug,
       limit + "Limited, attempts=3/3"},
  };
  for (const auto& c : cases) {
    testing::LogCapture logs;
    manifest::RestartConfig config;
    config.mode = c.mode;
    config.attempts = c.attempts;
    RestartInfo restart;
    restart.count = c.count;
    restart.next_eligible = c.next_eligible;
    EXPECT_EQ(PolicyEnforcer{}.should_restart_at(config, restart, now), c.expected) << c.label;
    auto events = logs.events();
    ASSERT_EQ(events.size(), 1u) << c.label;
    EXPECT_EQ(events[0].target, kPolicy);
    EXPECT_EQ(events[0].level, c.level) << c.label;
    EXPECT_EQ(events[0].message, c.message) << c.label;
  }
}

TEST(PolicyEnforcerTest, ReadsTheClock) {
  manifest::RestartConfig config;
  config.mode = RestartMode::Always;
  RestartInfo restart;
  restart.next_eligible = utils::now_utc() + 1h;
  EXPECT_FALSE(PolicyEnforcer{}.should_restart(config, restart));
  restart.next_eligible = utils::now_utc() - 1s;
  EXPECT_TRUE(PolicyEnforcer{}.should_restart(config, restart));
}

TEST(ReconcilerDurationsTest, AccessorsOnlyParse) {
  struct Case {
    std::string text;
    std::optional<std::chrono::nanoseconds> expected;
  };
  const Case cases[] = {{"5s", 5s}, {"30s", 30s}, {"0s", 0s}, {"1m 30s", 90s}, {"", std::nullopt}, {"5", std::nullopt}};
  for (const auto& c : cases) {
    ReconcilerConfig config{c.text, "d", "c", 1, c.text};
    auto interval = config.reconcile_interval_duration();
    auto timeout = config.forced_shutdown_timeout_duration();
    ASSERT_EQ(interval.has_value(), c.expected.has_value()) << c.text;
    ASSERT_EQ(timeout.has_value(), c.expected.has_value()) << c.text;
    if (c.expected) {
      EXPECT_EQ(*interval, *c.expected);
      EXPECT_EQ(*timeout, *c.expected);
    }
  }
  const ReconcilerConfig empty{"", "d", "c", 1, "30s"};
  EXPECT_EQ(empty.reconcile_interval_duration().error().to_string(), "value was empty");
}

}  // namespace
}  // namespace brindle::reconciler
