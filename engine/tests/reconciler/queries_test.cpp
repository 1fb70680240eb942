// Queries and the per-service decision over markers written by the test,
// with fake process and socket tables: no child runs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "manifest/manifest.hpp"
#include "reconciler/reconciler.hpp"
#include "reconciler/reconciler_fixture.hpp"
#include "state/markers.hpp"
#include "support/block_on.hpp"
#include "support/os_fakes.hpp"
#include "utils/os/platform.hpp"
#include "utils/text/time.hpp"

namespace brindle::reconciler::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every service here is declared with this source. The tests save markers or set download results
// directly and call neither start nor reconcile, so no expectation depends on an archive arriving.
constexpr std::string_view kNoArchive = "http://127.0.0.1:1/none.tar.gz";

// Members are built in declaration order and destroyed in reverse, so the directory and the
// runtime outlive the reconciler that uses them. Keep `tmp` and `rt` ahead of `reconciler` when
// adding members.
class QueriesTest : public ::testing::Test {
 protected:
  // The fakes have default member initialisers, so they exist before this body runs and hands them
  // over. The check is an EXPECT because gtest's fatal assertions return, which a constructor does
  // not allow.
  QueriesTest() : rt(runtime::RuntimeOptions{2, 2}) {
    ReconcilerConfig config{"5s", tmp / "data", tmp / "cache", 3, "30s"};
    // The reconciler gets the same shared objects the fixture holds. No test below fills the
    // tables, yet a saved marker is expected to count as running.
    utils::os::System system{sockets, processes, signaller, zombies, {4242, 4200}};
    auto built = testing::block_on(rt, Reconciler::with_config(std::move(config), std::nullopt, system));
    EXPECT_TRUE(built) << built.error().to_string();
    reconciler.emplace(std::move(built).value());
  }

  // The text is parsed, resolved for the current platform and only then handed over, so `declared`
  // returns resolved records. The version "7" is what the status test expects back.
  void set_manifest(const std::vector<DeclaredService>& services) {
    auto m = manifest::Manifest::from_string(manifest_json(services, "7"));
    ASSERT_TRUE(m) << m.error().to_string();
    ASSERT_TRUE(m->resolve(utils::Platform::detect()));
    testing::block_on(rt, reconciler->set_manifest(std::move(m).value()));
  }
  // Needs an earlier `set_manifest` that declared this name: the optional manifest is dereferenced
  // unchecked, and `at` throws for an unknown key. It reads the reconciler's own manifest, so a
  // hash computed from the result belongs to the configuration being judged.
  manifest::Service declared(const std::string& name) {
    return testing::block_on(rt, reconciler->get_manifest())->services.at(name);
  }
  // A binary marker whose logs lie in the test's directory.
  InstanceMarker marker_for(const std::string& name, std::uint32_t pid = 900) {
    // Callers pass 901 where a second process must be told apart from the default 900. The log
    // paths match the files that the log tests write under the service's name.
    auto m = binary_marker(name);
    m.process->pid = pid;
    m.process->port.reset();
    m.process->stdout_path = tmp / name / "stdout.log";
    m.process->stderr_path = tmp / name / "stderr.log";
    return m;
  }
  // Writes straight to the store without starting anything. Markers are kept by service name, so a
  // second save for the same name replaces the first, which the decision test uses to imitate a
  // restart.
  void save(const InstanceMarker& m) { ASSERT_TRUE(testing::block_on(rt, reconciler->store()->save(m))); }

  testing::TempDir tmp;
  runtime::Runtime rt;
  std::shared_ptr<testing::FakeSocketTable> sockets = std::make_shared<testing::FakeSocketTable>();
  std::shared_ptr<testing::FakeProcessTable> processes = std::make_shared<testing::FakeProcessTable>();
  std::shared_ptr<testing::FakeSignaller> signaller = std::make_shared<testing::FakeSignaller>();
  std::shared_ptr<testing::FakeZombieCheck> zombies = std::make_shared<testing::FakeZombieCheck>();
  std::optional<Reconciler> reconciler;
};

