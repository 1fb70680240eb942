/*
 * Asks a served inspector for its configuration and metrics through brindle-inspect and checks the
 * JSON it prints. The metrics test takes two readings around known activity: two records before
 * the start, then one log stream and two commands. Counters are compared exactly, whereas process
 * figures, which vary from run to run, are only compared with zero or with the earlier reading.
 */
#include <thread>

#include "served.hpp"
#include "support/background_program.hpp"
#include "support/eventually.hpp"

namespace brindle::desktop::devtools::testing {
namespace {

using brindle::testing::BackgroundProgram;
using brindle::testing::eventually;
using InspectorQueriesTest = ServedInspector;

TEST_F(InspectorQueriesTest, ConfigNamesTheApplication) {
  ASSERT_TRUE(start());
  auto run = inspect({"--port", std::to_string(inspector_->port()), "config"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto lines = json_lines(run.out);
  ASSERT_EQ(lines.size(), 1u);
  const auto& config = lines[0];
  EXPECT_EQ(text_at(config, "identifier"), "com.qdx.brindle");
  EXPECT_EQ(text_at(config, "product_name"), "Brindle");
  EXPECT_EQ(text_at(config, "version"), "1.0.1");
  EXPECT_EQ(text_at(config, "collector_level"), "INFO");

  // This member is a string that itself holds JSON, so it needs a parse of its own before paths
  // can reach into it.
  auto record = utils::parse_json(text_at(config, "configuration_json"));
  ASSERT_TRUE(record);
  EXPECT_EQ(text_at(*record, "windows.0.inner_size.width"), "1200");
  EXPECT_EQ(text_at(*record, "windows.0.inner_size.height"), "800");

  std::uint64_t granted = 0;
  // Adds up the counts of all kinds, so a grant gained or lost in any kind changes the total,
  // unless another kind offsets it.
  for (const auto& kind : at_path(config, "granted_commands")->members) granted += kind.value.unsigned_value;
  EXPECT_EQ(granted, 130u);
  EXPECT_EQ(text_at(config, "granted_commands.opener"), "2");
}

TEST_F(InspectorQueriesTest, MetricsFollowTheApplication) {
  logs_.emit(log::Level::Info, "brindle::orchestrator", "one");
  logs_.emit(log::Level::Info, "brindle::orchestrator", "two");
  ASSERT_TRUE(start());
  const std::string port = std::to_string(inspector_->port());
  // A fatal assertion cannot be used in a lambda that returns a value, so a failed run is recorded
  // and an empty value is returned in place of the record.
  auto metrics = [&] {
    auto run = inspect({"--port", port, "metrics"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    auto lines = json_lines(run.out);
    return lines.size() == 1 ? lines[0] : utils::Value();
  };

  auto first = metrics();
  EXPECT_EQ(text_at(first, "service_mode"), "embedded");
  EXPECT_EQ(text_at(first, "runtime_workers"), "4");
  EXPECT_EQ(text_at(first, "log_records_total"), "2");
  EXPECT_EQ(text_at(first, "log_subscribers"), "0");
  EXPECT_EQ(text_at(first, "command_calls_total"), "0");
  for (const char* figure : {"rss_bytes", "threads", "open_fds"}) {
    EXPECT_GT(std::stoull(text_at(first, figure)), 0u) << figure;
  }

  BackgroundProgram stream(BRINDLE_INSPECT, {"logs"}, dir_.path(), "logs");
  // The child needs time to connect; reading the metrics earlier could still show 0 subscribers.
  ASSERT_TRUE(eventually([&] { return logs_.subscribers() == 1; }));
  metrics_.command("opener");
  // A refused command counts as a call too, which is why the second reading expects 2 calls but 1
  // refusal.
  metrics_.command("fs", true);
  // Ensures that the uptime, counted in milliseconds, has grown by the second reading.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  auto second = metrics();
  EXPECT_GT(std::stoull(text_at(second, "uptime_ms")), std::stoull(text_at(first, "uptime_ms")));
  EXPECT_EQ(text_at(second, "command_calls_total"), "2");
  EXPECT_EQ(text_at(second, "command_refusals_total"), "1");
  EXPECT_EQ(text_at(second, "command_calls.opener"), "1");
  EXPECT_EQ(text_at(second, "command_calls.fs"), "1");
  EXPECT_EQ(text_at(second, "log_subscribers"), "1");
}

}  // namespace
}  // namespace brindle::desktop::devtools::testing
