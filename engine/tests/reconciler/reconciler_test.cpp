// The reconciler in process: what the harness cannot show (a stop in the
// middle of a cycle, concurrent manual operations, cancelled downloads),
// with real children in namespaces of their own.
#include <signal.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include "controller/controller_fixture.hpp"
#include "controller/fetch_fixture.hpp"
#include "manifest/manifest.hpp"
#include "reconciler/reconciler.hpp"
#include "reconciler/reconciler_fixture.hpp"
#include "runtime/bounded.hpp"
#include "runtime/timeout.hpp"
#include "support/block_on.hpp"
#include "support/log_capture.hpp"
#include "support/namespaces.hpp"
#include "utils/os/platform.hpp"

namespace brindle::reconciler::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST_F(ReconcilerTest, StopDuringACycleLeavesNoProcessAndNoMarker) {
  BRINDLE_RUN_IN_NAMESPACES();
  open();
  std::vector<DeclaredService> services;
  for (int i = 0; i < 20; ++i) {
    const std::string name = "svc" + std::to_string(i);
    services.push_back({name, serve_sleeper(http, name)});
  }
  set_manifest(services);
  ASSERT_TRUE(testing::block_on(rt, reconciler->start()));
  // Stop as soon as the loop is starting services, while most still wait.
  ASSERT_TRUE(eventually([&] { return !marker_names(tmp / "data").empty(); }));
  auto stopped = testing::block_on(rt, reconciler->stop());
  ASSERT_TRUE(stopped) << stopped.error().to_string();
  EXPECT_TRUE(marker_names(tmp / "data").empty());
  EXPECT_TRUE(sleeper_pids().empty());
  EXPECT_FALSE(testing::block_on(rt, reconciler->is_running()));
}

TEST_F(ReconcilerTest, ConcurrentRestartsLeaveOneCopy) {
  BRINDLE_RUN_IN_NAMESPACES();
  open();
  set_manifest({{"solo", serve_sleeper(http, "solo")}});
  ASSERT_TRUE(start_until_up("solo"));

  auto restart_all = [](Reconciler r) -> runtime::Task<std::size_t> {
    std::vector<int> items(20);
    auto one = [r](int) { return r.restart_service("solo", 0ms); };
    auto outcomes = co_await runtime::bounded_for_each(std::move(items), 20, one);
    std::size_t ok = 0;
    for (const auto& o : outcomes) ok += o.ok() ? 1 : 0;
    co_return ok;
  };
  const std::size_t succeeded = testing::block_on(rt, restart_all(*reconciler));
  EXPECT_EQ(succeeded, 20u);
  EXPECT_TRUE(eventually([] { return sleeper_pids().size() == 1; }));
  EXPECT_EQ(marker_names(tmp / "data"), std::vector<std::string>{"solo"});
  // The listing reads through the store's two-second cache: wait it out.
  EXPECT_TRUE(eventually([&] {
    auto instance = testing::block_on(rt, reconciler->get_service("solo"));
    return instance && instance->status.pid &&
           sleeper_pids() == std::vector<int>{static_cast<int>(*instance->status.pid)};
  }));
  ASSERT_TRUE(testing::block_on(rt, reconciler->stop()));
}

// The same with the loop running, so that discovery passes and the cycle's
// own starts interleave with the restarts: one copy, held over several
// cycles, not merely seen once.
TEST_F(ReconcilerTest, ConcurrentRestartsWithTheLoopRunningLeaveOneCopy) {
  BRINDLE_RUN_IN_NAMESPACES();
  open("1s");
  set_manifest({{"solo", serve_sleeper(http, "solo")}});
  ASSERT_TRUE(testing::block_on(rt, reconciler->start()));
  ASSERT_TRUE(eventually([] { return sleeper_pids().size() == 1; }));

  auto restart_all = [](Reconciler r) -> runtime::Task<void> {
    std::vector<int> items(20);
    auto one = [r](int i) { return r.restart_service("solo", std::chrono::milliseconds(50 * (i % 5))); };
    (void)co_await runtime::bounded_for_each(std::move(items), 20, one);
  };
  testing::block_on(rt, restart_all(*reconciler));
  ASSERT_TRUE(eventually([] { return sleeper_pids().size() == 1; }));
  const auto copy = sleeper_pids();
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(sleeper_pids(), copy) << "after " << (i + 1) * 100 << " ms";
  }
  EXPECT_EQ(marker_names(tmp / "data"), std::vector<std::string>{"solo"});
  ASSERT_TRUE(testing::block_on(rt, reconciler->stop()));
  EXPECT_TRUE(sleeper_pids().empty());
}

