// Programs that daemonize: the started process forks, the child calls setsid
// and the parent exits 0. With this process as the subreaper (as the daemon
// is), discovery follows what was left, shows the service running, records
// it in the marker, and the stop ends it all.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <vector>

#include <fmt/ranges.h>

#include "discovery_fixture.hpp"
#include "os/os_test_helpers.hpp"
#include "reconciler/controller/controller.hpp"
#include "reconciler/state/followed.hpp"
#include "support/namespaces.hpp"
#include "utils/os/spawn.hpp"
#include "utils/os/subreaper.hpp"
#include "utils/text/text.hpp"

namespace brindle::reconciler::test {
namespace {

namespace os = utils::os;
using namespace std::chrono_literals;

// A double fork with setsid, as a daemon's start script does it.
constexpr const char* kDaemonizer = "(setsid sh -c 'exec sleep 1000' &); exit 0";

struct Daemonized {
  pid_t leader = 0;
};

// Starts `kDaemonizer` as the instance of `marker`; the orphan it leaves is
// this process's child (await_orphans).
Daemonized daemonize(InstanceMarker& marker) {
  Daemonized d;
  auto spawned = os_test::spawn_shell_group(kDaemonizer);
  EXPECT_TRUE(spawned) << spawned.error().to_string();
  if (!spawned) return d;
  d.leader = spawned->pid;
  marker.process->pid = static_cast<std::uint32_t>(d.leader);
  marker.process->port.reset();
  marker.process->started_at = utils::now_utc();
  return d;
}

std::vector<pid_t> sleeping_orphans() {
  std::vector<pid_t> found;
  auto snapshot = os::LinuxProcessTable().snapshot();
  if (!snapshot) return found;
  for (const auto& e : os::orphans_in(*snapshot, os::EngineIdentity::current())) {
    if (e.comm == "sleep") found.push_back(e.pid);
  }
  return found;
}

bool ended(pid_t pid) {
  auto stat = os_test::stat_of(pid);
  return !stat || stat->is_zombie();
}

// On leaving the scope, SIGKILL to every daemonized sleep still running,
// so that a failed test does not leave the reaper waiting on one. Declared
// after the reaper, so that it runs first.
struct EndOrphans {
  ~EndOrphans() {
    for (pid_t orphan : sleeping_orphans()) ::kill(orphan, SIGKILL);
  }
};

manifest::Service declared_binary(const std::string& name) {
  manifest::Service declared;
  declared.name = name;
  declared.label = name;
  manifest::ServiceConfig::Binary binary;
  binary.binary = "bin/server";
  declared.config.value = std::move(binary);
  declared.shutdown_timeout = "5s";
  return declared;
}

class DaemonizerTest : public DiscoveryFixture {
 protected:
  // The daemonized sleeps, once `count` of them run as this process's children.
  std::vector<pid_t> await_orphans(std::size_t count) {
    std::vector<pid_t> orphans;
    EXPECT_TRUE(os_test::wait_until([&] {
      orphans = sleeping_orphans();
      return orphans.size() == count;
    })) << "awaited " << count << " daemonized sleep(s) among this process's children, saw "
        << fmt::format("{}", orphans);
    return orphans;
  }
  // The stop of `name` ends `orphan` with the rest and removes the marker.
  void expect_stop_ends(const std::string& name, pid_t orphan) {
    ServiceController controller(store, data.path(), cache.path());
    auto stopped = run(controller.stop(declared_binary(name), 30s));
    ASSERT_TRUE(stopped) << stopped.error().to_string();
    EXPECT_TRUE(ended(orphan)) << "the daemonized sleep runs on";
    EXPECT_FALSE(std::filesystem::exists(store->marker_path(name)));
  }
};

// nginx at its default and `redis-server --daemonize yes` showed Failed
// "Exited with status 0" while serving, and every stop left them running.
TEST_F(DaemonizerTest, DaemonizedProgramIsFollowedShownRunningAndStoppedWhole) {
  BRINDLE_RUN_IN_NAMESPACES();
  os_test::ReapOrphans reaper;
  EndOrphans end_orphans;
  auto marker = binary_marker("daemonizer");
  const auto d = daemonize(marker);
  ASSERT_NE(d.leader, 0);
  save(marker);
  const std::vector<pid_t> orphans = await_orphans(1);
  ASSERT_EQ(orphans.size(), 1u);

  auto found = run(real_discovery().discover_all());

  ASSERT_TRUE(found) << found.error().to_string();
  ASSERT_EQ(found->count("daemonizer"), 1u);
  const auto& status = found->at("daemonizer").status;
  EXPECT_EQ(status.state, ServiceState::Running) << status.error_message.value_or("");
  auto stored = run(store->load("daemonizer"));
  ASSERT_TRUE(stored && *stored);
  ASSERT_EQ((*stored)->process->followed.size(), 1u);
  EXPECT_EQ((*stored)->process->followed[0].pid, static_cast<std::uint32_t>(orphans[0]));

  // A later pass, and so a later engine, finds it by the marker alone.
  auto again = run(real_discovery().discover_all());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->at("daemonizer").status.state, ServiceState::Running);