// The first query must come before `set_manifest`, since it checks the answer given while no
// manifest is loaded.
TEST_F(QueriesTest, LogsTakeTheLastLinesOfEachFile) {
  auto none = testing::block_on(rt, reconciler->list_service_logs("api", std::nullopt));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "Manifest error: No manifest loaded");

  set_manifest({{"api", std::string(kNoArchive)}, {"idle", std::string(kNoArchive)}});
  save(marker_for("api"));
  // Three edge cases in one file: the carriage return of "two" is dropped, the blank line counts
  // as a line, and "five" counts although no newline ends it. That makes five lines.
  testing::write_file(tmp / "api/stdout.log", "one\ntwo\r\n\nfour\nfive");
  testing::write_file(tmp / "api/stderr.log", "oops\n");

  struct Case {
    std::optional<std::size_t> lines;
    std::vector<std::pair<std::string, std::string>> entries;  // level, message
  };
  // The limit applies to each file, not to the total: 2 gives two lines of stdout plus the single
  // line of stderr, three entries in all. Stdout comes first, and zero is a valid limit that
  // yields an empty list.
  const std::vector<Case> cases{
      {2, {{"info", "four"}, {"info", "five"}, {"error", "oops"}}},
      {0, {}},
      {std::nullopt, {{"info", "one"}, {"info", "two"}, {"info", ""}, {"info", "four"}, {"info", "five"}, {"error", "oops"}}},
  };
  for (const auto& c : cases) {
    auto logs = testing::block_on(rt, reconciler->list_service_logs("api", c.lines));
    ASSERT_TRUE(logs) << logs.error().to_string();
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& e : *logs) got.emplace_back(e.level, e.message);
    // The 100 only labels the failure message of the case without a limit; it is not passed to the
    // query.
    EXPECT_EQ(got, c.entries) << c.lines.value_or(100);
  }

  // A declared service without a marker has an empty log, which is a success. Only a name absent
  // from the manifest is an error.
  auto idle = testing::block_on(rt, reconciler->list_service_logs("idle", std::nullopt));
  ASSERT_TRUE(idle);
  EXPECT_TRUE(idle->empty());
  auto undeclared = testing::block_on(rt, reconciler->list_service_logs("ghost", std::nullopt));
  ASSERT_FALSE(undeclared);
  EXPECT_EQ(undeclared.error().to_string(), "Service 'ghost' error: Service not found in manifest");
}

// One byte that was not UTF-8 in a log (a Latin-1 "é", a lone 0x9b, a
// character cut short) made every listing of that service's logs fail with
// "stream did not contain valid UTF-8".
TEST_F(QueriesTest, LogWithBytesThatAreNotUtf8StaysReadable) {
  set_manifest({{"api", std::string(kNoArchive)}});
  save(marker_for("api"));
  // The limit of 3 leaves out the first of these four lines. A stray byte becomes one U+FFFD, the
  // two bytes of a truncated character become a single one together, and the complete euro sign
  // passes unchanged.
  testing::write_file(tmp / "api/stdout.log", "caf\xe9\nlone \x9b byte\ncut \xe2\x82\n\xe2\x82\xac fine\n");
  // An empty file adds no entry, not one blank entry, so all three expected lines come from
  // stdout.
  testing::write_file(tmp / "api/stderr.log", "");
  auto logs = testing::block_on(rt, reconciler->list_service_logs("api", 3));
  ASSERT_TRUE(logs) << logs.error().to_string();
  std::vector<std::string> got;
  for (const auto& e : *logs) got.push_back(e.message);
  EXPECT_EQ(got, (std::vector<std::string>{"lone \xef\xbf\xbd byte", "cut \xef\xbf\xbd", "\xe2\x82\xac fine"}));

  // A long log: the lines asked for come from its end, the same as a whole read gives.
  std::string big;
  for (int i = 0; i < 50000; ++i) big += fmt::format("line {} {}\n", i, std::string(150, 'x'));
  testing::write_file(tmp / "api/stdout.log", big + "last");
  logs = testing::block_on(rt, reconciler->list_service_logs("api", 2));
  ASSERT_TRUE(logs) << logs.error().to_string();
  ASSERT_EQ(logs->size(), 2u);
  EXPECT_EQ((*logs)[0].message, fmt::format("line 49999 {}", std::string(150, 'x')));
  EXPECT_EQ((*logs)[1].message, "last");
}