TEST_F(ReconcilerTest, CancelledDownloadLeavesNothingAndStartsAfresh) {
  open();
  auto slow = testing::HttpReply::text(200, "never sent in time");
  slow.head_delay = 60s;
  http.set("/slow.tar.gz", slow);
  set_manifest({{"slow", http.url("/slow.tar.gz")}});
  // The controller's start, which does not wait for the archive as a start
  // on request does.
  const auto declared = testing::block_on(rt, reconciler->get_manifest())->services.at("slow");
  auto first = testing::block_on(rt, reconciler->controller()->start(declared));
  ASSERT_FALSE(first);
  ASSERT_TRUE(testing::block_on(rt, reconciler->controller()->is_downloading("slow")));

  testing::block_on(rt, reconciler->controller()->cancel_downloads());
  EXPECT_FALSE(testing::block_on(rt, reconciler->controller()->is_downloading("slow")));
  auto leftovers = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(tmp / "cache", ec); it != fs::recursive_directory_iterator();
         ++it) {
      n += it->is_regular_file() ? 1 : 0;
    }
    return n;
  };
  EXPECT_TRUE(eventually([&] { return leftovers() == 0; }));

  // The record is gone, so the next start fetches again.
  auto second = testing::block_on(rt, reconciler->controller()->start(declared));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Download started in background");
  EXPECT_TRUE(testing::block_on(rt, reconciler->controller()->is_downloading("slow")));
  testing::block_on(rt, reconciler->controller()->cancel_downloads());
}

// A service removed from the manifest while its archive was downloading or
// unpacking kept its fetch helper at work to the end, and its cache filled.
TEST_F(ReconcilerTest, RemovedServiceEndsItsFetchHelperAndNeverStarts) {
  BRINDLE_RUN_IN_NAMESPACES();
  ::signal(SIGPIPE, SIG_IGN);  // the held archive's writer outlives its reader
  open();
  const std::string sleeper = testing::build_archive(
      testing::Container::Tar,
      {testing::file("bin/server", std::string(kSleeperScript), 0755), testing::file("big.bin", std::string(1 << 20, 'x'))});
  struct Case {
    std::string name;
    std::string target;
    bool held_in_cache;  // else the server holds the body back
  } cases[] = {{"downloading", "/downloading.tar", false}, {"unpacking", "/unpacking.tar", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto slow = testing::HttpReply::text(200, sleeper);
    slow.body_delay = 15s;
    http.set(c.target, slow);
    set_manifest({{c.name, http.url(c.target)}});
    const auto declared = testing::block_on(rt, reconciler->get_manifest());
    ASSERT_TRUE(declared);
    const fs::path dir = reconciler->controller()->service_cache_dir(declared->services.at(c.name));
    std::optional<HeldArchive> held;
    if (c.held_in_cache) {
      fs::create_directories(dir);
      held.emplace(dir / c.target.substr(1), sleeper, 256 * 1024);
    }
    // The controller's start, which leaves the download running (a start on
    // request would wait for it).
    ASSERT_FALSE(testing::block_on(rt, reconciler->controller()->start(declared->services.at(c.name))));
    ASSERT_TRUE(eventually([&] {
      if (!c.held_in_cache) return names_in(dir).size() == 1 && names_in(dir)[0].find(".part-") != std::string::npos;
      auto tree = temporary_tree(dir / "extracted");
      return tree && fs::exists(*tree / "big.bin");
    }));
    const auto helpers = helper_children();
    ASSERT_EQ(helpers.size(), 1u);

    set_manifest({});
    // Ended and reaped before the hand-over returned; nothing of it cached,
    // least of all a tree under its final name.
    EXPECT_TRUE(process_gone(helpers[0]));
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_FALSE(testing::block_on(rt, reconciler->controller()->is_downloading(c.name)));
    if (held) held->release();
    ASSERT_TRUE(testing::block_on(rt, reconciler->reconcile()));
    EXPECT_FALSE(testing::block_on(rt, reconciler->start_service(c.name)));
    EXPECT_TRUE(marker_names(tmp / "data").empty());
    EXPECT_TRUE(sleeper_pids().empty());
    EXPECT_TRUE(helper_children().empty());
  }
}

TEST_F(ReconcilerTest, StoppedOnRequestStaysStoppedUntilStarted) {
  BRINDLE_RUN_IN_NAMESPACES();
  open();
  set_manifest({{"web", serve_sleeper(http, "web")}});
  ASSERT_TRUE(testing::block_on(rt, reconciler->start()));
  ASSERT_TRUE(eventually([&] { return sleeper_pids().size() == 1; }));

  ASSERT_TRUE(testing::block_on(rt, reconciler->stop_service("web")));
  std::this_thread::sleep_for(2500ms);  // two cycles
  EXPECT_TRUE(sleeper_pids().empty());
  auto again = testing::block_on(rt, reconciler->start_service("web"));
  ASSERT_TRUE(again) << again.error().to_string();
  auto twice = testing::block_on(rt, reconciler->start_service("web"));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().to_string(), "Service 'web' error: Service is already running");
  // A script caught inside its exec shows no command line for a moment.
  EXPECT_TRUE(eventually([] { return sleeper_pids().size() == 1; }));
  ASSERT_TRUE(testing::block_on(rt, reconciler->stop()));
  EXPECT_TRUE(sleeper_pids().empty());
}

