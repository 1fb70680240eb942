// The engine started as a whole, with real children in namespaces of their
// own: overrides reaching one service, concurrent restarts, the refresh
// loop against a loopback source.
#include <dirent.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "archive/archive_fixture.hpp"
#include "orchestrator_fixture.hpp"
#include "reconciler/state/store.hpp"
#include "support/eventually.hpp"
#include "support/http_test_server.hpp"
#include "support/log_capture.hpp"
#include "support/namespaces.hpp"

namespace brindle::orchestrator {
namespace {

using namespace std::chrono_literals;

using testing::eventually;

// Prints its environment's MODE into stdout.log, then waits.
// The shell stays (no exec), so its command line names the program.
constexpr std::string_view kServer = "#!/bin/sh\necho \"MODE=$MODE\"\nwhile true; do sleep 1; done\n";

std::string archive() {
  return testing::build_archive(testing::Container::TarGz, {testing::file("bin/server", std::string(kServer), 0755)});
}

// Two services that stay healthy: only configuration changes restart them.
std::string two_services(const testing::HttpTestServer& http) {
  return fmt::format(R"({{"version":"1","services":{{
    "a":{{"label":"A","source":"{0}","type":"binary","binary":"bin/server","env":{{"MODE":"base"}},
         "health_check":{{"method":"exec","command":["true"]}}}},
    "b":{{"label":"B","source":"{1}","type":"binary","binary":"bin/server","env":{{"MODE":"base"}},
         "health_check":{{"method":"exec","command":["true"]}}}}}}}})",
                     http.url("/a.tar.gz"), http.url("/b.tar.gz"));
}

// Processes whose command line names this service's program.
// Copies of the service's program running. The program's shell forks for
// each `sleep`; until that child execs it carries the same command line, so
// a match whose parent also matches is that fork, not a second copy.
int processes_of(const std::string& service) {
  std::map<pid_t, pid_t> parent_of;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return -1;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string dir = std::string("/proc/") + e->d_name;
    std::ifstream in(dir + "/cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find("services/" + service + "/") == std::string::npos || cmdline.find("bin/server") == std::string::npos) {
      continue;
    }
    std::ifstream stat_file(dir + "/stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    pid_t parent = 0;
    if (close != std::string::npos) {
      std::istringstream rest(stat.substr(close + 2));
      char state = 0;
      rest >> state >> parent;
    }
    parent_of[static_cast<pid_t>(std::stol(e->d_name))] = parent;
  }
  ::closedir(proc);
  int count = 0;
  for (const auto& [pid, parent] : parent_of) {
    if (!parent_of.contains(parent)) ++count;
  }
  return count;
}

class EngineRunningTest : public OrchestratorTest {
 protected:
  OrchestratorConfig running_config() {
    auto c = config();
    c.reconcile_interval = "1s";
    c.ip_check_interval = "0s";
    c.manifest_refresh_interval = "0s";
    c.forced_shutdown_timeout = "2s";
    return c;
  }

  std::optional<std::uint32_t> pid_of(const Orchestrator& engine, const std::string& name) {
    auto marker = run(engine.reconciler()->store()->load(name)).value_or(std::nullopt);
    if (!marker || !marker->process) return std::nullopt;
    return marker->process->pid;
  }

  // A started engine running services "a" and "b" from `http`; null when
  // it could not be set up.
  std::unique_ptr<Orchestrator> start_two_services(testing::HttpTestServer& http) {
    http.set("/a.tar.gz", testing::HttpReply::text(200, archive()));
    http.set("/b.tar.gz", testing::HttpReply::text(200, archive()));
    auto engine = build(running_config());
    if (!engine || !run(engine->set_manifest(parse(two_services(http)))) || !run(engine->start())) return nullptr;
    return engine;
  }

  std::string log_of(const Orchestrator& engine, const std::string& name) {
    return testing::read_file(engine.config().data_dir / "services" / name / "stdout.log");
  }
};

TEST_F(EngineRunningTest, OverridesRestartOnlyTheirServiceAndClearingRestoresIt) {
  BRINDLE_RUN_IN_NAMESPACES();
  testing::HttpTestServer http;
  auto engine = start_two_services(http);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(eventually([&] { return pid_of(*engine, "a") && pid_of(*engine, "b"); }));
  const auto a_before = *pid_of(*engine, "a");
  const auto b_before = *pid_of(*engine, "b");

  manifest::ServiceOverrides overrides;
  overrides.overrides["a"].env["MODE"] = "override";
  ASSERT_TRUE(run(engine->set_service_overrides(overrides)));
  ASSERT_TRUE(eventually([&] { return log_of(*engine, "a").find("MODE=override") != std::string::npos; }))
      << log_of(*engine, "a");
  EXPECT_NE(pid_of(*engine, "a"), a_before);
  EXPECT_EQ(pid_of(*engine, "b"), b_before);

  ASSERT_TRUE(run(engine->clear_service_overrides()));
  ASSERT_TRUE(eventually([&] {
    const auto log = log_of(*engine, "a");
    return log.rfind("MODE=base") != std::string::npos && log.rfind("MODE=base") > log.rfind("MODE=override");
  })) << log_of(*engine, "a");
  EXPECT_EQ(pid_of(*engine, "b"), b_before);
  ASSERT_TRUE(run(engine->stop()));
}

