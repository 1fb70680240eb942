// The record: default directories, the secret, the status report, the
// refresh back-off, the resets of a stopped engine and what it refuses.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "orchestrator_fixture.hpp"
#include "reconciler/state/store.hpp"
#include "state/markers.hpp"
#include "support/log_capture.hpp"
#include "support/namespaces.hpp"
#include "utils/text/time.hpp"

namespace brindle::orchestrator {
namespace {

using namespace std::chrono_literals;

// Sets an environment variable for the scope, restoring it afterwards.
class ScopedEnv {
 public:
  // A nullopt removes the variable. The old value is copied first, since the pointer from getenv
  // may no longer be valid after setenv.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that was absent before is removed again, not left behind as an empty string.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Kept as a pointer, so the name must outlive the object; the string literals used here do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DefaultDirs, FollowTheBaseDirectoryRules) {
  struct Case {
    std::optional<std::string> home;
    std::optional<std::string> xdg_data;
    std::optional<std::string> xdg_cache;
    std::filesystem::path data;
    std::filesystem::path cache;
  };
  const Case cases[] = {
      {"/home/u", std::nullopt, std::nullopt, "/home/u/.local/share/brindle", "/home/u/.cache/brindle"},
      {"/home/u", "/x/data", "/x/cache", "/x/data/brindle", "/x/cache/brindle"},
      // Relative values do not count.
      {"/home/u", "rel/data", "rel/cache", "/home/u/.local/share/brindle", "/home/u/.cache/brindle"},
  };
  // The three guards end with each turn of the loop, so every case starts from the real
  // environment again. The relative "rel/data" is passed over and the result falls back to HOME,
  // giving /home/u/.local/share/brindle.
  for (const auto& c : cases) {
    ScopedEnv home("HOME", c.home);
    ScopedEnv data("XDG_DATA_HOME", c.xdg_data);
    ScopedEnv cache("XDG_CACHE_HOME", c.xdg_cache);
    EXPECT_EQ(default_data_dir(), c.data);
    EXPECT_EQ(default_cache_dir(), c.cache);
  }
}

// The wait is the interval times two to the power of the failures, capped at 3600 s. For 300 s,
// three failures give 300 * 8 = 2400 s, and a fourth would give 4800 s, so the cap applies.
TEST(RefreshBackoff, DoublesUpToAnHourWithoutOverflow) {
  struct Case {
    std::chrono::nanoseconds interval;
    std::uint32_t failures;
    std::chrono::nanoseconds backoff;
  };
  // The extreme rows guard the arithmetic. UINT32_MAX failures would be far too large a shift
  // count, and doubling the largest nanosecond value would overflow; both have to end at the cap.
  const Case cases[] = {
      {300s, 1, 600s},        {300s, 2, 1200s},         {300s, 3, 2400s},       {300s, 4, 3600s},
      {300s, 40, 3600s},      {300s, UINT32_MAX, 3600s}, {1800s, 1, 3600s},     {1250ms, 1, 2500ms},
      {1s, 1, 2s},            {1s, 3, 8s},              {std::chrono::nanoseconds::max(), 1, 3600s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refresh_backoff(c.interval, c.failures), c.backoff) << c.interval.count() << " x" << c.failures;
  }
}

// Both engines use the same data directory and still differ, so the secret is neither read from
// there nor derived from it. A clone for a task keeps the secret and the store handle of its
// engine.
TEST_F(OrchestratorTest, SecretIsPerRecordAndSharedByItsCopies) {
  auto one = build();
  auto two = build();
  EXPECT_EQ(one->transient_secret().size(), 36u);
  EXPECT_NE(one->transient_secret(), two->transient_secret());
  EXPECT_EQ(one->clone_for_task().transient_secret(), one->transient_secret());
  EXPECT_EQ(one->clone_for_task().store(), one->store());
}

TEST_F(OrchestratorTest, StatusReportsRefreshTimesFromTheSettings) {
  struct Case {
    std::string interval;
    bool enabled;
    std::optional<std::chrono::nanoseconds> next_after_last;
  };
  // An interval of "0s" turns the refresh off, and so does "500ms". Text that cannot be parsed
  // does not turn it off.
  const Case cases[] = {
      {"5m", true, 300s},
      {"0s", false, std::nullopt},
      {"500ms", false, std::nullopt},
      {"soon", true, 300s},  // unparsable: the 300 s fallback
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    auto cfg = config();
    cfg.data_dir = dir / "data";
    cfg.manifest_refresh_interval = c.interval;
    auto engine = build(cfg);
    auto before = run(engine->get_status()).value();
    EXPECT_EQ(before.manifest_refresh_enabled, c.enabled) << c.interval;
    EXPECT_FALSE(before.last_manifest_refresh_at) << c.interval;
    // The next time is counted from the last attempt, so before the first attempt there is none,
    // even with the refresh enabled.
    EXPECT_FALSE(before.next_manifest_refresh_at) << c.interval;
    EXPECT_FALSE(before.host.lan_ip.empty());
    EXPECT_EQ(before.version, "0.1.0");

    (void)run(engine->refresh_manifest());  // fails (empty history), but is stamped
    auto after = run(engine->get_status()).value();
    ASSERT_TRUE(after.last_manifest_refresh_at) << c.interval;
    EXPECT_EQ(after.started_at, before.started_at);
    if (c.next_after_last) {
      ASSERT_TRUE(after.next_manifest_refresh_at) << c.interval;
      // The report adds the plain interval even after a failure. For "5m" that is 300 s, not the
      // 600 s that refresh_backoff gives after one failure.
      EXPECT_EQ(*after.next_manifest_refresh_at - *after.last_manifest_refresh_at, *c.next_after_last);
    } else {
      EXPECT_FALSE(after.next_manifest_refresh_at) << c.interval;
    }
  }
}

TEST_F(OrchestratorTest, ResetDataRemovesTheEngineFilesAndKeepsTheDirectory) {
  auto engine = build();
  ASSERT_TRUE(run(engine->set_manifest(parse(R"({"version":"old","services":{}})"))));
  const auto data = engine->config().data_dir;
  // The marker of a process long gone, held by the store's listing cache.
  ASSERT_TRUE(run(engine->reconciler()->store()->save(reconciler::test::binary_marker("web"))));
  // This call fills the listing cache while the marker exists, so an answer left over from before
  // the reset would be noticed below.
  ASSERT_EQ(run(engine->list_services()).value().size(), 1u);
  // Two files with opposite fates: the log lies under services/ and has to go, while the note at
  // the top level is not the engine's and has to stay.
  testing::write_file(data / "services" / "web" / "stdout.log", "x");
  testing::write_file(data / "notes.txt", "the user's own file");
  ASSERT_TRUE(run(engine->reset_data()));
  EXPECT_TRUE(std::filesystem::is_directory(data));
  EXPECT_TRUE(std::filesystem::is_directory(data / "services"));
  EXPECT_TRUE(std::filesystem::is_empty(data / "services"));
  EXPECT_EQ(testing::read_file(data / "notes.txt"), "the user's own file");

  // Once every cycle failed on the removed directory and the listing
  // answered from the cache: the reset engine runs a cycle and lists nothing.
  EXPECT_TRUE(run(engine->list_services()).value().empty());
  auto cycle = run(engine->reconciler()->reconcile());
  EXPECT_TRUE(cycle) << cycle.error().to_string();

  // The store reopened a fresh file: this manifest outlives the engine.
  ASSERT_TRUE(run(engine->set_manifest(parse(R"({"version":"new","services":{}})"))));
  // This destroys the engine through its unique_ptr and is not one of the engine's resets. The
  // next one then has to read the manifest from disk.
  engine.reset();
  auto next = build();
  auto history = run(next->list_manifests()).value();
  // A single entry shows both halves: "old" went with the reset, and "new" reached the file that
  // replaced the deleted one.
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].version, "new");
}