TEST_F(ReconcilerTest, MarkerSaveFailureEndsTheSpawnedChild) {
  BRINDLE_RUN_IN_NAMESPACES();
  open();
  set_manifest({{"web", serve_sleeper(http, "web")}});
  // A mount point where the marker file belongs: neither the atomic rename
  // of the save nor the move aside of an unreadable marker can replace it.
  testing::write_file(tmp / "data/services/web/instance.json/keep", "");
  std::filesystem::create_directories(tmp / "elsewhere");
  ASSERT_EQ(::mount((tmp / "elsewhere").c_str(), (tmp / "data/services/web/instance.json").c_str(), nullptr,
                    MS_BIND, nullptr),
            0);
  testing::LogCapture logs;
  auto started = start_until_up("web");
  ASSERT_FALSE(started);
  // The temporary file's name carries a fresh UUID.
  const std::string text = std::regex_replace(started.error().to_string(), std::regex("[0-9a-f-]{36}"), "UUID");
  EXPECT_EQ(text,
            fmt::format("File system error at '{}': Failed to rename to {}: Is a directory (os error 21)",
                        tmp.path().string() + "/data/services/web/.instance.json.UUID.tmp",
                        (tmp / "data/services/web/instance.json").string()));
  // A child was spawned, and it is the one that was ended.
  const std::string spawned = "Started binary service 'web' with PID ";
  int pid = 0;
  for (const auto& m : logs.messages()) {
    if (m.starts_with(spawned)) pid = std::stoi(m.substr(spawned.size()));
  }
  ASSERT_NE(pid, 0) << "no child was spawned";
  EXPECT_TRUE(logs.contains(log::Level::Warn,
                            fmt::format("Ending process group {} of service 'web': its marker could not be saved", pid)));
  EXPECT_TRUE(eventually([pid] { return ::kill(pid, 0) != 0; }));
  EXPECT_TRUE(eventually([] { return sleeper_pids().empty(); }));
}

