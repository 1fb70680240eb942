// The running loop against children that exit at once, that daemonize, and
// that are started on request while a discovery pass is still cleaning up:
// what the engine believes about them must stay what runs. Real children in
// namespaces of their own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "reconciler/reconciler_fixture.hpp"
#include "state/markers.hpp"
#include "support/log_capture.hpp"
#include "support/namespaces.hpp"
#include "utils/os/spawn.hpp"

namespace brindle::reconciler::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kQuickExitScript = "#!/bin/sh\necho started\nexit 0\n";
// Leaves its worker in its process group and exits.
constexpr std::string_view kDaemonizingScript =
    "#!/bin/sh\n( while true; do echo worker-alive; sleep 1; done ) &\nexit 0\n";
constexpr std::string_view kNeverRestart = R"({"mode":"never"})";

std::vector<NamespaceProcess> processes_of(std::string_view needle) {
  std::vector<NamespaceProcess> out;
  for (auto& p : namespace_processes()) {
    if (p.cmdline.find(needle) != std::string::npos) out.push_back(std::move(p));
  }
  return out;
}

// Zombie children of this process: exits that nobody collected.
std::vector<int> zombie_children() {
  std::vector<int> out;
  for (const auto& p : namespace_processes()) {
    if (p.ppid == ::getpid() && p.state == 'Z') out.push_back(p.pid);
  }
  return out;
}

std::size_t line_count(const fs::path& path) {
  const std::string text = testing::read_file(path);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Six services crash-looping for seven minutes left three zombies behind,
// each shown as Running forever and never started again: an exit whose
// wake-up came before the reaper's wait was queued was never collected.
TEST_F(ReconcilerTest, ChildrenThatExitAtOnceAreAllReaped) {
  BRINDLE_RUN_IN_NAMESPACES();
  open("1s");
  constexpr int kServices = 24;
  std::vector<DeclaredService> services;
  for (int i = 0; i < kServices; ++i) {
    const std::string name = "quick" + std::to_string(i);
    // Started again on every cycle, as their policy allows.
    DeclaredService service{name, serve_script(http, name, std::string(kQuickExitScript))};
    service.restart = R"({"mode":"always","delay":"1s","max_delay":"1s"})";
    services.push_back(service);
  }
  set_manifest(services);
  ASSERT_TRUE(testing::block_on(rt, reconciler->start()));

  auto starts = [&] {
    std::map<std::string, std::size_t> counts;
    for (const auto& s : services) counts[s.name] = line_count(tmp / "data/services" / s.name / "stdout.log");
    return counts;
  };
  // A Running instance whose PID is a zombie twice in a row, 3 s apart, is
  // one whose exit was lost (a fresh exit is collected within moments).
  std::set<std::pair<std::string, std::uint32_t>> zombie_running;
  std::map<std::string, std::size_t> halfway;
  const auto begin = std::chrono::steady_clock::now();
  for (int sample = 1; std::chrono::steady_clock::now() - begin < 90s; ++sample) {
    std::this_thread::sleep_for(3s);
    std::set<std::pair<std::string, std::uint32_t>> now;
    for (const auto& instance : testing::block_on(rt, reconciler->list_services())) {
      const auto& status = instance.status;
      if (status.state != ServiceState::Running || !status.pid) continue;
      const std::string stat = testing::read_file("/proc/" + std::to_string(*status.pid) + "/stat");
      const auto close = stat.rfind(')');
      if (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z') {
        now.emplace(instance.service.name, *status.pid);
      }
    }
    for (const auto& seen : now) {
      EXPECT_FALSE(zombie_running.contains(seen)) << seen.first << " Running as zombie " << seen.second;
    }
    zombie_running = std::move(now);
    if (halfway.empty() && std::chrono::steady_clock::now() - begin > 45s) halfway = starts();
  }
  const auto end = starts();
  ASSERT_TRUE(testing::block_on(rt, reconciler->stop()));

  for (const auto& s : services) {
    EXPECT_GT(halfway[s.name], 0u) << s.name;
    EXPECT_GT(end.at(s.name), halfway[s.name]) << s.name << " stopped being started";
  }
  EXPECT_TRUE(eventually([] { return zombie_children().empty(); }))
      << "zombies left: " << fmt::format("{}", fmt::join(zombie_children(), " "));
}

// A service that exited at once was seen as a dead instance, its marker
// removed, and the next cycle started it again uncounted: "never" started
// 1,809 times in 40 minutes, "limited" far past its attempts, each shown as
// Running with no restart and no reason.
TEST_F(ReconcilerTest, CrashLoopKeepsToItsPolicyAndShowsWhy) {
  BRINDLE_RUN_IN_NAMESPACES();
  open("1s");
  struct Case {
    std::string name;
    std::string script;
    std::string restart;
    std::size_t starts;  // all it is ever given
    std::string reason;
  };
  const std::vector<Case> cases{
      {"never", "#!/bin/sh\necho started\nexit 3\n", R"({"mode":"never"})", 1, "Exited with status 3"},
      {"limited", "#!/bin/sh\necho started\nkill -9 $$\n", R"({"mode":"limited","attempts":2,"delay":"1s","max_delay":"1s"})",
       3, "Killed by signal 9"},
  };
  std::vector<DeclaredService> services;
  for (const auto& c : cases) {
    DeclaredService service{c.name, serve_script(http, c.name, c.script)};
    service.restart = c.restart;
    services.push_back(service);
  }
  set_manifest(services);
  ASSERT_TRUE(testing::block_on(rt, reconciler->start()));
  // Each has given up once it shows Failed with its last start counted.
  for (const auto& c : cases) {
    std::optional<ServiceInstance> seen;
    EXPECT_TRUE(eventually([&] {
      seen = testing::block_on(rt, reconciler->get_service(c.name));
      return seen && seen->status.state == ServiceState::Failed && seen->status.restart.count + 1 == c.starts;
    })) << c.name << ": awaited Failed after " << c.starts << " starts; saw "
        << (seen ? fmt::format("{} restarts", seen->status.restart.count) : "no service");
  }
  // Three cycles more start neither again, and no restart is due between
  // them: a due time long past, of a restart the policy no longer allows,
  // ran cycle after cycle at once.
  testing::LogCapture logs;
  std::set<Timestamp> cycles;
  EXPECT_TRUE(eventually([&] {
    if (auto at = testing::block_on(rt, reconciler->get_status()).last_reconciliation_at) cycles.insert(*at);
    return cycles.size() > 3;
  })) << "awaited three more cycles; saw " << cycles.size();
  const auto listed = testing::block_on(rt, reconciler->list_services());
  ASSERT_TRUE(testing::block_on(rt, reconciler->stop()));
  const auto messages = logs.messages(kReconcilerTarget);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Starting reconciliation cycle for a restart that is due"), 0);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(line_count(tmp / "data/services" / c.name / "stdout.log"), c.starts);
    auto it = std::find_if(listed.begin(), listed.end(), [&](const auto& i) { return i.service.name == c.name; });
    ASSERT_NE(it, listed.end());
    EXPECT_EQ(it->status.state, ServiceState::Failed);
    ASSERT_TRUE(it->status.error_message);
    EXPECT_TRUE(it->status.error_message->starts_with(c.reason)) << *it->status.error_message;
    EXPECT_EQ(it->status.restart.count, c.starts - 1);
  }
}

