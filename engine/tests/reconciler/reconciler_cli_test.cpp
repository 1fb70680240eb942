// The loop end to end through `brindle-harness reconciler run`: real
// children, in namespaces of their own, archives from a loopback server.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "reconciler/reconciler_fixture.hpp"
#include "support/namespaces.hpp"
#include "support/run_harness.hpp"
#include "utils/text/time.hpp"

namespace brindle::reconciler::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Drives the reconciler through its command line: each run launches the harness on a data and a
// cache directory that stay the same for the whole test, so a later run meets what an earlier one
// left. A test declares services, turns them into a manifest, calls run() and compares the PIDs in
// the parsed summary with those of the run before. The last run's output stays in a shared member
// that the next run overwrites, so log checks must come before another run. Tests that leave
// services running end with a run that does not, which clears them away.
class ReconcilerCliTest : public ::testing::Test {
 protected:
  // Runs the loop over `manifest` for `hold`; the parsed summary.
  json run(const std::string& manifest, const std::string& hold, bool leave_running) {
    std::vector<std::string> args{"reconciler", "run",      "--data",     data(), "--cache",
                                  cache(),      "--manifest", tmp.write_input(manifest), "--interval",
                                  "1s",         "--hold",   hold};
    if (leave_running) args.push_back("--leave-running");
    // Stored before anything is checked, so that a test can still print the error output of a run
    // that failed.
    last = testing::run_harness(args);
    EXPECT_EQ(last.exit_code, 0) << last.err;
    auto lines = testing::lines_of(last.out);
    // A run that printed nothing becomes a summary with no services, so the callers' size checks
    // fail with a message instead of the parser meeting an empty line.
    if (lines.empty()) return json::object({{"services", json::array()}});
    return json::parse(lines.front(), nullptr, false);
  }

  // Each service's PID by name, for the services the summary shows Running.
  static std::map<std::string, int> running_pids(const json& summary) {
    std::map<std::string, int> pids;
    for (const auto& s : summary.value("services", json::array())) {
      // A service in another state is left out even if it still has a PID, so the size of the map
      // is the number of running services.
      if (s["status"]["state"] == "Running" && s["status"]["pid"].is_number()) {
        pids[s["name"].get<std::string>()] = s["status"]["pid"].get<int>();
      }
    }
    return pids;
  }

  // Ends everything a --leave-running run left behind.
  void stop_everything(const std::string& manifest) { run(manifest, "0s", false); }

  std::string data() const { return (tmp / "data").string(); }
  std::string cache() const { return (tmp / "cache").string(); }

  testing::TempDir tmp;
  testing::HttpTestServer http;
  testing::HarnessRun last;
};

// Signal 0 delivers nothing and only asks whether the PID exists. A zombie still exists, so a
// false result means that the process has ended and been reaped too.
bool alive(int pid) { return ::kill(pid, 0) == 0; }

TEST_F(ReconcilerCliTest, AdoptsAcrossRunsAndRestartsOnlyTheChangedService) {
  BRINDLE_RUN_IN_NAMESPACES();
  const std::vector<DeclaredService> first{{"alpha", serve_sleeper(http, "alpha"), {{"MODE", "one"}}},
                                       {"beta", serve_sleeper(http, "beta"), {{"MODE", "one"}}}};
  // Leaving the services running is what gives the next run something to adopt.
  const auto started = running_pids(run(manifest_json(first), "10s", true));
  ASSERT_EQ(started.size(), 2u) << last.out << last.err;
  EXPECT_EQ(marker_names(tmp / "data").size(), 2u);

  // Same manifest again: both adopted, nothing started.
  const auto adopted = running_pids(run(manifest_json(first), "2s", true));
  // Equal maps mean the same names with the same PIDs, so a service that was restarted in between
  // would show here.
  EXPECT_EQ(adopted, started) << last.err;
  EXPECT_EQ(last.err.find("Starting service:"), std::string::npos) << last.err;

  auto changed = first;
  // Only alpha's environment differs; its source and the whole of beta stay as they were, so beta
  // must keep its PID.
  changed[0].env["MODE"] = "two";
  const auto after = running_pids(run(manifest_json(changed), "3s", true));
  ASSERT_EQ(after.size(), 2u) << last.err;
  EXPECT_NE(after.at("alpha"), started.at("alpha"));
  EXPECT_FALSE(alive(started.at("alpha")));
  EXPECT_EQ(after.at("beta"), started.at("beta"));
  EXPECT_NE(last.err.find("Service 'alpha' configuration changed"), std::string::npos) << last.err;

  stop_everything(manifest_json(changed));
  EXPECT_TRUE(marker_names(tmp / "data").empty());
  // Looks at the processes themselves, so it also finds a sleeper that no marker records any more.
  EXPECT_TRUE(sleeper_pids().empty());
}

