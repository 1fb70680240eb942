// Discovery against the kernel's own tables, with real children in a network
// and PID namespace of their own: adoption of a live child, cleanup after a
// dead one, wrappers whose child serves the port, ports held by strangers,
// and static sites whose server is gone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <vector>

#include <fmt/ranges.h>

#include "discovery_fixture.hpp"
#include "os/os_test_helpers.hpp"
#include "state/markers.hpp"
#include "support/namespaces.hpp"
#include "utils/os/spawn.hpp"

namespace brindle::reconciler::test {
namespace {

namespace fs = std::filesystem;
namespace os = utils::os;
using log::Level;

os::ChildGuard spawn_sleep() {
  os::SpawnOptions options;
  options.program = "sleep";
  options.args = {"600"};
  options.own_process_group = true;
  auto child = os::spawn(options);
  EXPECT_TRUE(child) << child.error().to_string();
  return child ? os::ChildGuard(child->pid, true) : os::ChildGuard();
}

// A child that exits at once, left for the caller to reap; 0 when it cannot start.
pid_t spawn_true() {
  os::SpawnOptions options;
  options.program = "true";
  auto spawned = os::spawn(options);
  EXPECT_TRUE(spawned) << spawned.error().to_string();
  return spawned ? spawned->pid : 0;
}

// Alive, not a zombie: nothing signalled it.
bool still_running(pid_t pid) {
  auto stat = os_test::stat_of(pid);
  return ::kill(pid, 0) == 0 && stat && !stat->is_zombie();
}

struct Wrapper {
  os::ChildGuard wrapper;  // leads the group, so its guard takes the child too
  pid_t child = 0;
  std::uint16_t port = 0;
};

// A process that forks a child listening on a loopback port and then only
// waits, like a launcher script. The socket is opened in the child alone, so
// the child is the port's only holder. Async-signal-safe calls after fork.
std::optional<Wrapper> spawn_wrapper() {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::nullopt;
  os::UniqueFd read_end(report[0]);
  os::UniqueFd write_end(report[1]);
  pid_t wrapper = ::fork();
  if (wrapper < 0) return std::nullopt;
  if (wrapper == 0) {
    ::setpgid(0, 0);
    if (::fork() == 0) {
      int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof addr;
      if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(s, 4) != 0 ||
          ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::_exit(1);
      }
      struct {
        pid_t pid;
        std::uint16_t port;
      } said{::getpid(), ntohs(addr.sin_port)};
      if (::write(write_end.get(), &said, sizeof said) != sizeof said) ::_exit(1);
      for (;;) ::pause();
    }
    // Only the listener may keep the pipe open, or a failed listener would
    // leave the test waiting for a report forever.
    ::close(write_end.get());
    for (;;) ::pause();
  }
  ::setpgid(wrapper, wrapper);
  Wrapper w{os::ChildGuard(wrapper, true), 0, 0};
  write_end.reset();
  struct {
    pid_t pid;
    std::uint16_t port;
  } said{};
  if (::read(read_end.get(), &said, sizeof said) != sizeof said) return std::nullopt;
  w.child = said.pid;
  w.port = said.port;
  return w;
}

// Recorded as a start records it: just after the spawn.
InstanceMarker binary_for(std::string name, pid_t pid, std::optional<std::uint16_t> port, const fs::path& data) {
  auto marker = binary_marker(std::move(name));
  marker.process->pid = static_cast<std::uint32_t>(pid);
  marker.process->started_at = utils::now_utc();
  marker.process->port = port;
  marker.process->stdout_path = data / "services" / marker.service_name / "stdout.log";
  marker.process->stderr_path = data / "services" / marker.service_name / "stderr.log";
  return marker;
}

class DiscoveryNamespacesTest : public DiscoveryFixture {};

TEST_F(DiscoveryNamespacesTest, LiveChildWithoutPortIsAdoptedAndItsMarkerLeftAlone) {
  BRINDLE_RUN_IN_NAMESPACES();
  os_test::ReapOrphans reaper;
  auto child = spawn_sleep();
  ASSERT_NE(child.pid(), 0);
  auto marker = binary_for("notes-api", child.pid(), std::nullopt, data.path());
  marker.health.next_check = at("2026-03-14T09:31:07.250000001Z");
  save(marker);
  const auto bytes = testing::read_file(store->marker_path("notes-api"));

  auto found = run(real_discovery().discover_all());

  ASSERT_TRUE(found) << found.error().to_string();
  ASSERT_EQ(found->count("notes-api"), 1u);
  const auto& status = found->at("notes-api").status;
  EXPECT_EQ(status.state, ServiceState::Running);
  EXPECT_EQ(status.pid, static_cast<std::uint32_t>(child.pid()));
  EXPECT_EQ(status.health.next_check, marker.health.next_check);
  EXPECT_EQ(testing::read_file(store->marker_path("notes-api")), bytes);
  EXPECT_TRUE(still_running(child.pid()));
}

// A marker whose PID now belongs to a process started long after it (after
// a reboot, or once the PID counter came round) was adopted as Running.
TEST_F(DiscoveryNamespacesTest, DiscoveryNeverAdoptsAProcessStartedAfterTheMarker) {
  BRINDLE_RUN_IN_NAMESPACES();
  os_test::ReapOrphans reaper;
  auto stranger = spawn_sleep();
  ASSERT_NE(stranger.pid(), 0);
  auto marker = binary_for("notes-api", stranger.pid(), std::nullopt, data.path());
  marker.process->started_at -= std::chrono::hours(2);
  save(marker);

  auto found = run(real_discovery().discover_all());

  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_TRUE(found->empty());
  EXPECT_FALSE(fs::exists(store->marker_path("notes-api")));
  EXPECT_TRUE(logs.contains(Level::Warn, "Service 'notes-api' is no longer running"));
  EXPECT_TRUE(still_running(stranger.pid()));
}

// A child that ended by itself used to be cleaned up as dead, and the next
// cycle started it again uncounted whatever its restart policy: it is kept,
// Failed, with its marker.
TEST_F(DiscoveryNamespacesTest, DeadChildIsKeptAsFailedWithItsMarkerAndLogs) {
  BRINDLE_RUN_IN_NAMESPACES();
  const pid_t pid = spawn_true();
  ASSERT_NE(pid, 0);
  ASSERT_TRUE(os::reap(pid));
  save(binary_for("notes-api", pid, 8080, data.path()));
  testing::write_file(service_dir("notes-api") / "stdout.log", "listening\n");
  logs.clear();

  auto found = run(real_discovery().discover_all());

  ASSERT_TRUE(found) << found.error().to_string();
  ASSERT_EQ(found->count("notes-api"), 1u);
  const auto& status = found->at("notes-api").status;
  EXPECT_EQ(status.state, ServiceState::Failed);
  // Reaped by the test, not the engine: its exit status is not known.
  const std::string seen_head = "Ended by itself (exit status unknown), seen at ";
  ASSERT_TRUE(status.error_message && status.error_message->starts_with(seen_head)) << status.error_message.value_or("");
  EXPECT_TRUE(fs::exists(store->marker_path("notes-api")));
  EXPECT_EQ(testing::read_file(service_dir("notes-api") / "stdout.log"), "listening\n");
  const auto p = std::to_string(pid);
  EXPECT_EQ(discovery_log(), (std::vector<std::string>{
                                 "Starting instance discovery...",
                                 "Found 1 instance markers to verify",
                                 "Verifying instance marker for service: notes-api",
                                 "Verifying binary service 'notes-api' with PID " + p,
                                 "Process " + p + " does not exist",
                                 "Process " + p + " either no longer exists or identity doesn't match service 'notes-api'",
                                 "Service 'notes-api' ended by itself: " + *status.error_message,
                                 "Instance discovery complete. Found 0 running instances",
                             }));
}

TEST_F(DiscoveryNamespacesTest, PortOwnershipDecidesAdoption) {
  BRINDLE_RUN_IN_NAMESPACES();
  os_test::ReapOrphans reaper;
  auto wrapper = spawn_wrapper();
  ASSERT_TRUE(wrapper);
  auto recorded = spawn_sleep();
  auto stranger = os_test::hold_socket_in_child(AF_INET, SOCK_STREAM);
  ASSERT_TRUE(stranger);
  save(binary_for("wrapped", wrapper->wrapper.pid(), wrapper->port, data.path()));
  save(binary_for("squatted", recorded.pid(), stranger->port, data.path()));

  auto found = run(real_discovery().discover_all());

  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(found->count("wrapped"), 1u);
  EXPECT_EQ(found->count("squatted"), 0u);
  EXPECT_TRUE(logs.contains(Level::Debug, fmt::format("Port {} is owned by child process {} of wrapper PID {} (wrapper "
                                                      "service)",
                                                      wrapper->port, wrapper->child, wrapper->wrapper.pid())));
  EXPECT_TRUE(logs.contains(Level::Warn, fmt::format("Port {} is owned by different process {} (expected {} or its "
                                                     "children)",
                                                     stranger->port, stranger->child.pid(), recorded.pid())));
  EXPECT_FALSE(fs::exists(store->marker_path("squatted")));
  for (pid_t pid : {wrapper->wrapper.pid(), wrapper->child, recorded.pid(), stranger->child.pid()}) {
    EXPECT_TRUE(still_running(pid)) << pid;
  }
}

TEST_F(DiscoveryNamespacesTest, StaticSiteWithoutServerIsCleanedUpInsideTheCacheOnly) {
  BRINDLE_RUN_IN_NAMESPACES();
  testing::TempDir elsewhere;
  const fs::path version = cache / "services/docs-site/0123456789abcdef";
  testing::write_file(version / "extracted/index.html", "<h1>docs</h1>");
  testing::write_file(version / "docs.zip", "PK");
  testing::write_file(elsewhere / "site/index.html", "keep me");
  auto inside = static_marker("docs-site");
  inside.static_info->extracted_path = version / "extracted";
  save(inside);
  auto outside = static_marker("blog");
  outside.static_info->extracted_path = elsewhere / "site";
  save(outside);

  auto found = run(real_discovery().discover_all());

  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_TRUE(found->empty());
  EXPECT_TRUE(logs.contains(Level::Warn, "Static service port 4173 is not in use"));
  EXPECT_FALSE(fs::exists(version / "extracted"));
  EXPECT_TRUE(fs::exists(version / "docs.zip"));
  EXPECT_FALSE(fs::exists(service_dir("docs-site")));
  EXPECT_TRUE(fs::exists(elsewhere / "site/index.html"));
  EXPECT_FALSE(fs::exists(service_dir("blog")));
  EXPECT_TRUE(logs.contains(Level::Warn, "Not removing static content at " + (elsewhere / "site").string() +
                                             ": it lies outside " + (cache / "services/blog").string()));
}

// The members of `pgid`'s group other than its leader, from /proc.
std::vector<pid_t> group_members(pid_t pgid) {
  std::vector<pid_t> members;
  os::LinuxProcessTable table;
  if (auto snapshot = table.snapshot()) {
    for (const auto& e : snapshot->entries()) {
      if (e.pgrp == pgid && e.pid != pgid && !e.is_zombie()) members.push_back(e.pid);
    }
  }
  return members;
}

// A launcher that leaves a worker in its group and exits, and has been reaped.
pid_t spawn_launcher() {
  auto launcher = os_test::spawn_shell_group("sleep 600 & exit 0");
  EXPECT_TRUE(launcher) << launcher.error().to_string();
  if (!launcher) return 0;
  EXPECT_TRUE(os::reap(launcher->pid));
  EXPECT_TRUE(os_test::wait_until([&] { return group_members(launcher->pid).size() == 1; }));
  return launcher->pid;
}

// A child that printed a line and exited showed Running for as long as its
// zombie was left: its reaper had missed the exit.
TEST_F(DiscoveryNamespacesTest, ZombieChildIsEndedAndCollected) {
  BRINDLE_RUN_IN_NAMESPACES();
  const pid_t pid = spawn_true();
  ASSERT_NE(pid, 0);
  save(binary_for("quick", pid, std::nullopt, data.path()));
  ASSERT_TRUE(os_test::wait_until([&] {
    auto stat = os_test::stat_of(pid);
    return stat && stat->is_zombie();
  }));

  auto found = run(real_discovery().discover_all());

  ASSERT_TRUE(found) << found.error().to_string();
  ASSERT_EQ(found->count("quick"), 1u);
  // Collected here, so its status is known.
  const auto& status = found->at("quick").status;
  EXPECT_EQ(status.state, ServiceState::Failed);
  EXPECT_TRUE(status.error_message && status.error_message->starts_with("Exited with status 0 at "))
      << status.error_message.value_or("");
  EXPECT_TRUE(fs::exists(store->marker_path("quick")));
  EXPECT_FALSE(os_test::stat_of(pid)) << "the zombie was not collected";
}

// A daemonizing launcher piled up a new worker on every pass: its leader's
// end counted as the instance's.
TEST_F(DiscoveryNamespacesTest, GroupThatOutlivesItsLeaderIsAdoptedAsFailed) {
  BRINDLE_RUN_IN_NAMESPACES();
  os_test::ReapOrphans reaper;
  const auto recorded = utils::now_utc();
  const pid_t launcher = spawn_launcher();
  ASSERT_NE(launcher, 0);
  auto marker = binary_for("daemonizing", launcher, std::nullopt, data.path());
  marker.process->started_at = recorded;
  save(marker);

  auto found = run(real_discovery().discover_all());

  ASSERT_TRUE(found) << found.error().to_string();
  ASSERT_EQ(found->count("daemonizing"), 1u);
  const auto& status = found->at("daemonizing").status;
  EXPECT_EQ(status.state, ServiceState::Failed);
  EXPECT_EQ(status.pid, static_cast<std::uint32_t>(launcher));
  EXPECT_EQ(status.error_message,
            fmt::format("Leader process {} has exited; 1 process(es) of its process group still run", launcher));
  EXPECT_TRUE(fs::exists(store->marker_path("daemonizing")));
  auto runs = run(real_discovery().verify_instance(marker));
  ASSERT_TRUE(runs);
  EXPECT_TRUE(*runs);
  EXPECT_EQ(group_members(launcher).size(), 1u);
  ::kill(-launcher, SIGKILL);
}

// A group under a recorded number is a stranger's when the record is from
// before this boot or its members are older than the record: never adopted,
// never signalled, and its marker cleaned up.
TEST_F(DiscoveryNamespacesTest, StrangersGroupIsNeitherAdoptedNorSignalled) {
  BRINDLE_RUN_IN_NAMESPACES();
  os_test::ReapOrphans reaper;
  struct Case {
    const char* name;
    std::chrono::nanoseconds recorded_offset;  // from now
  };
  const Case cases[] = {
      {"recorded before this boot", -std::chrono::hours(24 * 365 * 10)},
      {"members older than the record", std::chrono::minutes(10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t launcher = spawn_launcher();
    ASSERT_NE(launcher, 0);
    const auto members = group_members(launcher);
    auto marker = binary_for("stranger", launcher, std::nullopt, data.path());
    marker.process->started_at = utils::now_utc() + c.recorded_offset;
    save(marker);

    auto found = run(real_discovery().discover_all());

    ASSERT_TRUE(found) << found.error().to_string();
    EXPECT_TRUE(found->empty());
    EXPECT_FALSE(fs::exists(store->marker_path("stranger")));
    EXPECT_EQ(group_members(launcher), members);
    for (pid_t m : members) EXPECT_TRUE(still_running(m)) << m;
    ::kill(-launcher, SIGKILL);
  }
}

TEST_F(DiscoveryNamespacesTest, EmptyDataDirectoryFindsNothing) {
  BRINDLE_RUN_IN_NAMESPACES();
  auto found = run(real_discovery().discover_all());
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_TRUE(found->empty());
  EXPECT_EQ(discovery_log(), (std::vector<std::string>{
                                 "Starting instance discovery...",
                                 "Found 0 instance markers to verify",
                                 "Instance discovery complete. Found 0 running instances",
                             }));
}

// Every pass read both tables and every process's descriptors for every
// instance, however little had changed: an instance the kernel shows
// unchanged since a pass verified it is adopted as it was, and verified in
// full again once its leader has exited or other sockets serve its port.
TEST_F(DiscoveryNamespacesTest, InstanceUnchangedSinceItsVerificationIsNotVerifiedAgain) {
  BRINDLE_RUN_IN_NAMESPACES();
  os_test::ReapOrphans reaper;
  auto served = os_test::hold_socket_in_child(AF_INET, SOCK_STREAM);
  ASSERT_TRUE(served);
  const pid_t pid = served->child.pid();
  auto marker = binary_for("web", pid, served->port, data.path());
  save(marker);
  auto discovery = real_discovery();
  os::UniqueFd udp;

  struct Case {
    std::string name;
    std::function<void()> change;
    bool verified;
    bool adopted;
  };
  const std::vector<Case> cases = {
      {"the first pass", [] {}, true, true},
      {"nothing changed", [] {}, false, true},
      {"a health record written since",
       [&] {
         marker.health.consecutive_failures = 1;
         save(marker);
       },
       false, true},
      {"another socket on its port",
       [&] {
         udp.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
         sockaddr_in addr{};
         addr.sin_family = AF_INET;
         addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         addr.sin_port = htons(served->port);
         ASSERT_EQ(::bind(udp.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
       },
       true, true},
      {"the same again", [] {}, false, true},
      // Ended by itself: kept, Failed, for its restart policy to decide.
      {"its leader exited",
       [&] { served->child.kill_and_reap(); },
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    logs.clear();

    auto found = run(discovery.discover_all());

    ASSERT_TRUE(found) << found.error().to_string();
    EXPECT_EQ(found->count("web"), c.adopted ? 1u : 0u);
    if (c.adopted) {
      EXPECT_EQ(found->at("web").status.pid, static_cast<std::uint32_t>(pid));
    }
    EXPECT_EQ(logs.contains(Level::Debug, fmt::format("Verifying binary service 'web' with PID {}", pid)), c.verified)
        << fmt::format("{}", fmt::join(discovery_log(), "\n"));
    EXPECT_EQ(logs.contains(Level::Debug, "Service 'web' is unchanged since it was verified"), !c.verified);
    if (c.adopted) {
      EXPECT_EQ(found->at("web").status.state, c.name == "its leader exited" ? ServiceState::Failed : ServiceState::Running);
    }
  }
  EXPECT_TRUE(fs::exists(store->marker_path("web")));
}

}  // namespace
}  // namespace brindle::reconciler::test