// Three declared services and two markers overlap in "run", so the total is 4, not 5. The buckets
// add up to it: "run" and "orphan" running, "fetching" starting, "idle" stopped.
TEST_F(QueriesTest, StatusCountsEveryServiceOnce) {
  set_manifest({{"run", std::string(kNoArchive)}, {"fetching", std::string(kNoArchive)},
                {"idle", std::string(kNoArchive)}});
  save(marker_for("run"));
  save(marker_for("orphan", 901));
  // Sets the download state directly, with no transfer behind it. The summary counts this service
  // as starting and leaves the downloading count at zero, while the listing further down shows it
  // as Downloading.
  testing::block_on(rt, reconciler->controller()->set_download_result("fetching", DownloadResult::in_progress()));

  const auto s = testing::block_on(rt, reconciler->get_status());
  // The loop was never started and no cycle has run, hence Stopped here and no reconciliation
  // times below, even with services counted as running.
  EXPECT_EQ(s.status, ReconcilerStatusEnum::Stopped);
  EXPECT_EQ(s.manifest_version, "7");
  EXPECT_EQ(s.services_total, 4u);
  EXPECT_EQ(s.services_running, 2u);
  EXPECT_EQ(s.services_starting, 1u);
  EXPECT_EQ(s.services_stopped, 1u);
  EXPECT_EQ(s.services_failed + s.services_downloading + s.services_initializing + s.services_not_supported, 0u);
  EXPECT_FALSE(s.last_reconciliation_at);
  EXPECT_FALSE(s.next_reconciliation_at);

  const auto listed = testing::block_on(rt, reconciler->list_services());
  ASSERT_EQ(listed.size(), 4u);
  // The undeclared instance comes after the declared ones. The order among those is not assumed,
  // so the loop looks them up by name.
  EXPECT_EQ(listed.back().service.name, "orphan");
  for (const auto& i : listed) {
    if (i.service.name == "fetching") {
      EXPECT_EQ(i.status.state, ServiceState::Downloading);
    }
    if (i.service.name == "idle") {
      EXPECT_EQ(i.status.state, ServiceState::Stopped);
    }
    if (i.service.name == "run") {
      EXPECT_EQ(i.service.source, kNoArchive) << "the declared record, not the marker's";
      EXPECT_EQ(i.status.pid, 900u);
    }
  }
  auto orphan = testing::block_on(rt, reconciler->get_service("orphan"));
  ASSERT_TRUE(orphan);
  EXPECT_EQ(orphan->status.pid, 901u);
  EXPECT_FALSE(testing::block_on(rt, reconciler->get_service("nobody")));
}

TEST_F(QueriesTest, OnDemandHealthCheckRecordsIntoTheMarker) {
  DeclaredService sick{"sick", std::string(kNoArchive)};
  sick.health_check = R"({"method":"exec","command":["false"],"interval":"10s"})";
  // The copy takes the failing check along, so "idle" differs from "sick" only in its name and in
  // having no marker.
  DeclaredService idle = sick;
  idle.name = "idle";
  set_manifest({sick, idle});
  save(marker_for("sick"));
  save(marker_for("orphan", 901));

  auto checked = testing::block_on(rt, reconciler->check_health_service("sick"));
  ASSERT_TRUE(checked) << checked.error().to_string();
  EXPECT_TRUE(checked->status.is_unhealthy());
  EXPECT_EQ(checked->consecutive_failures, 1u);
  // A failed load and an absent marker both collapse to an empty optional, so the one assertion
  // below covers both.
  auto stored = testing::block_on(rt, reconciler->store()->load("sick")).value_or(std::nullopt);
  ASSERT_TRUE(stored);
  // Compares the whole health record, so the failure count and check times must be stored as they
  // were returned.
  EXPECT_EQ(stored->health, *checked);

  // Declared but not running: the probe runs, nothing is recorded.
  ASSERT_TRUE(testing::block_on(rt, reconciler->check_health_service("idle")));
  EXPECT_FALSE(fs::exists(reconciler->store()->marker_path("idle")));

  // A marker alone is enough for `get_service` to find an orphan, but a health check also needs
  // the service to be declared.
  auto orphan = testing::block_on(rt, reconciler->check_health_service("orphan"));
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().to_string(), "Service 'orphan' not found");
}

