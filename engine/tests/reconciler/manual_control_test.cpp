// Restarts, stops and starts on request beside the loop's own decisions:
// what each answers, what the queries show meanwhile, and the crash-loop's
// timing and record.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "reconciler/reconciler.hpp"
#include "reconciler/reconciler_fixture.hpp"
#include "reconciler/state/policy.hpp"
#include "runtime/bounded.hpp"
#include "support/block_on.hpp"
#include "support/log_capture.hpp"
#include "support/namespaces.hpp"
#include "utils/text/time.hpp"

namespace brindle::reconciler::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// A leader that ends at SIGTERM and a member of its group that ignores it,
// so that a stop outlives the leader until its SIGKILL.
constexpr std::string_view kStubbornGroup =
    "#!/bin/sh\n(trap '' TERM; exec sleep 1000) &\necho ready\nwait\n";
constexpr std::string_view kCrasher = "#!/bin/sh\necho crashing\nexit 1\n";

json marker_of(const fs::path& data, const std::string& name) {
  return json::parse(testing::read_file(data / "services" / name / "instance.json"), nullptr, false);
}

bool leader_gone(const std::string& leader_cmdline_part) {
  for (const auto& p : namespace_processes()) {
    if (p.cmdline.find(leader_cmdline_part) != std::string::npos && p.cmdline.find("sleep") == std::string::npos &&
        p.state != 'Z') {
      return false;
    }
  }
  return true;
}

TEST_F(ReconcilerTest, ConcurrentRestartsEachSayWhetherTheyRestartedOrJoined) {
  BRINDLE_RUN_IN_NAMESPACES();
  open();
  set_manifest({{"solo", serve_sleeper(http, "solo")}});
  ASSERT_TRUE(start_until_up("solo"));
  const auto before = the_one_sleeper();
  ASSERT_EQ(before.size(), 1u);

  auto restart_all = [](Reconciler r) -> runtime::Task<std::vector<ServiceRestartOutcome>> {
    std::vector<int> items(15);
    auto one = [r](int) { return r.restart_service("solo", 0ms); };
    co_return co_await runtime::bounded_for_each(std::move(items), 15, one);
  };
  const auto outcomes = testing::block_on(rt, restart_all(*reconciler));
  std::size_t led = 0;
  for (const auto& o : outcomes) {
    EXPECT_TRUE(o.ok());
    led += o.joined ? 0 : 1;
  }
  // All asked at once: one stop and start, and fourteen answers that it
  // covered them, not fourteen more stops of what it had just started.
  EXPECT_EQ(led, 1u);
  const auto after = the_one_sleeper();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after, before);
  ASSERT_TRUE(testing::block_on(rt, reconciler->stop()));
}

// A stop on request ends the leader at once and the rest of its group at
// the SIGKILL: meanwhile the service is being stopped, not failed, and a
// read never waits for the stop to end.
TEST_F(ReconcilerTest, StopOnRequestIsNeverShownFailedAndReadsNeverWaitBehindIt) {
  BRINDLE_RUN_IN_NAMESPACES();
  open();
  set_manifest({{"stubborn", serve_script(http, "stubborn", std::string(kStubbornGroup))}});
  ASSERT_TRUE(start_until_up("stubborn"));
  ASSERT_TRUE(eventually([] { return !leader_gone("/extracted/bin/server"); }, 20s));

  auto ex = rt.executor();
  auto restarting = runtime::spawn(ex, reconciler->restart_service("stubborn", 0ms));
  ASSERT_TRUE(eventually([] { return leader_gone("/extracted/bin/server"); }, 60s))
      << "the leader did not end at the restart's SIGTERM";
  // A discovery pass now finds the leader gone and its group running on.
  (void)testing::block_on(rt, reconciler->reconcile());
  // Queued behind the restart's hold on the manifest: a reader behind it
  // would wait for the whole stop.
  auto setting = runtime::spawn(ex, reconciler->set_manifest(*testing::block_on(rt, reconciler->get_manifest())));
  const auto listed = testing::block_on(rt, reconciler->list_services());
  const auto one = testing::block_on(rt, reconciler->get_service("stubborn"));
  EXPECT_FALSE(restarting.is_finished()) << "the listing waited for the restart to end";
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].status.state, ServiceState::Stopping) << listed[0].status.error_message.value_or("");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->status.state, ServiceState::Stopping);

  const auto restarted = testing::block_on(rt, std::move(restarting).join());
  ASSERT_TRUE(restarted);
  EXPECT_TRUE(restarted->ok());
  (void)testing::block_on(rt, std::move(setting).join());
  ASSERT_TRUE(testing::block_on(rt, reconciler->stop()));
}