// The first runs download, unpack and start: their hold leaves room for a
// loaded machine, where the fetch helper's start alone can take a second.
TEST_F(ReconcilerCliTest, ServiceRemovedFromTheManifestIsStopped) {
  BRINDLE_RUN_IN_NAMESPACES();
  const DeclaredService keep{"keep", serve_sleeper(http, "keep")};
  const DeclaredService drop{"drop", serve_sleeper(http, "drop")};
  const auto started = running_pids(run(manifest_json({keep, drop}), "10s", true));
  ASSERT_EQ(started.size(), 2u) << last.err;

  const auto summary = run(manifest_json({keep}), "2s", true);
  const auto now = running_pids(summary);
  EXPECT_EQ(now, (std::map<std::string, int>{{"keep", started.at("keep")}}));
  // Counts entries in whatever state, so a stopped "drop" that was still listed would fail here
  // although the PID map leaves it out.
  EXPECT_EQ(summary["services"].size(), 1u);
  EXPECT_FALSE(alive(started.at("drop")));
  EXPECT_EQ(marker_names(tmp / "data"), std::vector<std::string>{"keep"});
  EXPECT_NE(last.err.find("Stopping orphaned service: drop"), std::string::npos) << last.err;
  stop_everything(manifest_json({keep}));
}

TEST_F(ReconcilerCliTest, FailedDownloadFailsOnlyItsServiceAndLeavesNoCache) {
  BRINDLE_RUN_IN_NAMESPACES();
  const DeclaredService good{"good", serve_sleeper(http, "good")};
  // No reply is set for this path on the server, which is where the 404 expected below comes from.
  const DeclaredService missing{"missing", http.url("/missing.tar.gz")};
  // This run stops its services at the end, yet "good" must appear as Running: the summary has to
  // show the state before that stop, while the marker check below sees the state after it.
  const auto summary = run(manifest_json({good, missing}), "3s", false);
  EXPECT_EQ(running_pids(summary).count("good"), 1u) << last.err;
  EXPECT_EQ(running_pids(summary).count("missing"), 0u);
  EXPECT_NE(last.err.find("Service 'missing' Start failed: "), std::string::npos) << last.err;
  EXPECT_NE(last.err.find("404"), std::string::npos) << last.err;
  EXPECT_FALSE(fs::exists(tmp / "cache/services/missing")) << "a failed download leaves its cache directory";
  EXPECT_TRUE(marker_names(tmp / "data").empty());
}

TEST_F(ReconcilerCliTest, PolicyRestartsAreCountedUntilTheLimit) {
  BRINDLE_RUN_IN_NAMESPACES();
  DeclaredService sick{"sick", serve_sleeper(http, "sick")};
  // The command "false" exits non-zero each time, so the service stays unhealthy although its
  // process runs on.
  sick.health_check = R"({"method":"exec","command":["false"],"interval":"3s"})";
  // The five-minute cap lies far above the delays reached here, so it does not shorten the wait
  // computed below.
  sick.restart = R"({"mode":"limited","attempts":2,"delay":"1s","max_delay":"5m"})";
  // The hold has to cover the start, the failing checks and both restarts, with time left in which
  // a wrong third one could show.
  const auto summary = run(manifest_json({sick}), "12s", true);
  ASSERT_EQ(summary["services"].size(), 1u) << last.err;
  const auto& restart = summary["services"][0]["status"]["restart"];
  EXPECT_EQ(restart["count"], 2) << restart.dump();
  // The second restart waits delay x 2^1 before it may be followed.
  const auto last_restart = utils::parse_rfc3339(restart["last_restart"].get<std::string>());
  const auto next_eligible = utils::parse_rfc3339(restart["next_eligible"].get<std::string>());
  ASSERT_TRUE(last_restart && next_eligible);
  EXPECT_EQ(*next_eligible - *last_restart, std::chrono::seconds(2));
  std::size_t restarts = 0;
  // The search resumes one character after each hit, so every log line counts once and the count
  // in the status is confirmed by restarts that took place.
  for (std::size_t at = last.err.find("Restarting service: sick"); at != std::string::npos;
       at = last.err.find("Restarting service: sick", at + 1)) {
    ++restarts;
  }
  EXPECT_EQ(restarts, 2u) << last.err;
  stop_everything(manifest_json({sick}));
}

TEST_F(ReconcilerCliTest, UnreadableManifestStartsNothing) {
  // Calls the harness directly because run() expects exit code 0. The manifest is valid JSON, but
  // its service has nothing except a type.
  auto run = testing::run_harness({"reconciler", "run", "--data", data(), "--cache", cache(), "--manifest",
                                   tmp.write_input(R"({"version":"1","services":{"x":{"type":"binary"}}})"), "--hold",
                                   "0s"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(run.out.empty()) << run.out;
  EXPECT_FALSE(run.err.empty());
  // The run must fail before it creates even the directory that holds the markers.
  EXPECT_FALSE(fs::exists(tmp / "data/services"));
}

}  // namespace
}  // namespace brindle::reconciler::test