// Once every cycle after a reset of the data failed on the removed services
// directory, and nothing ran until the daemon started again.
TEST_F(EngineRunningTest, ServicesRunAgainAfterAResetOfTheData) {
  BRINDLE_RUN_IN_NAMESPACES();
  testing::HttpTestServer http;
  auto engine = start_two_services(http);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(eventually([&] { return pid_of(*engine, "a") && pid_of(*engine, "b"); }));
  ASSERT_TRUE(run(engine->stop()));
  auto reset = run(engine->reset_data());
  ASSERT_TRUE(reset) << reset.error().to_string();

  ASSERT_TRUE(run(engine->set_manifest(parse(two_services(http)))));
  ASSERT_TRUE(run(engine->start()));
  ASSERT_TRUE(eventually([&] { return pid_of(*engine, "a") && pid_of(*engine, "b"); }));
  EXPECT_EQ(processes_of("a"), 1);
  EXPECT_EQ(processes_of("b"), 1);
  auto stopped = run(engine->stop());
  ASSERT_TRUE(stopped) << stopped.error().to_string();
  EXPECT_EQ(processes_of("a"), 0);
}

TEST_F(EngineRunningTest, TwentyConcurrentRestartsLeaveOneProcess) {
  BRINDLE_RUN_IN_NAMESPACES();
  testing::HttpTestServer http;
  auto engine = start_two_services(http);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(eventually([&] { return pid_of(*engine, "a").has_value(); }));

  std::vector<runtime::TaskHandle<Result<void>>> restarts;
  for (int i = 0; i < 20; ++i) restarts.push_back(rt_.spawn(engine->restart_service("a")));
  for (auto& r : restarts) (void)std::move(r).wait();
  // The loop may start it once more if the last restart's start failed.
  ASSERT_TRUE(eventually([&] { return pid_of(*engine, "a").has_value(); }));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(processes_of("a"), 1);
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::exists(engine->config().data_dir / "services" / "a" / "instance.json", ec));
  ASSERT_TRUE(run(engine->stop()));
  EXPECT_EQ(processes_of("a"), 0);
}

TEST_F(EngineRunningTest, RefreshFollowsTheSourceAndBacksOffWhenItFails) {
  testing::HttpTestServer http;
  http.set("/m.json", testing::HttpReply::text(200, R"({"version":"1","services":{}})"));
  auto cfg = running_config();
  cfg.manifest_refresh_interval = "1s";
  auto engine = build(cfg);
  testing::LogCapture logs;
  ASSERT_TRUE(run(engine->set_manifest_from_url(http.url("/m.json"))));
  ASSERT_TRUE(run(engine->start()));

  http.set("/m.json", testing::HttpReply::text(200, R"({"version":"2","services":{}})"));
  ASSERT_TRUE(eventually([&] { return running(*engine)->version == "2"; }));

  // A failing source: each attempt waits twice as long as the one before.
  http.set("/m.json", testing::HttpReply::text(500, "down"));
  std::vector<std::chrono::steady_clock::time_point> seen;
  std::size_t count = http.request_count("/m.json");
  eventually(
      [&] {
        const auto now = http.request_count("/m.json");
        for (; count < now; ++count) seen.push_back(std::chrono::steady_clock::now());
        return seen.size() >= 4;
      });
  ASSERT_TRUE(run(engine->stop()));
  ASSERT_GE(seen.size(), 4u);
  for (const auto* line : {"Manifest refresh backoff active: waiting 2 seconds (failure count: 1)",
                           "Manifest refresh backoff active: waiting 4 seconds (failure count: 2)",
                           "Manifest refresh backoff active: waiting 8 seconds (failure count: 3)"}) {
    EXPECT_TRUE(logs.contains(log::Level::Info, line)) << line;
  }
  // seen[0] is the first failure; then 2 s, 4 s, 8 s of back-off before each next one.
  for (std::size_t k = 1; k < 4; ++k) {
    EXPECT_GE(seen[k] - seen[k - 1], std::chrono::seconds(1 << k) - 200ms) << k;
  }
  EXPECT_EQ(running(*engine)->version, "2");
}

}  // namespace
}  // namespace brindle::orchestrator
