// `duration` and `time` through the harness binary, as a user sees them.
#include <gtest/gtest.h>

#include "support/run_harness.hpp"
#include "utils/text/duration.hpp"
#include "utils/text/time.hpp"

namespace brindle {
namespace {

struct Case {
  std::vector<std::string> args;
  int exit_code;
  std::string out;
  std::string err;
};

void expect_runs(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto run = testing::run_harness(c.args);
    auto label = c.args.size() > 1 ? c.args[0] + " '" + c.args[1] + "'" : c.args[0];
    EXPECT_EQ(run.exit_code, c.exit_code) << label << "\nstderr: " << run.err;
    EXPECT_EQ(run.out, c.out) << label;
    EXPECT_EQ(run.err, c.err) << label;
  }
}

TEST(TimeCliTest, Duration) {
  expect_runs({
      {{"duration", "1m30s"}, 0, "90\n", ""},
      {{"duration", "1M"}, 0, "2630016\n", ""},
      // Whole seconds: the fraction is cut, not rounded.
      {{"duration", "1.9s"}, 0, "1\n", ""},
      {{"duration", ""}, 1, "", "value was empty\n"},
      {{"duration", "5"}, 1, "", "time unit needed, for example 5sec or 5ms\n"},
      {{"duration", "5x"}, 1, "",
       "unknown time unit \"x\", supported units: ns, us/µs, ms, sec, min, hours, days, weeks, months, years "
       "(and few variations)\n"},
      {{"duration", "5s!"}, 1, "", "invalid character at 2\n"},
      // A text that opens with a letter has no number where one must start.
      {{"duration", "abc"}, 1, "", "expected number at 0\n"},
  });
}

TEST(TimeCliTest, Time) {
  expect_runs({
      {{"time", "2025-01-02T03:04:05.120+02:00"}, 0, "\"2025-01-02T01:04:05.120Z\"\n", ""},
      {{"time", "2025-01-02T03:04:05.000-01:00"}, 0, "\"2025-01-02T04:04:05Z\"\n", ""},
      {{"time", "2025-01-02"}, 1, "", std::string(utils::kRfc3339Invalid) + "\n"},
  });
}

}  // namespace
}  // namespace brindle