// A launcher that started a worker in the background and exited piled up
// workers without bound (22 after 15 s), and the engine's stop left them all.
TEST_F(ReconcilerTest, DaemonizingServiceRunsOneWorkerGroup) {
  BRINDLE_RUN_IN_NAMESPACES();
  open("1s");
  DeclaredService launcher{"launcher", serve_script(http, "launcher", std::string(kDaemonizingScript))};
  launcher.restart = std::string(kNeverRestart);
  set_manifest({launcher});
  ASSERT_TRUE(testing::block_on(rt, reconciler->start()));

  auto worker_groups = [] {
    std::set<int> groups;
    for (const auto& p : processes_of("/extracted/bin/server")) {
      if (p.state != 'Z') groups.insert(p.pgrp);
    }
    return groups;
  };
  ASSERT_TRUE(eventually([&] { return worker_groups().size() == 1; }));
  const std::set<int> first = worker_groups();
  // Leave the loop many passes to find the leader gone.
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(worker_groups(), first) << "after " << i + 1 << " s";
  }

  auto instance = testing::block_on(rt, reconciler->get_service("launcher"));
  ASSERT_TRUE(instance);
  EXPECT_EQ(instance->status.state, ServiceState::Failed);
  EXPECT_EQ(instance->status.pid, static_cast<std::uint32_t>(*first.begin()));
  // The worker and, at times, its sleep.
  ASSERT_TRUE(instance->status.error_message);
  EXPECT_THAT(*instance->status.error_message,
              ::testing::MatchesRegex(fmt::format("Leader process {} has exited; [12] process\\(es\\) of its process "
                                                  "group still run",
                                                  *first.begin())));
  const auto summary = testing::block_on(rt, reconciler->get_status());
  EXPECT_EQ(summary.services_failed, 1u);
  EXPECT_EQ(summary.services_running, 0u);

  ASSERT_TRUE(testing::block_on(rt, reconciler->stop()));
  EXPECT_TRUE(eventually([&] { return worker_groups().empty(); }));
  EXPECT_TRUE(eventually([] { return processes_of("brindle-log-relay").empty(); })) << "a relay outlived the stop";
  EXPECT_TRUE(marker_names(tmp / "data").empty());
}

