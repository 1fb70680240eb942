// Start, stop, restart and the resets of the engine as a whole, and the
// LAN-address loop, without services.
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "orchestrator_fixture.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/namespaces.hpp"
#include "utils/network/lan_ip.hpp"

namespace brindle::orchestrator {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

// The log target whose messages are compared; lines of other parts of the engine don't disturb the
// counts or the order.
constexpr std::string_view kLifecycle = "brindle::orchestrator::lifecycle";

// Counts whole messages, not parts of them, so an interval quoted in a line has to match as well.
std::size_t count_of(const std::vector<std::string>& messages, std::string_view message) {
  return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), message));
}

TEST_F(OrchestratorTest, StopOfANeverStartedEngineWritesEveryStep) {
  auto engine = build();
  LogCapture logs;
  ASSERT_TRUE(run(engine->stop()));
  ASSERT_TRUE(run(engine->stop()));
  const auto lines = logs.messages(kLifecycle);
  const std::vector<std::string> once = {"Stopping orchestrator - shutting down all services...",
                                         "Manifest refresh loop stop requested", "IP monitoring loop stop requested",
                                         "Orchestrator stopped successfully"};
  // The full list is compared, so order counts and nothing may be added: with no loop ever
  // started, no "stopped gracefully" line may appear, and the second stop must write the same four
  // lines as the first.
  std::vector<std::string> expected = once;
  expected.insert(expected.end(), once.begin(), once.end());
  EXPECT_EQ(lines, expected);
}

TEST_F(OrchestratorTest, StartRunsOnceAndStopEndsBothLoops) {
  auto engine = build();
  LogCapture logs;
  ASSERT_TRUE(run(engine->start()));
  EXPECT_TRUE(run(engine->is_running()));
  // A copy of the lines so far, taken before the capture is cleared for the second start.
  const auto first = logs.messages(kLifecycle);
  EXPECT_EQ(count_of(first, "No manifest history found"), 1u);
  EXPECT_EQ(count_of(first, "Manifest auto-refresh enabled (interval: 5m)"), 1u);
  EXPECT_EQ(count_of(first, "IP change monitoring enabled (interval: 5s)"), 1u);

  logs.clear();
  ASSERT_TRUE(run(engine->start()));  // everything runs: nothing happens
  EXPECT_TRUE(logs.messages(kLifecycle).empty());

  // The resets are called through member pointers so that all three meet the same check. Each must
  // be refused with an error while the engine runs, and the stop below shows that both loops were
  // still alive after the refusals.
  for (auto reset : {&Orchestrator::reset_database, &Orchestrator::reset_data, &Orchestrator::reset_cache}) {
    auto refused = run(((*engine).*reset)());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().to_string().find("while orchestrator is running"), std::string::npos);
  }

  ASSERT_TRUE(run(engine->stop()));
  const auto stopped = logs.messages(kLifecycle);
  EXPECT_EQ(count_of(stopped, "Manifest refresh loop stopped gracefully"), 1u);
  EXPECT_EQ(count_of(stopped, "IP monitoring loop stopped gracefully"), 1u);
  EXPECT_FALSE(run(engine->is_running()));

  // A second start restores nothing, gives the loops a live token again.
  logs.clear();
  // The engine is stopped at this point, so restart has to work from there too and not only on a
  // running engine.
  ASSERT_TRUE(run(engine->restart()));
  EXPECT_TRUE(run(engine->is_running()));
  // This line comes from looking for a manifest to restore. Its absence shows that the restoration
  // belongs to the first start of an engine object, not to each start.
  EXPECT_EQ(count_of(logs.messages(kLifecycle), "No manifest history found"), 0u);
  EXPECT_EQ(count_of(logs.messages(kLifecycle), "Manifest auto-refresh enabled (interval: 5m)"), 1u);
  ASSERT_TRUE(run(engine->stop()));
}

