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

// The target that each decision's log event must carry.
constexpr std::string_view kPolicy = "brindle::reconciler::policy";

// Each decision is checked together with its one log event, because the message is what tells a
// refusal by mode or count from a refusal by time.
TEST(PolicyEnforcerTest, Decisions) {
  // A fixed time is passed in, so the results do not depend on the clock and the expected messages
  // can spell out exact times, such as 09:27:53.118 for one minute later.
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
  // Limited allows a restart while the count is below attempts: 2 of 3 passes, 3 of 3 does not,
  // and 0 of 0 never does. The time bound is inclusive, so a service due exactly now is eligible
  // and one due a nanosecond later is not.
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
    // Made anew inside the loop and before the decision, so that the count below refers to this
    // case alone.
    testing::LogCapture logs;
    manifest::RestartConfig config;
    config.mode = c.mode;
    config.attempts = c.attempts;
    RestartInfo restart;
    restart.count = c.count;
    restart.next_eligible = c.next_eligible;
    EXPECT_EQ(PolicyEnforcer{}.should_restart_at(config, restart, now), c.expected) << c.label;
    auto events = logs.events();
    // Fatal because events[0] is read next.
    ASSERT_EQ(events.size(), 1u) << c.label;
    EXPECT_EQ(events[0].target, kPolicy);
    EXPECT_EQ(events[0].level, c.level) << c.label;
    EXPECT_EQ(events[0].message, c.message) << c.label;
  }
}

// Covers the overload that takes no time. The margins of an hour and a second leave room for the
// clock to move on between building the record and deciding.
TEST(PolicyEnforcerTest, ReadsTheClock) {
  manifest::RestartConfig config;
  config.mode = RestartMode::Always;
  RestartInfo restart;
  restart.next_eligible = utils::now_utc() + 1h;
  EXPECT_FALSE(PolicyEnforcer{}.should_restart(config, restart));
  restart.next_eligible = utils::now_utc() - 1s;
  EXPECT_TRUE(PolicyEnforcer{}.should_restart(config, restart));
}

// The schedule after failures: the restart after the n-th is due no sooner
// than its failure plus delay x 2^(n-1) and no later than its failure plus
// max_delay, whenever the one before it came.
TEST(RestartScheduleTest, EachRestartIsDueItsBackoffAfterItsOwnFailure) {
  const Timestamp failed = at("2026-03-14T09:26:53.118Z");
  struct Case {
    std::string label;
    RestartMode mode;
    std::uint32_t count;                      // restarts before this failure
    std::optional<Timestamp> next_eligible;   // from the restart before
    std::optional<Timestamp> due;
  };
  // With a delay of 10s, the wait is 10s doubled once per earlier restart: 10s, 20s, 40s, and then
  // 80s, which is cut to the 45s of max_delay. A count of 200 checks that the doubling does not
  // overflow before the cap applies. An eligibility already set is kept if it is later than the
  // new one, so the result is the later of the two.
  const Case cases[] = {
      {"first failure", RestartMode::Always, 0, std::nullopt, failed + 10s},
      {"after one restart", RestartMode::Always, 1, std::nullopt, failed + 20s},
      {"after two", RestartMode::Always, 2, std::nullopt, failed + 40s},
      {"capped at max_delay", RestartMode::Always, 3, std::nullopt, failed + 45s},
      {"far past the cap", RestartMode::Always, 200, std::nullopt, failed + 45s},
      // A restart's own back-off, long passed by the failure, no longer counts.
      {"earlier eligibility", RestartMode::Always, 1, failed - 5s, failed + 20s},
      {"later eligibility stays", RestartMode::Always, 1, failed + 30s, failed + 30s},
      {"limited under its attempts", RestartMode::Limited, 2, std::nullopt, failed + 40s},
      // No restart follows: nothing to wait for.
      {"limited at its attempts", RestartMode::Limited, 3, std::nullopt, std::nullopt},
      {"never", RestartMode::Never, 0, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // In order: mode, attempts, delay and max_delay.
    const manifest::RestartConfig config{c.mode, 3, "10s", "45s"};
    RestartInfo restart;
    restart.count = c.count;
    restart.next_eligible = c.next_eligible;
    const RestartInfo judged = restart_after_failure(config, restart, failed);
    EXPECT_EQ(judged.next_eligible, c.due);
    // Judging a failure sets only the time; the count of restarts must not rise here.
    EXPECT_EQ(judged.count, c.count);
    if (c.due) {
      // Feeds the schedule back into the decision: refused one nanosecond before the due time and
      // allowed at it, so the two functions agree on the boundary.
      EXPECT_FALSE(PolicyEnforcer{}.should_restart_at(config, judged, *c.due - 1ns));
      EXPECT_TRUE(PolicyEnforcer{}.should_restart_at(config, judged, *c.due));
    }
  }
}

TEST(RestartScheduleTest, UnreadableDurationsTakeTheirDefaults) {
  // The delay falls back to 15s, and with no earlier restart it is used undoubled.
  EXPECT_EQ(restart_backoff({RestartMode::Always, 3, "soon", "later"}, 0), 15s);
  // Ten doublings of 15s give 15360s, so the result is the default cap of five minutes.
  EXPECT_EQ(restart_backoff({RestartMode::Always, 3, "soon", "later"}, 10), 5min);
  EXPECT_EQ(restart_backoff({RestartMode::Always, 3, "10m", "1m"}, 0), 1min) << "max_delay caps even the first";
}

// The accessors put in no default, unlike restart_backoff: an empty text or a number without a
// unit comes back as an error, and "0s" is returned as zero.
TEST(ReconcilerDurationsTest, AccessorsOnlyParse) {
  struct Case {
    std::string text;
    std::optional<std::chrono::nanoseconds> expected;
  };
  const Case cases[] = {{"5s", 5s}, {"30s", 30s}, {"0s", 0s}, {"1m 30s", 90s}, {"", std::nullopt}, {"5", std::nullopt}};
  for (const auto& c : cases) {
    // The same text fills the interval and the shutdown timeout, so each case tests both
    // accessors.
    ReconcilerConfig config{c.text, "d", "c", 1, c.text};
    auto interval = config.reconcile_interval_duration();
    auto timeout = config.forced_shutdown_timeout_duration();
    // Fatal, because the values are dereferenced below if one is expected.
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