// With a long pass (a dead static site's large tree to remove), a start on
// request landed between the verification and the cleanup: the cleanup then
// deleted the new marker by name, the next cycle started a second copy, and
// the first could never be stopped.
TEST_F(ReconcilerTest, DiscoveryKeepsTheMarkerOfAStartDuringItsPass) {
  BRINDLE_RUN_IN_NAMESPACES();
  // A cycle ends at twice the interval: on a loaded machine the site's tree
  // took longer than 2 s to remove, the pass was cut short before the
  // worker's cleanup, and the race below was never met.
  open("10s");
  set_manifest({{"worker", serve_sleeper(http, "worker")}});
  ASSERT_TRUE(start_until_up("worker"));
  // The engine died with its service: the marker stays, its process is gone.
  ASSERT_TRUE(eventually([] { return sleeper_pids().size() == 1; }));
  ::kill(-sleeper_pids().front(), SIGKILL);
  ASSERT_TRUE(eventually([] { return sleeper_pids().empty(); }));
  // A process that ended by itself keeps its marker (Failed, for its policy):
  // a PID no process can have is what the pass cleans up.
  {
    auto worker = testing::block_on(rt, reconciler->store()->load("worker"));
    ASSERT_TRUE(worker && *worker);
    (*worker)->process->pid = 0;
    ASSERT_TRUE(testing::block_on(rt, reconciler->store()->save(**worker)));
  }

  // "a-site" sorts first, so its cleanup runs before "worker"'s.
  const fs::path tree = tmp / "cache/services/a-site/0123456789abcdef/extracted";
  fs::create_directories(tree);
  for (int d = 0; d < 30; ++d) {
    const fs::path dir = tree / std::to_string(d);
    fs::create_directories(dir);
    for (int f = 0; f < 1000; ++f) testing::write_file(dir / std::to_string(f), "");
  }
  auto site = static_marker("a-site");
  site.static_info->extracted_path = tree;
  ASSERT_TRUE(testing::block_on(rt, reconciler->store()->save(site)));

  testing::LogCapture logs;
  ASSERT_TRUE(testing::block_on(rt, reconciler->start()));
  ASSERT_TRUE(eventually([&] { return logs.contains(log::Level::Info, "Cleaning up dead instance marker for service: a-site"); }));
  auto started = testing::block_on(rt, reconciler->start_service("worker"));
  ASSERT_TRUE(started) << started.error().to_string();
  ASSERT_TRUE(fs::exists(tree)) << "the pass ended before the start: no race was made";

  // Seconds on: one copy throughout, and its marker kept.
  ASSERT_TRUE(eventually([] { return sleeper_pids().size() == 1; }));
  const auto copy = sleeper_pids();
  // The site's tree may still be going on a loaded machine: its marker
  // with it, only after.
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(sleeper_pids(), copy);
    const auto names = marker_names(tmp / "data");
    EXPECT_NE(std::find(names.begin(), names.end(), "worker"), names.end());
  }
  EXPECT_TRUE(eventually([&] { return marker_names(tmp / "data") == std::vector<std::string>{"worker"}; }));
  EXPECT_EQ(sleeper_pids(), copy);
  // The site's marker goes before the pass moves on to the worker's.
  EXPECT_TRUE(eventually(
      [&] { return logs.contains(log::Level::Info, "Service 'worker' was started again meanwhile; keeping its new marker"); }))
      << fmt::format("{}", fmt::join(logs.messages(), "\n"));
  ASSERT_TRUE(testing::block_on(rt, reconciler->stop_service("worker")));
  EXPECT_TRUE(eventually([] { return sleeper_pids().empty(); }));
  ASSERT_TRUE(testing::block_on(rt, reconciler->stop()));
}

// The engine handing its services to another: the loop ends, the service
// runs on under its marker, untouched by later cycles; the full stop then
// still finds and stops it.
TEST_F(ReconcilerTest, LoopOnlyStopLeavesTheServiceRunning) {
  BRINDLE_RUN_IN_NAMESPACES();
  open("1s");
  set_manifest({{"worker", serve_sleeper(http, "worker")}});
  ASSERT_TRUE(testing::block_on(rt, reconciler->start()));
  const auto pids = the_one_sleeper();
  ASSERT_EQ(pids.size(), 1u);

  testing::LogCapture logs;
  testing::block_on(rt, reconciler->stop_loop());
  EXPECT_FALSE(testing::block_on(rt, reconciler->is_running()));
  EXPECT_TRUE(logs.contains(log::Level::Info, "Reconciliation loop stopped"));
  EXPECT_FALSE(logs.contains(log::Level::Info, "Stopping all services"));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(sleeper_pids(), pids);
  EXPECT_EQ(marker_names(tmp / "data"), std::vector<std::string>{"worker"});

  ASSERT_TRUE(testing::block_on(rt, reconciler->stop()));
  EXPECT_TRUE(eventually([] { return sleeper_pids().empty(); }));
}