TEST_F(OrchestratorTest, StopLoopsEndsEveryLoopAndStopsNoService) {
  auto engine = build();
  ASSERT_TRUE(run(engine->start()));
  // Captured only from here on, so that the first line seen is the first one of stop_loops and not
  // one of the start.
  LogCapture logs;
  run(engine->stop_loops());
  EXPECT_FALSE(run(engine->is_running()));
  const auto lines = logs.messages(kLifecycle);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "Stopping orchestrator loops - services keep running...");
  EXPECT_EQ(lines.back(), "Orchestrator loops stopped");
  EXPECT_EQ(count_of(lines, "Manifest refresh loop stopped gracefully"), 1u);
  EXPECT_EQ(count_of(lines, "IP monitoring loop stopped gracefully"), 1u);
  EXPECT_EQ(count_of(lines, "Stopping orchestrator - shutting down all services..."), 0u);
  // The reconciler logs under its own target, so its silence is checked separately: the loops may
  // end, but no service may be told to stop.
  EXPECT_EQ(count_of(logs.messages("brindle::reconciler::reconciler"), "Stopping all services"), 0u);

  // The engine can be started again, and stopped in full.
  ASSERT_TRUE(run(engine->start()));
  EXPECT_TRUE(run(engine->is_running()));
  ASSERT_TRUE(run(engine->stop()));
  EXPECT_FALSE(run(engine->is_running()));
}

TEST_F(OrchestratorTest, StartRestoresTheLatestManifestBeforeTheLoop) {
  {
    // The inner scope destroys this engine before the next is built, so the manifest can reach the
    // second one only through the store.
    auto first = build();
    ASSERT_TRUE(run(first->set_manifest(parse(R"({"version":"kept","services":{}})"))));
  }
  auto cfg = config();
  cfg.manifest_refresh_interval = "0s";
  cfg.ip_check_interval = "soon";  // unparsable: every 5 s, shown as written
  auto engine = build(cfg);
  LogCapture logs;
  ASSERT_TRUE(run(engine->start()));
  const auto lines = logs.messages(kLifecycle);
  EXPECT_EQ(count_of(lines, "Restoring manifest from history: version kept"), 1u);
  EXPECT_EQ(count_of(lines, "Successfully restored manifest with 0 services"), 1u);
  EXPECT_EQ(count_of(lines, "Manifest auto-refresh disabled (interval set to 0)"), 1u);
  EXPECT_EQ(count_of(lines, "IP change monitoring enabled (interval: soon)"), 1u);
  // Shows that the restored manifest is really the one in force, beyond what the log lines say.
  EXPECT_EQ(running(*engine)->version, "kept");
  ASSERT_TRUE(run(engine->stop()));
}

TEST_F(OrchestratorTest, FailedRestorationIsLoggedAndStartSucceeds) {
  {
    auto first = build();
    // Stored directly: the pipeline would refuse it on the way in.
    auto broken = parse(R"({"version":"bad","services":{"w":{"label":"W","source":"x","type":"binary",
        "binary":"b","env":{"A":"{{#if}}"}}}})");
    // The value of A opens an #if without a condition, so it is well-formed JSON that parses but
    // can't be rendered. The error therefore appears only when the start tries to restore it.
    ASSERT_TRUE(first->store()->append_manifest(broken));
  }
  auto engine = build();
  LogCapture logs;
  ASSERT_TRUE(run(engine->start()));
  bool warned = false;
  // Goes through the events rather than the messages because the level matters as well, and only
  // the start of the text is fixed; the cause follows it.
  for (const auto& e : logs.events()) {
    warned |= e.level == log::Level::Warn && e.message.starts_with("Failed to restore manifest: ");
  }
  EXPECT_TRUE(warned);
  // The broken manifest is still the latest in the store, but nothing of it may have become the
  // running one.
  EXPECT_FALSE(running(*engine).has_value());
  ASSERT_TRUE(run(engine->stop()));
}

