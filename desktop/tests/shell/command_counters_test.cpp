/*
 * Checks how a command key is reduced to the kind it is counted under, and that calls and refusals
 * are added up by that kind. The counters are shared by the whole process and are not reset here,
 * so the counting test compares two snapshots.
 */
#include "shell/command_counters.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindle::desktop::shell {
namespace {

TEST(CommandCountersTest, KindOfACommandKey) {
  struct Case {
    std::string key;
    std::string kind;
  };
  // The kind is what stands before the first bar, once a leading "plugin:" is cut off; with no
  // bar, it is the whole rest, which may be empty.
  const std::vector<Case> cases = {
      {"plugin:fs|read_file", "fs"},
      {"plugin:clipboard-manager|read_text", "clipboard-manager"},
      {"plugin:event|listen", "event"},
      // An application command counts under its own name.
      {"get_service_status", "get_service_status"},
      // Only a leading "plugin:" is the plug-in prefix.
      {"fs|plugin:read", "fs"},
      {"plugin:", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(command_kind(c.key), c.kind) << c.key;
}

TEST(CommandCountersTest, CallsAndRefusalsAreCountedByKind) {
  const CommandCounts before = command_counts();
  count_command_call("plugin:fs|read_file", false);
  count_command_call("plugin:fs|write_file", true);
  count_command_call("get_service_status", false);
  const CommandCounts after = command_counts();
  EXPECT_EQ(after.calls_total - before.calls_total, 3u);
  EXPECT_EQ(after.refusals_total - before.refusals_total, 1u);
  // A kind not yet counted has no entry, which reads as 0 here.
  auto count_of = [](const CommandCounts& counts, const std::string& kind) -> std::uint64_t {
    auto it = counts.calls.find(kind);
    return it == counts.calls.end() ? 0 : it->second;
  };
  EXPECT_EQ(count_of(after, "fs") - count_of(before, "fs"), 2u);
  EXPECT_EQ(count_of(after, "get_service_status") - count_of(before, "get_service_status"), 1u);
  EXPECT_EQ(after.calls.count("plugin:fs"), 0u);
}

}  // namespace
}  // namespace brindle::desktop::shell