// A service started while the engine was stopped ran unsupervised, a reset of
// the data then took its marker, and the next daemon started a second copy.
TEST_F(OrchestratorTest, ServiceOperationsOfAStoppedEngineAreRefused) {
  auto engine = build();
  // "web" is part of the accepted manifest, so the refusals below cannot be blamed on an unknown
  // service.
  ASSERT_TRUE(run(engine->set_manifest(parse(R"({"version":"1","services":{"web":{"label":"Web",
      "source":"http://127.0.0.1:1/web.tar.gz","type":"binary","binary":"bin/web"}}})"))));
  using Operation = runtime::Task<Result<void>> (Orchestrator::*)(std::string) const;
  for (Operation op : {&Orchestrator::start_service, &Orchestrator::stop_service, &Orchestrator::restart_service}) {
    // The inner parentheses are needed, because a call binds tighter than the member pointer
    // operator.
    auto refused = run(((*engine).*op)("web"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "State error: " + std::string(kEngineStopped));
  }
  // The refusal has to come before any side effect: no download has begun and the service has no
  // directory.
  EXPECT_FALSE(run(engine->reconciler()->controller()->is_downloading("web")));
  EXPECT_FALSE(std::filesystem::exists(engine->config().data_dir / "services" / "web"));
}

TEST_F(OrchestratorTest, ResetRefusesWhileAMarkersProcessLives) {
  BRINDLE_RUN_IN_NAMESPACES();
  auto engine = build();
  // A real process gives the marker a live pid. The child never returns into the test: execl
  // replaces it, and _exit ends it if that fails.
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  auto marker = reconciler::test::binary_marker("web");
  marker.process->pid = static_cast<std::uint32_t>(child);
  // The sleeping child listens on no port, so the marker must not claim one.
  marker.process->port.reset();
  marker.process->started_at = utils::now_utc();
  ASSERT_TRUE(run(engine->reconciler()->store()->save(marker)));

  EXPECT_EQ(run(engine->reset_data()).error().to_string(),
            "State error: Cannot reset data while services are running: web");
  EXPECT_EQ(run(engine->reset_cache()).error().to_string(),
            "State error: Cannot reset cache while services are running: web");
  // A refused reset removes nothing, so the marker that names the live process is still there.
  EXPECT_TRUE(std::filesystem::exists(engine->config().data_dir / "services" / "web" / "instance.json"));

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Both resets pass once the child has been killed and reaped. Without the waitpid its pid would
  // still exist as a zombie.
  EXPECT_TRUE(run(engine->reset_data()));
  EXPECT_TRUE(run(engine->reset_cache()));
}

TEST_F(OrchestratorTest, ResetCacheAndDatabaseOfAStoppedEngine) {
  auto engine = build();
  ASSERT_TRUE(run(engine->set_manifest(parse(R"({"version":"1","services":{}})"))));
  // Stores an empty set, which counts as present, so the missing value after reset_database shows
  // that the entry itself was removed.
  ASSERT_TRUE(run(engine->set_service_overrides(manifest::ServiceOverrides{})));
  testing::write_file(engine->config().cache_dir / "services" / "web" / "a.tar.gz", "x");
  ASSERT_TRUE(run(engine->reset_cache()));
  EXPECT_TRUE(std::filesystem::is_directory(engine->config().cache_dir));
  EXPECT_FALSE(std::filesystem::exists(engine->config().cache_dir / "services"));
  // The history lives in the data directory, so emptying the cache leaves it alone.
  EXPECT_EQ(run(engine->list_manifests())->size(), 1u);

  ASSERT_TRUE(run(engine->reset_database()));
  EXPECT_TRUE(run(engine->list_manifests())->empty());
  EXPECT_FALSE(engine->get_service_overrides().value().has_value());
}

// Relative paths are resolved against the working directory at build time. Later changes of that
// directory must not move the engine's files.
TEST_F(OrchestratorTest, DirectoriesAreMadeAbsoluteOnce) {
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  auto cfg = config();
  cfg.data_dir = "rel-data";
  cfg.cache_dir = "rel-cache";
  auto engine = build(cfg);
  // Going back before the checks is the point of the test: paths resolved on each use would now
  // lead elsewhere.
  std::filesystem::current_path(previous);
  EXPECT_EQ(engine->config().data_dir, dir_.path() / "rel-data");
  EXPECT_EQ(engine->store()->path(), dir_.path() / "rel-data" / "brindle.db");
}

}  // namespace
}  // namespace brindle::orchestrator