TEST_F(OrchestratorTest, LanLoopReappliesOnItsFirstCheckOnly) {
  auto cfg = config();
  cfg.manifest_refresh_interval = "0s";
  cfg.ip_check_interval = "1s";
  auto engine = build(cfg);
  ASSERT_TRUE(run(engine->set_manifest(parse(R"({"version":"1","services":{}})"))));
  // The stamp from before the start, to be compared with the one after the loop's reprocessing.
  const auto stamped = run(engine->get_manifest()).value()->applied_at;
  LogCapture logs;
  // This test runs on the machine's own network, so the expected address is looked up the same way
  // as the engine does it. On a machine without any, the log shows 127.0.0.1.
  const auto address = utils::get_lan_ip().value_or("127.0.0.1");
  const std::string reprocessed = "Manifest reprocessed successfully with new IP";
  ASSERT_TRUE(run(engine->start()));
  ASSERT_TRUE(eventually([&] { return count_of(logs.messages(kLifecycle), reprocessed) > 0; }))
      << "awaited the first check's reprocessing";
  // Two more checks on an idle machine; a busy one only checks fewer times.
  std::this_thread::sleep_for(2500ms);
  ASSERT_TRUE(run(engine->stop()));

  const auto lines = logs.messages(kLifecycle);
  // The loop starts without a known address, so its first check always counts as a change from
  // None. Later checks find the same address and must stay silent, which the counts of exactly one
  // show.
  EXPECT_EQ(count_of(lines, "LAN IP changed: None -> " + address + ", reprocessing manifest"), 1u);
  EXPECT_EQ(count_of(lines, reprocessed), 1u);
  // Reprocessing applies the manifest again under the same version and so gives it a later stamp.
  EXPECT_GT(run(engine->get_manifest()).value()->applied_at, stamped);
}

// ASSERT needs a function that returns void, and its failure ends this function only, not the test
// that called it.
void ip(const std::string& args) {
  const std::string command = "ip " + args;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

TEST_F(OrchestratorTest, LanAddressChangeRendersTheManifestAgain) {
  BRINDLE_RUN_IN_NAMESPACES();
  ip("link add v0 type veth peer name v1");
  ip("addr add 10.30.0.7/24 dev v0");
  ip("link set v0 up");
  ip("link set v1 up");
  ip("route add default via 10.30.0.1 dev v0");
  auto cfg = config();
  cfg.manifest_refresh_interval = "0s";
  cfg.ip_check_interval = "1s";
  auto engine = build(cfg);
  // The source holds a placeholder for the address, so the rendered text shows which address was
  // in use at the last rendering.
  ASSERT_TRUE(run(engine->set_manifest(parse(R"({"version":"1","services":{"w":{"label":"W",
      "source":"http://{{HostLanIp}}/w.tar.gz","type":"binary","binary":"b"}}})"))));
  LogCapture logs;
  const std::string first = "LAN IP changed: None -> 10.30.0.7, reprocessing manifest";
  const std::string second = "LAN IP changed: Some(\"10.30.0.7\") -> 10.30.0.8, reprocessing manifest";
  // Waits for a line instead of sleeping for a fixed time, as the check that writes it comes only
  // once a second.
  const auto logged = [&](const std::string& line) {
    return testing::eventually([&] { return count_of(logs.messages(kLifecycle), line) > 0; });
  };
  ASSERT_TRUE(run(engine->start()));
  ASSERT_TRUE(logged(first));
  // Removing the last address of v0 also drops its default route, so the route has to be added
  // again after the new address.
  ip("addr flush dev v0");
  ip("addr add 10.30.0.8/24 dev v0");
  ip("route add default via 10.30.0.1 dev v0");
  ASSERT_TRUE(logged(second));
  ASSERT_TRUE(run(engine->stop()));

  const auto lines = logs.messages(kLifecycle);
  EXPECT_EQ(count_of(lines, first), 1u);
  EXPECT_EQ(count_of(lines, second), 1u);
  // The new address can appear only if the placeholder was rendered again: working from the text
  // rendered first would have kept 10.30.0.7.
  EXPECT_EQ(running(*engine)->services.at("w").source, "http://10.30.0.8/w.tar.gz");
  // Two reprocessings on top of the first set still leave one entry, since the version is the same
  // each time.
  EXPECT_EQ(run(engine->list_manifests())->size(), 1u);
}

}  // namespace
}  // namespace brindle::orchestrator