// Keyed "api" and named "frontend": the cycle once worked by the key and
// found the instance by the name, so it started the service on one cycle and
// stopped it as an orphan on the next.
TEST_F(ReconcilerTest, ServiceNamedApartFromItsKeyKeepsItsOneProcess) {
  BRINDLE_RUN_IN_NAMESPACES();
  open();
  auto m = manifest::Manifest::from_string(manifest_json({{"api", serve_sleeper(http, "api"), {}}}));
  ASSERT_TRUE(m) << m.error().to_string();
  m->services.at("api").name = "frontend";
  ASSERT_TRUE(m->resolve(utils::Platform::detect()));
  testing::block_on(rt, reconciler->set_manifest(std::move(m).value()));

  // The first cycles fetch the archive, a later one starts the service.
  ASSERT_TRUE(eventually([&] {
    (void)testing::block_on(rt, reconciler->reconcile());
    return sleeper_pids().size() == 1;
  }));
  // A script caught inside its exec shows no command line for a moment, and
  // cycles with nothing due are quick enough to fall into that moment: the
  // process is sampled once it has become the sleep.
  std::vector<int> pids;
  ASSERT_TRUE(eventually([&] {
    pids = sleeper_pids();
    return pids.size() == 1 && testing::read_file(std::filesystem::path("/proc") / std::to_string(pids.front()) /
                                                  "cmdline") == std::string("sleep\0" "1000\0", 11);
  }));
  for (int i = 0; i < 3; ++i) {
    auto cycle = testing::block_on(rt, reconciler->reconcile());
    ASSERT_TRUE(cycle) << cycle.error().to_string();
    for (const auto& r : *cycle) {
      EXPECT_EQ(r.service_name, "frontend");
      EXPECT_NE(r.action, ReconcileAction::Stop);
    }
  }
  EXPECT_EQ(sleeper_pids(), pids);
  EXPECT_EQ(marker_names(tmp / "data"), std::vector<std::string>{"frontend"});

  auto found = testing::block_on(rt, reconciler->get_service("frontend"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->status.pid, static_cast<std::uint32_t>(pids.front()));
  EXPECT_FALSE(testing::block_on(rt, reconciler->get_service("api")));
  EXPECT_EQ(testing::block_on(rt, reconciler->list_services()).size(), 1u);
  ASSERT_TRUE(testing::block_on(rt, reconciler->stop_service("frontend")));
  EXPECT_TRUE(eventually([] { return sleeper_pids().empty(); }));
}

// Probes that outlast the cycle's limit were cut by it every cycle, never
// recorded, and held the permits that a killed service's start waited for.
TEST_F(ReconcilerTest, SlowHealthProbesNeverKeepACrashedServiceDown) {
  BRINDLE_RUN_IN_NAMESPACES();
  open("1s");
  // Longer than the cycle's limit of two intervals, shorter than its own timeout.
  constexpr std::string_view kSlowProbe = R"({"method":"exec","command":["sleep","3"],"timeout":"5s","interval":"1s"})";
  std::vector<DeclaredService> services;
  for (const std::string name : {"slow0", "slow1", "slow2", "victim"}) {
    DeclaredService service;
    service.name = name;
    service.source = serve_sleeper(http, name);
    if (name != "victim") service.health_check = kSlowProbe;
    services.push_back(service);
  }
  set_manifest(services);
  auto marker = [&](const std::string& name) -> std::optional<InstanceMarker> {
    auto loaded = testing::block_on(rt, reconciler->store()->load(name));
    return loaded ? *loaded : std::nullopt;
  };
  auto pid_of = [&](const std::string& name) -> std::optional<int> {
    auto m = marker(name);
    if (!m || !m->process) return std::nullopt;
    return static_cast<int>(m->process->pid);
  };
  ASSERT_TRUE(testing::block_on(rt, reconciler->start()));
  ASSERT_TRUE(eventually([] { return sleeper_pids().size() == 4; }));
  // Each slow probe ends recorded, its next check moved on.
  EXPECT_TRUE(eventually(
      [&] {
        for (const std::string name : {"slow0", "slow1", "slow2"}) {
          auto m = marker(name);
          if (!m || !m->health.last_check) return false;
        }
        return true;
      }));

  const auto victim = pid_of("victim");
  ASSERT_TRUE(victim);
  ASSERT_EQ(::kill(-*victim, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] {
    const auto now = pid_of("victim");
    return now && *now != *victim && ::kill(*now, 0) == 0;
  }));
  ASSERT_TRUE(testing::block_on(rt, reconciler->stop()));
  EXPECT_TRUE(sleeper_pids().empty());
}

// The loop's stop ends a probe that still runs, its command with it, and
// records nothing of it: the stop must not wait out the probe's own timeout.
TEST_F(ReconcilerTest, StopEndsARunningProbeAndRecordsNothingOfIt) {
  BRINDLE_RUN_IN_NAMESPACES();
  open("1s");
  DeclaredService service;
  service.name = "probed";
  service.source = serve_sleeper(http, service.name);
  service.health_check = R"({"method":"exec","command":["sleep","600"],"timeout":"900s","interval":"1s"})";
  set_manifest({service});
  const std::string probe_cmdline("sleep\0" "600\0", 10);
  auto probe_running = [&] {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const auto name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (testing::read_file(entry.path() / "cmdline") == probe_cmdline) return true;
    }
    return false;
  };
  ASSERT_TRUE(testing::block_on(rt, reconciler->start()));
  ASSERT_TRUE(eventually(probe_running, 20s));
  ASSERT_TRUE(testing::block_on(rt, reconciler->stop()));
  EXPECT_TRUE(eventually([&] { return !probe_running(); }));
  auto loaded = testing::block_on(rt, reconciler->store()->load("probed"));
  ASSERT_TRUE(loaded);
  if (*loaded) {
    EXPECT_FALSE((*loaded)->health.last_check.has_value());
  }
}