TEST_F(ReconcilerTest, StopOfAllServicesHonoursTheDeclaredShutdownTimeout) {
  BRINDLE_RUN_IN_NAMESPACES();
  open();
  const std::string source = serve_sleeper(http, "patient");
  auto m = manifest::Manifest::from_string(fmt::format(
      R"({{"version":"1","services":{{"patient":{{"label":"p","source":"{}","type":"binary","binary":"bin/server","shutdown_timeout":"8s"}}}}}})",
      source));
  ASSERT_TRUE(m) << m.error().to_string();
  ASSERT_TRUE(m->resolve(utils::Platform::detect()));
  testing::block_on(rt, reconciler->set_manifest(std::move(m).value()));
  ASSERT_TRUE(start_until_up("patient"));
  testing::LogCapture logs;
  ASSERT_TRUE(testing::block_on(rt, reconciler->stop()));
  bool declared = false;
  for (const auto& message : logs.messages(kControllerTarget)) {
    if (message.starts_with("Stopping service 'patient' with timeout")) {
      EXPECT_NE(message.find("service=8s"), std::string::npos) << message;
      declared = true;
    }
  }
  EXPECT_TRUE(declared) << "no stop of 'patient' was logged";
}

// A service that crashed keeps how it ended in its marker, is never probed
// while it is not running, and an engine that adopts it later says the same.
TEST_F(ReconcilerTest, CrashedServiceKeepsItsExitStatusAndIsNeverProbed) {
  BRINDLE_RUN_IN_NAMESPACES();
  open();
  set_manifest({{"crasher", serve_script(http, "crasher", std::string(kCrasher)),
                 {},
                 R"({"method":"exec","command":["true"],"interval":"1s"})",
                 R"({"mode":"never"})"}});
  ASSERT_TRUE(start_until_up("crasher"));
  // Ended before any cycle could find it running and due for its check.
  ASSERT_TRUE(eventually([] { return leader_gone("/extracted/bin/server"); }, 60s));
  ASSERT_TRUE(eventually(
      [&] {
        (void)testing::block_on(rt, reconciler->reconcile());
        const auto marker = marker_of(tmp / "data", "crasher");
        return !marker.is_discarded() && marker["process"].contains("ended");
      },
      60s))
      << marker_of(tmp / "data", "crasher").dump();
  const auto marker = marker_of(tmp / "data", "crasher");
  EXPECT_TRUE(marker["process"]["ended"].get<std::string>().starts_with("Exited with status 1"))
      << marker.dump();
  for (int i = 0; i < 3; ++i) (void)testing::block_on(rt, reconciler->reconcile());
  auto failed = testing::block_on(rt, reconciler->get_service("crasher"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status.state, ServiceState::Failed);
  EXPECT_EQ(failed->status.health.status.kind(), HealthStatus::Kind::Unknown) << "a process that ended was probed";

  // A second engine over the same directories: no note of the exit in its
  // memory, only the marker.
  ReconcilerConfig config{"1s", tmp / "data", tmp / "cache", 3, "30s"};
  auto second = testing::block_on(rt, Reconciler::with_config(std::move(config)));
  ASSERT_TRUE(second) << second.error().to_string();
  testing::block_on(rt, second->set_manifest(*testing::block_on(rt, reconciler->get_manifest())));
  (void)testing::block_on(rt, second->reconcile());
  auto adopted = testing::block_on(rt, second->get_service("crasher"));
  ASSERT_TRUE(adopted);
  EXPECT_EQ(adopted->status.state, ServiceState::Failed);
  EXPECT_TRUE(adopted->status.error_message.value_or("").starts_with("Exited with status 1"))
      << adopted->status.error_message.value_or("(none)");
}

// The restart after a crash waits its `delay` from the crash, the first one
// too, and not the loop's interval.
TEST_F(ReconcilerTest, FirstRestartWaitsItsDelayCountedFromTheFailure) {
  BRINDLE_RUN_IN_NAMESPACES();
  open("1s");
  set_manifest({{"crasher", serve_script(http, "crasher", std::string(kCrasher)),
                 {},
                 R"({"method":"exec","command":["true"],"interval":"30s"})",
                 R"({"mode":"always","delay":"3s","max_delay":"3s"})"}});
  ASSERT_TRUE(testing::block_on(rt, reconciler->start()));
  // The first crash on record, then the marker of the start after it.
  std::optional<Timestamp> ended_at;
  std::optional<Timestamp> first_pid_started;
  std::uint32_t first_pid = 0;
  ASSERT_TRUE(eventually(
      [&] {
        const auto marker = marker_of(tmp / "data", "crasher");
        if (marker.is_discarded() || !marker["process"].is_object()) return false;
        const auto pid = marker["process"]["pid"].get<std::uint32_t>();
        if (!ended_at && marker["process"].contains("ended_at")) {
          ended_at = *utils::parse_rfc3339(marker["process"]["ended_at"].get<std::string>());
          first_pid = pid;
          return false;
        }
        if (ended_at && pid != first_pid) {
          first_pid_started = *utils::parse_rfc3339(marker["process"]["started_at"].get<std::string>());
          return true;
        }
        return false;
      },
      120s))
      << marker_of(tmp / "data", "crasher").dump();
  ASSERT_TRUE(ended_at && first_pid_started);
  EXPECT_GE(*first_pid_started - *ended_at, 3s)
      << "restarted " << std::chrono::duration_cast<std::chrono::milliseconds>(*first_pid_started - *ended_at).count()
      << " ms after the crash";
  ASSERT_TRUE(testing::block_on(rt, reconciler->stop()));
}

// A restart after a failed health check counted its wait from the restart
// before it (and the first one waited not at all), where a crash's counts
// from the crash: each restart waits the policy's back-off from the check
// that found its instance unhealthy.
TEST_F(ReconcilerTest, RestartAfterAFailedHealthCheckWaitsItsDelayCountedFromTheFailure) {
  BRINDLE_RUN_IN_NAMESPACES();
  open("1s");
  const manifest::RestartConfig policy{manifest::RestartMode::Always, 3, "2s", "1m"};
  set_manifest({{"sick", serve_sleeper(http, "sick"), {}, R"({"method":"exec","command":["false"],"interval":"1s"})",
                 R"({"mode":"always","delay":"2s","max_delay":"1m"})"}});
  ASSERT_TRUE(testing::block_on(rt, reconciler->start()));
  // Per instance (its PID): the check that first found it unhealthy, as the
  // marker records it, and when the instance after it started.
  struct Run {
    std::uint32_t pid = 0;
    std::optional<Timestamp> judged_unhealthy;
    std::optional<Timestamp> next_started;
  };
  std::vector<Run> runs;
  ASSERT_TRUE(eventually(
      [&] {
        const auto marker = marker_of(tmp / "data", "sick");
        if (marker.is_discarded() || !marker["process"].is_object()) return false;
        const auto pid = marker["process"]["pid"].get<std::uint32_t>();
        if (runs.empty() || runs.back().pid != pid) {
          const auto started = *utils::parse_rfc3339(marker["process"]["started_at"].get<std::string>());
          if (!runs.empty()) runs.back().next_started = started;
          runs.push_back(Run{pid});
        }
        auto& run = runs.back();
        if (!run.judged_unhealthy && marker["health"]["status"] == "unhealthy") {
          run.judged_unhealthy = *utils::parse_rfc3339(marker["health"]["last_check"].get<std::string>());
        }
        return runs.size() > 3;
      },
      180s))
      << marker_of(tmp / "data", "sick").dump();
  ASSERT_TRUE(testing::block_on(rt, reconciler->stop()));
  for (std::size_t count = 0; count + 1 < runs.size(); ++count) {
    SCOPED_TRACE(fmt::format("restart {}", count + 1));
    const auto& run = runs[count];
    ASSERT_TRUE(run.judged_unhealthy && run.next_started) << "restarted before its check was seen on record";
    const auto waited = *run.next_started - *run.judged_unhealthy;
    EXPECT_GE(waited, restart_backoff(policy, static_cast<std::uint32_t>(count)))
        << "restarted " << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
        << " ms after the check that found it unhealthy";
  }
}

// A first start's download is a normal step, not a failed action, and a
// start on request that meets a missing archive names why.
TEST_F(ReconcilerTest, DownloadAtAFirstStartIsNoFailureAndARefusedStartNamesItsCause) {
  open();
  set_manifest({{"fresh", serve_sleeper(http, "fresh")}, {"missing", http.url("/missing.tar.gz")}});
  testing::LogCapture logs;
  const auto results = testing::block_on(rt, reconciler->reconcile());
  ASSERT_TRUE(results) << results.error().to_string();
  for (const auto& r : *results) {
    SCOPED_TRACE(r.service_name);
    EXPECT_EQ(r.action, ReconcileAction::Start);
    EXPECT_TRUE(r.success) << r.error.value_or("");
    EXPECT_EQ(r.new_state, ServiceState::Downloading);
  }
  for (const auto& e : logs.events()) EXPECT_NE(e.level, log::Level::Error) << e.message;

  const auto refused = testing::block_on(rt, reconciler->start_service("missing"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("404"), std::string::npos) << refused.error().to_string();
  testing::block_on(rt, reconciler->controller()->cancel_downloads());
}

TEST_F(ReconcilerTest, LogsOfAStoppedServiceStayReadable) {
  BRINDLE_RUN_IN_NAMESPACES();
  open();
  set_manifest({{"talker", serve_sleeper(http, "talker")}});
  ASSERT_TRUE(start_until_up("talker"));
  auto said_ready = [&] {
    auto logs = testing::block_on(rt, reconciler->list_service_logs("talker", 10));
    if (!logs) return false;
    for (const auto& e : *logs) {
      if (e.message == "ready") return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually(said_ready, 20s));
  ASSERT_TRUE(testing::block_on(rt, reconciler->stop_service("talker")));
  auto stopped = testing::block_on(rt, reconciler->get_service("talker"));
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status.state, ServiceState::Stopped);
  EXPECT_TRUE(said_ready()) << "the log of the stopped service reads empty";
}

}  // namespace
}  // namespace brindle::reconciler::test