TEST_F(QueriesTest, DecisionFollowsHashStatePolicyAndHealth) {
  DeclaredService base{"svc", std::string(kNoArchive)};
  DeclaredService never = base;
  never.name = "never";
  never.restart = R"({"mode":"never"})";
  set_manifest({base, never});
  // An hour either way keeps "due" and "not due" fixed however slowly the test runs.
  const Timestamp past = utils::now_utc() - 1h;
  const Timestamp future = utils::now_utc() + 1h;

  struct Case {
    std::string name;
    std::string service;
    bool hash_differs;
    ServiceState state;
    HealthStatus health;
    std::optional<Timestamp> next_check;
    ReconcileAction expected;
    std::optional<Timestamp> ended_at = std::nullopt;  // when a failed process ended
    // Started again since the cycle's pass saw the instance (a restart on
    // request in between): the instance it judges is no longer the marker's.
    bool started_since = false;
  };
  // The rows fix the precedence. A changed hash restarts whatever the policy. A failed process is
  // then judged by policy and delay, never probed. For a running one, a due check comes before a
  // restart for bad health. A failure without an end time restarts at once; one that ended 1 s ago
  // is inside the 15 s delay and waits, while one from 60 s ago restarts.
  const std::vector<Case> cases{
      {"configuration changed", "svc", true, ServiceState::Running, HealthStatus::healthy(), future,
       ReconcileAction::Restart},
      {"changed, whatever the policy", "never", true, ServiceState::Running, HealthStatus::healthy(), future,
       ReconcileAction::Restart},
      {"failed, policy allows", "svc", false, ServiceState::Failed, HealthStatus::healthy(), future,
       ReconcileAction::Restart},
      {"failed, policy refuses", "never", false, ServiceState::Failed, HealthStatus::healthy(), future,
       ReconcileAction::Nothing},
      {"check due, even when unhealthy", "svc", false, ServiceState::Running, HealthStatus::unhealthy("down"), past,
       ReconcileAction::HealthCheck},
      {"unhealthy, not due", "svc", false, ServiceState::Running, HealthStatus::unhealthy("down"), future,
       ReconcileAction::Restart},
      {"unhealthy, policy refuses", "never", false, ServiceState::Running, HealthStatus::unhealthy("down"), future,
       ReconcileAction::Nothing},
      {"healthy, not due", "svc", false, ServiceState::Running, HealthStatus::healthy(), future,
       ReconcileAction::Nothing},
      // The first restart too waits its delay (15 s), counted from the end.
      {"failed a moment ago", "svc", false, ServiceState::Failed, HealthStatus::healthy(), future,
       ReconcileAction::Nothing, utils::now_utc() - 1s},
      {"failed longer ago than its delay", "svc", false, ServiceState::Failed, HealthStatus::healthy(), future,
       ReconcileAction::Restart, utils::now_utc() - 1min},
      // A process that is not running has no health to check.
      {"failed, check due", "never", false, ServiceState::Failed, HealthStatus::healthy(), past,
       ReconcileAction::Nothing},
      {"failed a moment ago, check due", "svc", false, ServiceState::Failed, HealthStatus::healthy(), past,
       ReconcileAction::Nothing, utils::now_utc() - 1s},
      {"failed, started again since", "svc", false, ServiceState::Failed, HealthStatus::healthy(), future,
       ReconcileAction::Nothing, utils::now_utc() - 1min, true},
      {"unhealthy, started again since", "svc", false, ServiceState::Running, HealthStatus::unhealthy("down"), future,
       ReconcileAction::Nothing, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto service = declared(c.service);
    auto m = marker_for(c.service);
    m.service_runtime_hash = c.hash_differs ? std::string(64, 'f') : service.calculate_runtime_hash();
    // Saving afresh for each row also clears the 901 marker that an earlier row may have left.
    save(m);
    ServiceInstance instance{service, ServiceStatus::from_marker(m)};
    // State, health and end time are overridden on the instance only. The saved marker keeps its
    // own values, so the decision has to follow the instance passed in.
    instance.status.state = c.state;
    instance.status.health.status = c.health;
    instance.status.health.next_check = c.next_check;
    instance.status.stopped_at = c.ended_at;
    // The instance still carries pid 900 while the store now says 901. Both rows that set this
    // would otherwise restart, as their counterparts above do, so Nothing shows that an outdated
    // view is not acted on.
    if (c.started_since) save(marker_for(c.service, 901));
    EXPECT_EQ(testing::block_on(rt, reconciler->determine_action(service, instance)), c.expected);
  }

  // Without an instance: started whatever the policy, unless stopped on
  // request or still downloading.
  ASSERT_TRUE(testing::block_on(rt, reconciler->store()->remove("never")));
  // Mode "never" forbids restarts, not the first start. The marker left by the table had to be
  // removed first so that nothing counts as an earlier instance.
  EXPECT_EQ(testing::block_on(rt, reconciler->determine_action(declared("never"), std::nullopt)), ReconcileAction::Start);
  testing::block_on(rt, reconciler->controller()->set_download_result("never", DownloadResult::in_progress()));
  EXPECT_EQ(testing::block_on(rt, reconciler->determine_action(declared("never"), std::nullopt)), ReconcileAction::Nothing);
  ASSERT_TRUE(testing::block_on(rt, reconciler->store()->remove("svc")));
  // Stopping succeeds with no marker present. The request is still remembered, and it is what
  // turns the Start of a service without an instance into Nothing.
  ASSERT_TRUE(testing::block_on(rt, reconciler->stop_service("svc")));
  EXPECT_EQ(testing::block_on(rt, reconciler->determine_action(declared("svc"), std::nullopt)), ReconcileAction::Nothing);
}

}  // namespace
}  // namespace brindle::reconciler::test