// A cycle no longer verifies in full a service the kernel shows unchanged:
// one whose declaration changed, or whose process was killed, once its
// instance was known, must still be acted on by the next cycles.
TEST_F(ReconcilerTest, KnownServiceDeclaredAnewOrKilledIsActedOnAtTheNextCycle) {
  BRINDLE_RUN_IN_NAMESPACES();
  open("1s");
  const std::string source = serve_sleeper(http, "solo");
  set_manifest({{"solo", source, {{"MODE", "first"}}}});
  testing::LogCapture logs;
  auto known = [&] { return logs.contains(log::Level::Debug, "Service 'solo' is unchanged since it was verified"); };
  ASSERT_TRUE(testing::block_on(rt, reconciler->start()));
  std::vector<int> first;
  ASSERT_TRUE(eventually([&] {
    first = sleeper_pids();
    return first.size() == 1 && known();
  }));

  set_manifest({{"solo", source, {{"MODE", "second"}}}});
  std::vector<int> second;
  ASSERT_TRUE(eventually([&] {
    second = sleeper_pids();
    return second.size() == 1 && second != first;
  }));

  logs.clear();
  ASSERT_TRUE(eventually(known, 20s));
  ASSERT_EQ(sleeper_pids(), second);
  ASSERT_EQ(::kill(-second[0], SIGKILL), 0);
  EXPECT_TRUE(eventually([&] {
    const auto now = sleeper_pids();
    return now.size() == 1 && now != second;
  }));
  ASSERT_TRUE(testing::block_on(rt, reconciler->stop()));
  EXPECT_TRUE(sleeper_pids().empty());
}

// An archive that answered 404 or a binary that was not in it left the
// service "Stopped" with no reason anywhere but the engine's log.
TEST_F(ReconcilerTest, FailedStartShowsItsReasonUntilAStartSucceeds) {
  BRINDLE_RUN_IN_NAMESPACES();
  open("1s");
  http.set("/gone.tar.gz", testing::HttpReply::text(404, "no such archive"));
  const std::string no_binary =
      http.url("/empty.tar.gz");
  http.set("/empty.tar.gz", testing::HttpReply::text(200, testing::build_archive(testing::Container::TarGz,
                                                                                   {testing::file("README", "none")})));
  set_manifest({{"gone", http.url("/gone.tar.gz")}, {"empty", no_binary}});
  ASSERT_TRUE(testing::block_on(rt, reconciler->start()));
  auto failed_with = [&](const std::string& name, std::string_view part) {
    auto instance = testing::block_on(rt, reconciler->get_service(name));
    return instance && instance->status.state == ServiceState::Failed && instance->status.error_message &&
           instance->status.error_message->find(part) != std::string::npos;
  };
  EXPECT_TRUE(eventually([&] { return failed_with("gone", "404"); }));
  EXPECT_TRUE(eventually([&] { return failed_with("empty", "bin/server"); }));
  // Each cycle tries both again; a try counts as failed too.
  const ReconcilerStatus status = testing::block_on(rt, reconciler->get_status());
  EXPECT_EQ(status.services_failed, 2u) << "starting " << status.services_starting << ", stopped "
                                        << status.services_stopped;
  EXPECT_EQ(status.services_total, 2u);

  set_manifest({{"gone", serve_sleeper(http, "gone")}, {"empty", no_binary}});
  EXPECT_TRUE(eventually([&] {
    auto instance = testing::block_on(rt, reconciler->get_service("gone"));
    return instance && instance->status.state == ServiceState::Running && !instance->status.error_message;
  }));
  EXPECT_TRUE(failed_with("empty", "bin/server"));
  ASSERT_TRUE(testing::block_on(rt, reconciler->stop()));
}