  expect_stop_ends("daemonizer", orphans[0]);
}

// A restart soon after a start (a burst of them, or a policy's restart that
// a pass decided on just before) stopped an instance whose leader had ended
// before any pass followed what it left: the stop ended nothing, the start
// beside it left a second copy that no later pass could give to anyone.
TEST_F(DaemonizerTest, OrphanNoPassFollowedYetOutlivedTheStop) {
  BRINDLE_RUN_IN_NAMESPACES();
  os_test::ReapOrphans reaper;
  EndOrphans end_orphans;
  auto marker = binary_marker("daemonizer");
  ASSERT_NE(daemonize(marker).leader, 0);
  save(marker);
  const std::vector<pid_t> orphans = await_orphans(1);
  ASSERT_EQ(orphans.size(), 1u);

  expect_stop_ends("daemonizer", orphans[0]);
}

// Two services ended at once, each leaving an orphan: neither can be told
// from the other's, so neither is signalled for the other, by a pass or a
// stop, and both say why.
TEST_F(DaemonizerTest, OrphansThatTwoServicesMayHaveLeftAreNamedNotClaimed) {
  BRINDLE_RUN_IN_NAMESPACES();
  os_test::ReapOrphans reaper;
  EndOrphans end_orphans;
  auto first = binary_marker("first");
  auto second = binary_marker("second");
  ASSERT_NE(daemonize(first).leader, 0);
  ASSERT_NE(daemonize(second).leader, 0);
  save(first);
  save(second);
  const std::vector<pid_t> orphans = await_orphans(2);
  ASSERT_EQ(orphans.size(), 2u);

  auto found = run(real_discovery().discover_all());

  ASSERT_TRUE(found) << found.error().to_string();
  for (const char* name : {"first", "second"}) {
    ASSERT_EQ(found->count(name), 1u) << name;
    const auto& status = found->at(name).status;
    EXPECT_EQ(status.state, ServiceState::Failed) << name;
    EXPECT_EQ(status.error_message.value_or(""), kLeftProcessGroup) << name;
    auto stored = run(store->load(name));
    ASSERT_TRUE(stored && *stored);
    EXPECT_TRUE((*stored)->process->followed.empty()) << name;
  }
  for (pid_t orphan : orphans) EXPECT_FALSE(ended(orphan));

  // Nor does a stop end them: it fails and keeps the marker, so that no
  // start goes beside what may be this service's copy.
  ServiceController controller(store, data.path(), cache.path());
  auto stopped = run(controller.stop(declared_binary("first"), 30s));
  ASSERT_FALSE(stopped);
  EXPECT_NE(stopped.error().to_string().find(kLeftProcessGroup), std::string::npos) << stopped.error().to_string();
  EXPECT_TRUE(std::filesystem::exists(store->marker_path("first")));
  for (pid_t orphan : orphans) EXPECT_FALSE(ended(orphan));
}

// What a later engine meets once the engine that started a daemonizing
// program died: the copy it left was handed to init, not to this process
// (no subreaper here), and no marker follows it. Only its mark tells it, and
// only together with a start no earlier than the instance's and the engine's
// own user (state/followed_test.cpp); anything else is left alone.
TEST_F(DaemonizerTest, CopyHandedToInitIsFollowedByItsMarkAlone) {
  BRINDLE_RUN_IN_NAMESPACES();
  struct Case {
    const char* name;
    bool other_mark;  // carries another instance's mark
    bool other_user;  // runs as nobody
    bool followed;
  };
  const Case cases[] = {
      {"its own mark", false, false, true},
      {"another instance's mark", true, false, false},
      {"another user", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto marker = binary_marker("marked");
    marker.process->mark = utils::uuid_v4();
    const std::string carried = c.other_mark ? utils::uuid_v4() : *marker.process->mark;
    // Where nobody too may write it.
    const auto pid_dir = data / "pids";
    std::filesystem::create_directories(pid_dir);
    std::filesystem::permissions(data.path(), std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
    std::filesystem::permissions(pid_dir, std::filesystem::perms::all);
    const auto pid_file = pid_dir / "copy.pid";
    std::filesystem::remove(pid_file);
    const std::string as_nobody = c.other_user ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    // The PID file is written once the copy carries the mark.
    const std::string script = fmt::format(
        "(setsid {1}env {2}={3} sh -c 'echo $$ > {0}.new && mv {0}.new {0} && exec sleep 1000' &); exit 0",
        pid_file.string(), as_nobody, kInstanceMarkVariable, carried);
    auto spawned = os_test::spawn_shell_group(script);
    ASSERT_TRUE(spawned) << spawned.error().to_string();
    marker.process->pid = static_cast<std::uint32_t>(spawned->pid);
    marker.process->port.reset();
    marker.process->started_at = utils::now_utc();
    ASSERT_TRUE(os_test::wait_until([&] { return std::filesystem::exists(pid_file); }))
        << "awaited the copy's PID file " << pid_file;
    const pid_t copy = std::stoi(testing::read_file(pid_file));
    ASSERT_TRUE(os_test::wait_until([&] { return ended(spawned->pid); })) << "awaited the end of its leader";
    ASSERT_NE(os_test::stat_of(copy)->ppid, ::getpid()) << "the copy came to this process";
    save(marker);

    auto found = run(real_discovery().discover_all());

    ASSERT_TRUE(found) << found.error().to_string();
    ASSERT_EQ(found->count("marked"), 1u);
    EXPECT_EQ(found->at("marked").status.state, c.followed ? ServiceState::Running : ServiceState::Failed)
        << fmt::format("{}", fmt::join(discovery_log(), "\n"));
    auto stored = run(store->load("marked"));
    ASSERT_TRUE(stored && *stored);
    if (c.followed) {
      ASSERT_EQ((*stored)->process->followed.size(), 1u);
      EXPECT_EQ((*stored)->process->followed[0].pid, static_cast<std::uint32_t>(copy));
      expect_stop_ends("marked", copy);
    } else {
      EXPECT_TRUE((*stored)->process->followed.empty());
      EXPECT_FALSE(ended(copy)) << "a process not proven the service's was signalled";
      // Nor does a stop signal it.
      ServiceController controller(store, data.path(), cache.path());
      (void)run(controller.stop(declared_binary("marked"), 30s));
      EXPECT_FALSE(ended(copy)) << "the stop signalled a process not proven the service's";
      ::kill(copy, SIGKILL);
      (void)run(store->remove("marked"));
    }
    ASSERT_TRUE(os_test::wait_until([&] { return ended(copy); }));
  }
}

}  // namespace
}  // namespace brindle::reconciler::test