// Declared without a port, a service kept the default HTTP check on port 0:
// unhealthy after three checks, and restarted at 30 s, 50 s, 80 s, ... for
// as long as it was declared.
TEST_F(ReconcilerTest, ServiceWithoutAPortIsNeverRestartedByItsHealthCheck) {
  BRINDLE_RUN_IN_NAMESPACES();
  open("1s");
  const std::string source = serve_sleeper(http, "idle");
  auto m = manifest::Manifest::from_string(fmt::format(
      R"({{"version":"1","services":{{"idle":{{"label":"idle","source":"{}","type":"binary","binary":"bin/server"}}}}}})",
      source));
  ASSERT_TRUE(m) << m.error().to_string();
  ASSERT_TRUE(m->resolve(utils::Platform::detect()));
  testing::LogCapture logs;
  testing::block_on(rt, reconciler->set_manifest(std::move(m).value()));
  ASSERT_TRUE(testing::block_on(rt, reconciler->start()));
  const auto pids = the_one_sleeper();
  ASSERT_EQ(pids.size(), 1u);

  // Every 10 s by default: the old probe of port 0 failed its third check
  // and restarted the service at 30 s, then at 50 s and 80 s.
  for (int i = 0; i < 90; ++i) {
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(sleeper_pids(), pids) << "after " << i + 1 << " s";
  }
  auto instance = testing::block_on(rt, reconciler->get_service("idle"));
  ASSERT_TRUE(instance);
  EXPECT_EQ(instance->status.health.status, HealthStatus::unknown());
  EXPECT_TRUE(instance->status.health.last_check);
  EXPECT_EQ(instance->status.restart.count, 0u);
  const auto warnings = logs.events();
  EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                          [](const log::Event& e) {
                            return e.level == log::Level::Warn &&
                                   e.message == "Health check of service 'idle' not run: no port to probe";
                          }),
            1);
  ASSERT_TRUE(testing::block_on(rt, reconciler->stop()));
}

// Every probe rewrote the marker (with an fsync of the file and of its
// directory) although mostly only its times had changed. A probe like the
// last leaves the file as it was while the queries show its times; a change
// of status is written, and so is the first check of an instance.
TEST_F(ReconcilerTest, ProbeLikeTheLastLeavesTheMarkerFileAsItWas) {
  BRINDLE_RUN_IN_NAMESPACES();
  open("1s");
  const fs::path flag = tmp / "unhealthy";
  DeclaredService service{"probed", serve_sleeper(http, "probed")};
  service.health_check =
      fmt::format(R"({{"method":"exec","command":["sh","-c","test ! -e {}"],"interval":"1s"}})", flag.string());
  service.restart = std::string(kNeverRestart);
  set_manifest({service});
  const fs::path marker_file = tmp / "data/services/probed/instance.json";
  auto on_file = [&]() -> std::optional<InstanceMarker> {
    auto m = marker_from_json(testing::read_file(marker_file));
    return m ? std::optional(std::move(m).value()) : std::nullopt;
  };
  auto shown = [&]() -> std::optional<HealthInfo> {
    auto instance = testing::block_on(rt, reconciler->get_service("probed"));
    return instance ? std::optional(instance->status.health) : std::nullopt;
  };
  ASSERT_TRUE(testing::block_on(rt, reconciler->start()));
  ASSERT_TRUE(eventually([&] {
    auto m = on_file();
    return m && m->health.last_check && m->health.status == HealthStatus::healthy();
  }));
  const std::string first = testing::read_file(marker_file);
  const auto first_check = on_file()->health.last_check;
  // Checked twice more: the queries show the later check, the file the first.
  ASSERT_TRUE(eventually([&] {
    auto h = shown();
    return h && h->last_check && *h->last_check > *first_check + 1500ms;
  }));
  EXPECT_EQ(shown()->status, HealthStatus::healthy());
  EXPECT_LT(*shown()->next_check, *shown()->last_check + 2s);
  EXPECT_EQ(testing::read_file(marker_file), first);

  testing::write_file(flag, "");
  EXPECT_TRUE(eventually([&] {
    auto m = on_file();
    return m && m->health.status.is_unhealthy() && m->health.consecutive_failures == 1;
  }));
  ASSERT_TRUE(testing::block_on(rt, reconciler->stop()));
}

}  // namespace
}  // namespace brindle::reconciler::test