// Every cycle fetches a 404 archive again: the service showed Stopped
// between its first failure and the first retry, then Downloading while
// each retry ran and Failed after it, so its card flickered for ever.
TEST_F(ReconcilerTest, MissingArchiveShowsFailedWithItsReasonThroughEveryRetry) {
  open();
  auto missing = testing::HttpReply::text(404, "no such archive");
  // Held back, so that a reading right after a cycle meets its retry still
  // downloading.
  missing.head_delay = 500ms;
  http.set("/gone.tar.gz", missing);
  set_manifest({{"gone", http.url("/gone.tar.gz")}});
  auto cycle = [&] {
    auto results = testing::block_on(rt, reconciler->reconcile());
    ASSERT_TRUE(results) << results.error().to_string();
  };
  auto download_ended = [&] { testing::block_on(rt, reconciler->controller()->wait_for_download("gone")); };
  auto shows_failed = [&](std::string_view when) {
    SCOPED_TRACE(when);
    const auto listed = testing::block_on(rt, reconciler->list_services());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].status.state, ServiceState::Failed) << fmt::format("{}", listed[0].status.state);
    EXPECT_NE(listed[0].status.error_message.value_or("").find("HTTP 404"), std::string::npos)
        << listed[0].status.error_message.value_or("(no reason)");
    const auto one = testing::block_on(rt, reconciler->get_service("gone"));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->status.state, ServiceState::Failed) << fmt::format("{}", one->status.state);
    const auto status = testing::block_on(rt, reconciler->get_status());
    EXPECT_EQ(status.services_failed, 1u);
    EXPECT_EQ(status.services_starting, 0u);
  };

  cycle();
  download_ended();
  for (int retry = 1; retry <= 3; ++retry) {
    SCOPED_TRACE(fmt::format("retry {}", retry));
    shows_failed("between two cycles");
    cycle();
    shows_failed("while the retry downloads");
    download_ended();
  }
  EXPECT_EQ(http.request_count("/gone.tar.gz"), 4u);
}

// A service removed from the manifest kept its Running card until the next
// cycle had stopped it.
TEST_F(ReconcilerTest, RemovedServiceIsNeverListedAsRunningOnceTheManifestIsSet) {
  BRINDLE_RUN_IN_NAMESPACES();
  open("1s");
  const std::string kept = serve_sleeper(http, "kept");
  set_manifest({{"kept", kept}, {"removed", serve_sleeper(http, "removed")}});
  ASSERT_TRUE(testing::block_on(rt, reconciler->start()));
  auto state_of = [&](const std::vector<ServiceInstance>& listed, std::string_view name) {
    auto it = std::find_if(listed.begin(), listed.end(), [&](const auto& i) { return i.service.name == name; });
    return it == listed.end() ? std::optional<ServiceState>() : std::optional(it->status.state);
  };
  std::vector<ServiceInstance> listed;
  ASSERT_TRUE(eventually([&] {
    listed = testing::block_on(rt, reconciler->list_services());
    return state_of(listed, "kept") == ServiceState::Running && state_of(listed, "removed") == ServiceState::Running;
  })) << "awaited both running";

  set_manifest({{"kept", kept}});
  // Read at once: the cycle that stops it may or may not have run already.
  listed = testing::block_on(rt, reconciler->list_services());
  EXPECT_EQ(state_of(listed, "kept"), ServiceState::Running);
  const auto removed = state_of(listed, "removed");
  EXPECT_TRUE(!removed || removed == ServiceState::Stopping) << fmt::format("{}", *removed);
  if (auto one = testing::block_on(rt, reconciler->get_service("removed"))) {
    EXPECT_EQ(one->status.state, ServiceState::Stopping) << fmt::format("{}", one->status.state);
  }
  EXPECT_EQ(testing::block_on(rt, reconciler->get_status()).services_running, 1u);

  ASSERT_TRUE(eventually([&] {
    listed = testing::block_on(rt, reconciler->list_services());
    return listed.size() == 1;
  })) << "awaited the removed service's stop";
  EXPECT_EQ(sleeper_pids().size(), 1u);
  ASSERT_TRUE(testing::block_on(rt, reconciler->stop()));
}

TEST_F(ReconcilerTest, LoopLifecycle) {
  open("1s");
  EXPECT_FALSE(testing::block_on(rt, reconciler->is_running()));
  ASSERT_TRUE(testing::block_on(rt, reconciler->start()));
  EXPECT_TRUE(testing::block_on(rt, reconciler->is_running()));
  auto second = testing::block_on(rt, reconciler->start());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "State error: Reconciler is already running");
  // The first cycle runs at once, without a manifest.
  ASSERT_TRUE(eventually([&] { return testing::block_on(rt, reconciler->get_status()).last_reconciliation_at.has_value(); }));
  ASSERT_TRUE(testing::block_on(rt, reconciler->stop()));
  EXPECT_FALSE(testing::block_on(rt, reconciler->is_running()));
  ASSERT_TRUE(testing::block_on(rt, reconciler->start()));
  ASSERT_TRUE(testing::block_on(rt, reconciler->stop()));
}

}  // namespace
}  // namespace brindle::reconciler::test
