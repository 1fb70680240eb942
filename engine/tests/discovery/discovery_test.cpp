// Discovery over the fake system tables: the probes, the verdict on one
// marker for every way a process or port can stand, adoption and its health
// schedule, the conversion of markers, and the cleanup's limits on disk.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "reconciler/discovery/discovery.hpp"
#include "state/markers.hpp"
#include "discovery_fixture.hpp"

namespace brindle::reconciler::test {
namespace {

namespace fs = std::filesystem;
using log::Level;
using utils::os::Liveness;
using utils::os::ProbeResult;
using utils::os::ProcessEntry;

// The PID that binary_marker() records. Tests with several instances use kPid + 1 and kPid + 2 for
// the others.
constexpr std::uint32_t kPid = 48213;
constexpr std::uint16_t kPort = 8080;

// Stands for either system table being unreadable. Expected messages are built from its
// to_string(), so they follow the error's own wording.
error::IoError netlink_failure() { return error::IoError::from_errno(EPROTONOSUPPORT, "sock_diag unavailable"); }

// Fills in what the parent and child lookups need and leaves the other fields at their defaults.
// State 'S' is a sleeping process and 'Z' a zombie, as in /proc.
ProcessEntry process(pid_t pid, pid_t ppid, char state = 'S') {
  ProcessEntry e;
  e.pid = pid;
  e.ppid = ppid;
  e.state = state;
  return e;
}

class DiscoveryTest : public DiscoveryFixture {};

// A marker's PID was taken for the marker's process as long as something
// answered signal 0: after a reboot or a reuse of the PID, a stranger (or
// init) was adopted as the service.
TEST_F(DiscoveryTest, ProcessIdentityIsLivenessAndStartTime) {
  // SetUp gives every fake process this same start time, so a case that sets no start of its own
  // matches the marker exactly.
  const Timestamp recorded = binary_marker().process->started_at;
  struct Case {
    std::string name;
    std::uint32_t pid;
    std::optional<ProbeResult> answer;  // nothing: the probe must not be sent
    std::optional<Timestamp> started;   // the process's start; nothing: as recorded
    bool running;
    std::optional<std::pair<Level, std::string>> logged;
  };
  const ProbeResult alive{Liveness::Alive, {}};
  // EPERM means that the process exists but belongs to another user. The probe then settles
  // nothing, and the start time alone decides between the two 4243 cases.
  const ProbeResult eperm{Liveness::Unverifiable, {EPERM}};
  // The start may differ a little from the record: 4 s later still passes, while 6 s earlier does
  // not. The last rows are numbers that must be refused before a probe: 2147483648 is one above
  // the largest signed 32-bit PID and would turn negative in a cast, and 4294967295 would become
  // -1, which kill() takes as every process it may signal.
  const std::vector<Case> cases = {
      {"alive, started as recorded", 4242, alive, std::nullopt, true, std::nullopt},
      {"alive, started within the tolerance", 4242, alive, recorded + std::chrono::seconds(4), true, std::nullopt},
      {"alive, started after the marker", 4242, alive, recorded + std::chrono::hours(1), false,
       std::pair{Level::Debug, std::string("Process 4242 started at 2026-03-14T10:26:53.118204113Z, not at the "
                                           "recorded 2026-03-14T09:26:53.118204113Z")}},
      {"alive, started before the marker", 4242, alive, recorded - std::chrono::seconds(6), false,
       std::pair{Level::Debug, std::string("Process 4242 started at 2026-03-14T09:26:47.118204113Z, not at the "
                                           "recorded 2026-03-14T09:26:53.118204113Z")}},
      {"gone", 4242, ProbeResult{Liveness::Gone, {ESRCH}}, std::nullopt, false,
       std::pair{Level::Debug, std::string("Process 4242 does not exist")}},
      {"another user's, started as recorded", 4243, eperm, std::nullopt, true,
       std::pair{Level::Warn, std::string("Cannot verify process 4243 (permission denied)")}},
      {"another user's, started later", 4243, eperm, recorded + std::chrono::hours(1), false,
       std::pair{Level::Debug, std::string("Process 4243 started at 2026-03-14T10:26:53.118204113Z, not at the "
                                           "recorded 2026-03-14T09:26:53.118204113Z")}},
      {"init", 1, std::nullopt, std::nullopt, false,
       std::pair{Level::Debug, std::string("Process 1 is init or the engine itself, never a service's")}},
      {"the engine", 7, std::nullopt, std::nullopt, false,
       std::pair{Level::Debug, std::string("Process 7 is init or the engine itself, never a service's")}},
      {"zero names no process", 0, std::nullopt, std::nullopt, false,
       std::pair{Level::Debug, std::string("Process 0 does not exist")}},
      {"above the signed range", 2147483648u, std::nullopt, std::nullopt, false,
       std::pair{Level::Debug, std::string("Process 2147483648 does not exist")}},
      {"largest", 4294967295u, std::nullopt, std::nullopt, false,
       std::pair{Level::Debug, std::string("Process 4294967295 does not exist")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fakes and the log are shared by all rows, so they are emptied first; otherwise the
    // counts below would include earlier cases.
    signaller->sent.clear();
    signaller->probe_script.clear();
    processes->start_times.clear();
    logs.clear();
    // The script is a list of answers for one PID. A single entry is enough, since one identity
    // check sends one probe.
    if (c.answer) signaller->probe_script[c.pid] = {*c.answer};
    if (c.started) processes->start_times[static_cast<pid_t>(c.pid)] = *c.started;

    EXPECT_EQ(fake_discovery().verify_process_identity(c.pid, recorded), c.running);

    // One probe for a PID that may be looked at, and none for 0, 1, the engine's 7 or a number out
    // of range.
    EXPECT_EQ(signaller->sent.size(), c.answer ? 1u : 0u);
    // The probe is counted in sent but not in signals(), so this stays empty even where a probe
    // went out.
    EXPECT_TRUE(signaller->signals().empty());
    const auto events = logs.events();
    if (c.logged) {
      // Exactly one event: a refusal gives a single reason, and an unverifiable process whose
      // start matches is accepted with a warning. A plain match logs nothing.
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].level, c.logged->first);
      EXPECT_EQ(events[0].target, kDiscoveryTarget);
      EXPECT_EQ(events[0].message, c.logged->second);
    } else {
      EXPECT_TRUE(events.empty());
    }
  }
}

// A wrapper's port may be held by its child, so this lookup decides how far down the process tree
// ownership reaches: one level.
TEST_F(DiscoveryTest, ChildPidsAreDirectChildrenOnly) {
  // The tree is 100 with children 101 and 102, 101 with child 103, and 104 apart from them. 102 is
  // a zombie and is still listed as a child.
  processes->processes = {process(100, 1), process(101, 100), process(102, 100, 'Z'), process(103, 101), process(104, 1)};
  struct Case {
    std::uint32_t pid;
    std::vector<std::uint32_t> children;
  };
  // For 100 the answer is 101 and 102 but not 103, which is a grandchild. 104 has no children and
  // 999 is not in the table; both give an empty list.
  for (const auto& c : std::vector<Case>{{100, {101, 102}}, {101, {103}}, {104, {}}, {999, {}}}) {
    SCOPED_TRACE(c.pid);
    auto found = fake_discovery().find_child_pids(c.pid);
    // Sorted so that the comparison does not depend on the order in which the lookup returns the
    // children.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, c.children);
  }
  // An unreadable process table gives an empty list and no error, so a caller of this function
  // cannot tell it from a process without children.
  processes->failure = netlink_failure();
  EXPECT_TRUE(fake_discovery().find_child_pids(100).empty());
}

// The lookup itself reports the failure and keeps the cause's text behind its own prefix. What a
// failure means for an instance is decided by the callers, as the verification tests below show.
TEST_F(DiscoveryTest, PortOwnerFailureIsAProcessError) {
  sockets->failure = netlink_failure();
  auto owner = run(fake_discovery().port_owner(kPort));
  ASSERT_FALSE(owner);
  EXPECT_EQ(owner.error().kind(), BrindleError::Kind::Process);
  EXPECT_EQ(owner.error().to_string(), "Process error: Failed to get sockets: " + netlink_failure().to_string());
}

// Identity is checked first and the port second. Only a port that someone else demonstrably holds
// turns a live process away; an unbound port or an unreadable table does not.
TEST_F(DiscoveryTest, VerifiesBinaryInstances) {
  const std::string failed_lookup = "Failed to check port 8080 ownership: Process error: Failed to get sockets: " +
                                    netlink_failure().to_string();
  struct Case {
    std::string name;
    bool alive;
    std::optional<std::uint16_t> port;
    std::vector<utils::os::SocketEntry> sockets;
    bool table_fails;
    bool running;
    // The last event logged, which names the reason for the verdict, so a case cannot pass with
    // the right answer for the wrong reason.
    std::pair<Level, std::string> last;
    // How often the socket table may be read: not at all when the process is dead or the marker
    // has no port, otherwise once.
    int socket_reads;
  };
  // In the first row the port is held by the recorded PID and the instance is still dead, because
  // a process that fails the identity check ends the verification. A socket in TIME_WAIT has no
  // owner left and counts as no use of the port.
  const std::vector<Case> cases = {
      {"dead", false, kPort, {testing::socket_on(kPort, {kPid})}, false, false,
       {Level::Debug, "Process 48213 either no longer exists or identity doesn't match service 'notes-api'"}, 0},
      {"alive without a port", true, std::nullopt, {}, false, true,
       {Level::Debug, "Verifying binary service 'notes-api' with PID 48213"}, 0},
      // A live recorded process whose port is not bound (yet) stays the
      // service's instance: dropping it ran a second copy beside it.
      {"port not bound yet", true, kPort, {testing::socket_on(9090, {kPid})}, false, true,
       {Level::Warn, "Port 8080 is not in use"}, 1},
      {"port only in TIME_WAIT", true, kPort,
       {testing::socket_on(kPort, {}, utils::os::Protocol::Tcp, utils::os::SocketState::TimeWait)}, false, true,
       {Level::Warn, "Port 8080 is not in use"}, 1},
      {"owned by the process", true, kPort, {testing::socket_on(kPort, {kPid})}, false, true,
       {Level::Debug, "Port 8080 is correctly owned by PID 48213"}, 1},
      {"owned by a child", true, kPort, {testing::socket_on(kPort, {50001})}, false, true,
       {Level::Debug, "Port 8080 is owned by child process 50001 of wrapper PID 48213 (wrapper service)"}, 1},
      {"owned by a grandchild", true, kPort, {testing::socket_on(kPort, {50002})}, false, false,
       {Level::Warn, "Port 8080 is owned by different process 50002 (expected 48213 or its children)"}, 1},
      {"owned by an unrelated process", true, kPort, {testing::socket_on(kPort, {777})}, false, false,
       {Level::Warn, "Port 8080 is owned by different process 777 (expected 48213 or its children)"}, 1},
      {"socket table unreadable", true, kPort, {}, true, true, {Level::Warn, failed_lookup}, 1},
  };
  // 50001 is the recorded process's child and 50002 its grandchild, so a port held by 50001 is
  // accepted and one held by 50002 is refused. 777 is a child of init, unrelated to the service.
  processes->processes = {process(kPid, 1), process(50001, kPid), process(50002, 50001), process(777, 1)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    signaller->sent.clear();
    // With no probe script set, the fake answers from this set: an empty one makes the recorded
    // process dead.
    signaller->alive = c.alive ? std::set<std::int64_t>{kPid} : std::set<std::int64_t>{};
    sockets->sockets = c.sockets;
    sockets->failure = c.table_fails ? std::optional(netlink_failure()) : std::nullopt;
    // Set back for each row, because socket_reads is the count of a single verification.
    sockets->calls = 0;
    auto marker = binary_marker();
    marker.process->port = c.port;

    auto verified = run(fake_discovery().verify_instance(marker));

    ASSERT_TRUE(verified) << verified.error().to_string();
    EXPECT_EQ(*verified, c.running);
    EXPECT_EQ(sockets->calls, c.socket_reads);
    EXPECT_TRUE(signaller->signals().empty()) << "verification sent a signal";
    const auto events = logs.events();
    ASSERT_FALSE(events.empty());
    // The opening line comes before any check. For the live process without a port it is also the
    // last one, as nothing further is looked up.
    EXPECT_EQ(events.front().message, "Verifying binary service 'notes-api' with PID 48213");
    EXPECT_EQ(events.back().level, c.last.first);
    EXPECT_EQ(events.back().message, c.last.second);
  }
}

// A static site has no process to check. It stands when its content exists and its port is in use
// by anyone, so the order here is content first, then port.
TEST_F(DiscoveryTest, VerifiesStaticInstances) {
  const fs::path present = cache / "services/docs-site/0123456789abcdef/extracted";
  fs::create_directories(present);
  const fs::path dangling = cache / "dangling";
  // The link itself exists but its target does not. The check follows links, so this counts as
  // missing content.
  fs::create_symlink(cache / "nowhere", dangling);
  struct Case {
    std::string name;
    fs::path path;
    std::vector<utils::os::SocketEntry> sockets;
    bool table_fails;
    bool running;
    std::pair<Level, std::string> last;
  };
  const auto gone = [](const fs::path& p) {
    return std::pair{Level::Debug, "Static content path " + p.string() + " no longer exists"};
  };
  // Port 4173 is held by 777 over UDP in the accepted row: neither the owner nor the protocol
  // matters. A free port means the site is gone, unlike a binary whose process is still alive, but
  // an unreadable socket table again counts as running.
  const std::vector<Case> cases = {
      {"content gone, port used", cache / "missing", {testing::socket_on(4173, {777})}, false, false,
       gone(cache / "missing")},
      {"dangling link", dangling, {testing::socket_on(4173, {777})}, false, false, gone(dangling)},
      {"port held by anyone", present, {testing::socket_on(4173, {777}, utils::os::Protocol::Udp)}, false, true,
       {Level::Debug, "Static service port 4173 is in use"}},
      {"port free", present, {}, false, false, {Level::Warn, "Static service port 4173 is not in use"}},
      {"socket table unreadable", present, {}, true, true,
       {Level::Warn, "Failed to check port 4173 ownership: Process error: Failed to get sockets: " +
                         netlink_failure().to_string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    sockets->sockets = c.sockets;
    sockets->failure = c.table_fails ? std::optional(netlink_failure()) : std::nullopt;
    sockets->calls = 0;
    auto marker = static_marker();
    // Points the marker at this row's path; the port stays the marker's 4173.
    marker.static_info->extracted_path = c.path;

    auto verified = run(fake_discovery().verify_instance(marker));

    ASSERT_TRUE(verified) << verified.error().to_string();
    EXPECT_EQ(*verified, c.running);
    const auto events = logs.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().message, "Verifying static service 'docs-site' at path: " + c.path.string());
    EXPECT_EQ(events.back().level, c.last.first);
    EXPECT_EQ(events.back().message, c.last.second);
    // A missing tree answers without a look at the sockets.
    EXPECT_EQ(sockets->calls, fs::exists(c.path) ? 1 : 0);
  }
}

// The marker is validated before anything else, so an empty service name ends in an error, not in
// a verdict of "not running", and no process is probed.
TEST_F(DiscoveryTest, InvalidMarkerIsAManifestError) {
  auto marker = binary_marker();
  marker.service_name.clear();
  auto verified = run(fake_discovery().verify_instance(marker));
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().kind(), BrindleError::Kind::Manifest);
  EXPECT_EQ(verified.error().to_string(), "Manifest error: Invalid instance marker: Service name cannot be empty");
  EXPECT_TRUE(signaller->sent.empty());
}

// The conversion is a pure mapping from the marker. It is static, needs no store or system tables,
// and says nothing about whether the instance still runs.
TEST_F(DiscoveryTest, ConvertsMarkersWithoutVerifying) {
  auto binary = binary_marker();
  auto converted = InstanceDiscovery::marker_to_instance(binary);
  ASSERT_TRUE(converted);
  const auto& service = converted->service;
  EXPECT_EQ(service.name, "notes-api");
  // The label repeats the name and the source is a fixed word. The description and variants stay
  // empty, and resources, health check and restart take their default values.
  EXPECT_EQ(service.label, "notes-api");
  EXPECT_EQ(service.source, "recovered");
  EXPECT_FALSE(service.description.has_value());
  EXPECT_EQ(service.resources, manifest::ResourceConfig{});
  EXPECT_EQ(service.health_check, manifest::HealthCheckConfig{});
  EXPECT_EQ(service.restart, manifest::RestartConfig{});
  EXPECT_EQ(service.shutdown_timeout, "5s");
  EXPECT_FALSE(service.variants.has_value());
  ASSERT_NE(service.config.binary(), nullptr);
  // Port, path, environment and arguments come from the marker, so these are the parts of the
  // recovered service that describe the real process.
  EXPECT_EQ(*service.config.binary(),
            (manifest::ServiceConfig::Binary{kPort, binary.process->binary_path.string(), binary.process->env,
                                             binary.process->args}));
  // The status is the one that ServiceStatus::from_marker gives, with the health schedule as
  // recorded. Giving an unscheduled instance a due time is left to discover_all.
  EXPECT_EQ(converted->status, ServiceStatus::from_marker(binary));
  EXPECT_EQ(converted->status.health.next_check, binary.health.next_check);
  EXPECT_TRUE(signaller->sent.empty());

  auto site = static_marker();
  // A root path set in the marker must reach the config; the index file and the remaining fields
  // are fixed or default values.
  site.static_info->root_path = "/app";
  converted = InstanceDiscovery::marker_to_instance(site);
  ASSERT_TRUE(converted);
  ASSERT_NE(converted->service.config.static_site(), nullptr);
  EXPECT_EQ(*converted->service.config.static_site(), (manifest::ServiceConfig::Static{4173, "/app", "index.html", false, {}}));

  auto bytes = binary_marker();
  // A path may hold bytes that are not UTF-8, while the config holds text. The byte 0xFF can never
  // occur in UTF-8 and comes out as U+FFFD, the three bytes EF BF BD, with the text around it
  // kept.
  bytes.process->binary_path = fs::path(std::string("/opt/b\xff" "in"));
  converted = InstanceDiscovery::marker_to_instance(bytes);
  ASSERT_TRUE(converted);
  EXPECT_EQ(converted->service.config.binary()->binary, "/opt/b\xEF\xBF\xBD" "in");

  auto neither = binary_marker();
  // Without process info the marker is taken for a static site, and as it has no static info
  // either, the error names that missing part.
  neither.process.reset();
  converted = InstanceDiscovery::marker_to_instance(neither);
  ASSERT_FALSE(converted);
  EXPECT_EQ(converted.error().kind(), BrindleError::Kind::Service);
  EXPECT_EQ(converted.error().to_string(), "Service 'notes-api' error: Static service missing static info");
}

// Re-timing every adopted instance to "now" made every check due on every
// cycle, whatever its interval.
TEST_F(DiscoveryTest, AdoptionKeepsTheMarkersHealthSchedule) {
  // Both recorded processes answer the probe. Neither marker keeps a port, so the verdict rests on
  // identity alone.
  signaller->alive = {kPid, kPid + 1};
  auto scheduled = binary_marker("scheduled");
  scheduled.process->port.reset();
  // An hour ahead, so that a schedule reset to the present could not be mistaken for the kept one.
  scheduled.health.next_check = utils::now_utc() + std::chrono::hours(1);
  save(scheduled);
  auto unscheduled = binary_marker("unscheduled");
  unscheduled.process->pid = kPid + 1;
  unscheduled.process->port.reset();
  unscheduled.health.next_check.reset();
  save(unscheduled);

  // The time given to an unscheduled instance is read from the clock inside the pass, so it can
  // only be bounded by a reading on either side.
  const auto before = utils::now_utc();
  auto found = run(fake_discovery().discover_all());
  const auto after = utils::now_utc();

  ASSERT_TRUE(found) << found.error().to_string();
  ASSERT_EQ(found->size(), 2u);
  const auto& kept = found->at("scheduled");
  // Discovery leaves the source empty, where the bare conversion sets it to "recovered".
  EXPECT_EQ(kept.service.source, "");
  EXPECT_EQ(kept.status.state, ServiceState::Running);
  EXPECT_EQ(kept.status.pid, kPid);
  EXPECT_EQ(kept.status.health.next_check, scheduled.health.next_check);
  // No recorded time means that a check is due at once, so the value falls within the pass.
  const auto due = found->at("unscheduled").status.health.next_check;
  ASSERT_TRUE(due);
  EXPECT_GE(*due, before);
  EXPECT_LE(*due, after);
  EXPECT_TRUE(logs.contains(Level::Info, "Successfully adopted service 'scheduled' (PID: Some(48213), Port: None)"));
  // Without a recorded port there is nothing to look up in either table.
  EXPECT_EQ(sockets->calls, 0);
  EXPECT_EQ(processes->snapshots, 0);
}

TEST_F(DiscoveryTest, InstanceEndingBeforeAdoptionIsCleanedUp) {
  // Alive when classified, gone when verified again for adoption.
  signaller->probe_script[kPid] = {ProbeResult{Liveness::Alive, {}}, ProbeResult{Liveness::Gone, {ESRCH}}};
  auto marker = binary_marker();
  // Without a port, the probes alone decide, and the second one is what ends the instance.
  marker.process->port.reset();
  save(marker);

  auto found = run(fake_discovery().discover_all());

  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
  // The adoption fails with an error in the log, but the pass itself succeeds and removes the
  // marker as it would for any dead instance.
  EXPECT_TRUE(logs.contains(Level::Error, "Failed to adopt service 'notes-api': Service 'notes-api' error: Instance is "
                                          "no longer valid for adoption"));
  EXPECT_FALSE(fs::exists(store->marker_path("notes-api")));
  EXPECT_TRUE(signaller->signals().empty());
}

// An out-of-range PID used to count as alive without a probe, so its marker
// was adopted on every pass and never cleaned up.
TEST_F(DiscoveryTest, UnprobeablePidIsCleanedUpNotKeptForever) {
  // Zero names no process, and 2147483648 is one above the signed 32-bit range. Each round ends
  // with the marker deleted, so the next starts from an empty store.
  for (std::uint32_t pid : {0u, 2147483648u}) {
    SCOPED_TRACE(pid);
    auto marker = binary_marker();
    marker.process->pid = pid;
    save(marker);

    auto found = run(fake_discovery().discover_all());

    ASSERT_TRUE(found);
    EXPECT_TRUE(found->empty());
    EXPECT_FALSE(fs::exists(store->marker_path("notes-api")));
    // The number alone rules it out, so nothing is sent; as a target of kill(), 0 would mean the
    // caller's own process group.
    EXPECT_TRUE(signaller->sent.empty());
  }
}

// PID 1 answered signal 0 and was adopted as Running; so was whatever got a
// marker's PID after a reboot.
TEST_F(DiscoveryTest, DiscoveryNeverAdoptsPidOneOrAStranger) {
  struct Case {
    std::string name;
    std::uint32_t pid;
    std::optional<Timestamp> started;
  };
  // PID 1 and the engine's 7 are refused by number. The last PID is acceptable as a number, but
  // its process started 30 hours after the record and so is a different one.
  const std::vector<Case> cases = {
      {"PID 1", 1, std::nullopt},
      {"the engine's own PID", 7, std::nullopt},
      {"a PID reused after the marker", kPid, binary_marker().process->started_at + std::chrono::hours(30)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    signaller->sent.clear();
    // All three answer the probe, so being dead cannot be the reason for a refusal.
    signaller->alive = {1, 7, kPid};
    processes->start_times.clear();
    if (c.started) processes->start_times[static_cast<pid_t>(c.pid)] = *c.started;
    auto marker = binary_marker();
    marker.process->pid = c.pid;
    marker.process->port.reset();
    save(marker);

    auto found = run(fake_discovery().discover_all());

    ASSERT_TRUE(found) << found.error().to_string();
    EXPECT_TRUE(found->empty());
    EXPECT_FALSE(fs::exists(store->marker_path("notes-api")));
    // Cleaning up a marker must never touch the process that now has its PID.
    EXPECT_TRUE(signaller->signals().empty());
    EXPECT_EQ(signaller->alive, (std::set<std::int64_t>{1, 7, kPid}));
  }
}

// Each port lookup walked every process's descriptors, once per marker and
// again for the adoption: a pass over 500 services took 16 s.
TEST_F(DiscoveryTest, DiscoveryPassReadsTheTablesOnce) {
  signaller->alive = {kPid, kPid + 1, kPid + 2};
  // 50001 is a child of kPid + 1, which makes "wrapped" a wrapper whose child serves port 8082.
  // "own" holds its port itself, and "portless" needs no lookup.
  processes->processes = {process(kPid, 1), process(kPid + 1, 1), process(50001, kPid + 1), process(kPid + 2, 1)};
  sockets->sockets = {testing::socket_on(8081, {kPid}), testing::socket_on(8082, {50001})};
  auto own = binary_marker("own");
  own.process->port = 8081;
  auto wrapped = binary_marker("wrapped");
  wrapped.process->pid = kPid + 1;
  wrapped.process->port = 8082;
  auto portless = binary_marker("portless");
  portless.process->pid = kPid + 2;
  portless.process->port.reset();
  for (const auto& m : {own, wrapped, portless}) save(m);
  // Counts from here, so that the pass alone is measured.
  sockets->calls = 0;

  auto found = run(fake_discovery().discover_all());

  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(found->size(), 3u);
  // Six verifications (each marker, then its adoption), one read of each table.
  EXPECT_EQ(sockets->calls, 1);
  EXPECT_EQ(processes->snapshots, 1);
  // One walk of every process, off the runtime's workers.
  EXPECT_EQ(sockets->calls_on_worker, 0);
  EXPECT_EQ(processes->snapshots_on_worker, 0);

  // The next pass sees the system afresh: a stranger holds the port now.
  processes->processes.push_back(process(777, 1));
  // Port 8081 moves from kPid to 777, which is neither the recorded process nor its child. A pass
  // working from the old table would still accept "own".
  sockets->sockets = {testing::socket_on(8081, {777}), testing::socket_on(8082, {50001})};
  found = run(fake_discovery().discover_all());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->count("own"), 0u);
  // The counters run on from the first pass, so 2 means one more read of each table.
  EXPECT_EQ(sockets->calls, 2);
  EXPECT_EQ(processes->snapshots, 2);
}

// An unreadable socket table made every instance with a port look dead, and
// the pass removed their markers.
TEST_F(DiscoveryTest, DiscoveryPassWithoutTablesRemovesNoMarker) {
  struct Case {
    std::string name;
    bool sockets_fail;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"socket table", true, "Process error: Failed to get sockets: " + netlink_failure().to_string()},
      {"process table", false, "Process error: Failed to read the process table: " + netlink_failure().to_string()},
  };
  signaller->alive = {kPid};
  // A binary with a port and a static site, so both kinds of marker are at stake when a table is
  // missing.
  save(binary_marker("web"));
  save(static_marker("docs-site"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the failure left by the previous row, so that exactly one table is unreadable in
    // each.
    sockets->failure.reset();
    processes->failure.reset();
    (c.sockets_fail ? sockets->failure : processes->failure) = netlink_failure();

    auto found = run(fake_discovery().discover_all());

    // An error and not an empty result, which a caller could read as "nothing is running".
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().to_string(), c.error);
    EXPECT_TRUE(fs::exists(store->marker_path("web")));
    EXPECT_TRUE(fs::exists(store->marker_path("docs-site")));
    EXPECT_FALSE(logs.contains(Level::Info, "Cleaning up dead instance marker for service: web"));
  }
}

// An instance whose start time the system refused to give (the engine out
// of descriptors) was counted dead: its marker went, and the next cycle
// started a second copy beside it.
TEST_F(DiscoveryTest, DiscoveryThatCannotReadProcKeepsTheInstance) {
  signaller->alive = {kPid};
  auto marker = binary_marker("p08");
  marker.process->port.reset();
  save(marker);
  // The probe says that the process is alive, but its start time cannot be read. EMFILE is a
  // shortage of descriptors in the engine and says nothing about the process.
  processes->start_time_failures[static_cast<pid_t>(kPid)] = error::IoError::from_errno(EMFILE);

  auto found = run(fake_discovery().discover_all());

  processes->start_time_failures.clear();
  ASSERT_TRUE(found) << found.error().to_string();
  // An unreadable start time is no mismatch: the instance is adopted, its marker stays, and no
  // signal is sent.
  EXPECT_EQ(found->count("p08"), 1u);
  EXPECT_TRUE(fs::exists(store->marker_path("p08")));
  EXPECT_TRUE(signaller->signals().empty());
}

TEST_F(DiscoveryTest, StaticCleanupRemovesOnlyTheNamedTreeInsideTheCache) {
  // The cache keeps a service's content under services/<name>/<version>, with the unpacked tree
  // beside the archive it came from.
  const fs::path version = cache / "services/docs-site/0123456789abcdef";
  testing::write_file(version / "extracted/index.html", "<h1>docs</h1>");
  testing::write_file(version / "extracted/assets/app.js", "run()");
  testing::write_file(version / "docs.zip", "PK");
  // Another service with the same version directory name, to show that the cleanup goes by the
  // full path.
  testing::write_file(cache / "services/other/0123456789abcdef/extracted/index.html", "other");
  auto marker = static_marker();
  marker.static_info->extracted_path = version / "extracted";
  save(marker);

  // The call takes just the name. The tree to delete is read from the saved marker, so the marker
  // has to be in the store first.
  auto cleaned = run(fake_discovery().cleanup_dead("docs-site"));

  ASSERT_TRUE(cleaned) << cleaned.error().to_string();
  EXPECT_FALSE(fs::exists(version / "extracted"));
  // The archive next to the unpacked tree stays: the marker names "extracted", and nothing above
  // or beside it is removed.
  EXPECT_TRUE(fs::exists(version / "docs.zip"));
  EXPECT_TRUE(fs::exists(cache / "services/other/0123456789abcdef/extracted/index.html"));
  // The service's directory in the data directory goes along with its marker.
  EXPECT_FALSE(fs::exists(service_dir("docs-site")));
  // The whole log in order: the content goes before the closing line, which is written once the
  // marker is cleaned up.
  EXPECT_EQ(discovery_log(), (std::vector<std::string>{
                                 "Cleaning up dead instance marker for service: docs-site",
                                 "Removing extracted static content at: " + (version / "extracted").string(),
                                 "Cleaned up dead instance marker for service: docs-site",
                             }));
}

// A marker is only a file: one naming a directory outside the service's part
// of the cache must not make the engine delete it.
TEST_F(DiscoveryTest, StaticCleanupNeverDeletesOutsideTheServiceCache) {
  testing::TempDir elsewhere;
  testing::write_file(elsewhere / "site/index.html", "keep me");
  testing::write_file(cache / "services/other/extracted/index.html", "another service's");
  fs::create_directories(cache / "services/docs-site");
  // A link whose own path lies inside the service's cache while its target is in the other
  // directory.
  fs::create_symlink(elsewhere / "site", cache / "services/docs-site/extracted");
  struct Case {
    std::string name;
    fs::path extracted;
    fs::path kept;
  };
  // Comparing the text of the paths would let two of these through:
  // services/docs-site/../other/extracted begins with the service's cache but resolves to
  // services/other/extracted, and the link resolves to the outside tree. The last row shows that
  // the content must lie strictly below the service's directory, so the directory itself is
  // refused too.
  const std::vector<Case> cases = {
      {"another tree", elsewhere / "site", elsewhere / "site/index.html"},
      {"dot-dots out of the service", cache / "services/docs-site/../other/extracted",
       cache / "services/other/extracted/index.html"},
      {"a link inside pointing out", cache / "services/docs-site/extracted", elsewhere / "site/index.html"},
      {"the service's cache itself", cache / "services/docs-site", cache / "services/docs-site/extracted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    auto marker = static_marker();
    marker.static_info->extracted_path = c.extracted;
    // Saved anew for each row, because every cleanup deletes the marker.
    save(marker);

    auto cleaned = run(fake_discovery().cleanup_dead("docs-site"));

    ASSERT_TRUE(cleaned) << cleaned.error().to_string();
    // For the last row this path is the link, and exists() follows it, so both the link and its
    // target must have survived.
    EXPECT_TRUE(fs::exists(c.kept));
    // Refusing to delete the content does not keep the marker: the cleanup still succeeds and the
    // service is forgotten.
    EXPECT_FALSE(fs::exists(store->marker_path("docs-site")));
    // The warning shows the path as the marker records it, dot-dots and links included, not the
    // place it resolves to.
    EXPECT_TRUE(logs.contains(Level::Warn, "Not removing static content at " + c.extracted.string() +
                                               ": it lies outside " + (cache / "services/docs-site").string()));
    EXPECT_EQ(discovery_log().back(), "Cleaned up dead instance marker for service: docs-site");
  }
}

// Cleaning up must succeed however little is left to clean; otherwise a broken marker would come
// back on every pass.
TEST_F(DiscoveryTest, CleanupWithoutUsableContentOnlyDeletesTheMarker) {
  struct Case {
    std::string name;
    std::optional<std::string> marker_text;  // nothing: no marker file at all
    // A line that the store is expected to log while loading the marker. Empty means that the row
    // checks none.
    std::string store_line;
  };
  auto missing_tree = static_marker();
  // This path lies inside the service's cache, so the reason for deleting nothing is that it does
  // not exist.
  missing_tree.static_info->extracted_path = cache / "services/docs-site/gone";
  const std::vector<Case> cases = {
      {"no marker", std::nullopt, "No instance marker found for: docs-site"},
      {"content already gone", *marker_to_json(missing_tree), "Loaded instance marker for service: docs-site"},
      {"marker does not parse", "{ not json", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    // Written straight to the marker's path, past the store, since save() takes a marker object
    // and could not produce text that does not parse.
    if (c.marker_text) testing::write_file(store->marker_path("docs-site"), *c.marker_text);

    auto cleaned = run(fake_discovery().cleanup_dead("docs-site"));

    ASSERT_TRUE(cleaned) << cleaned.error().to_string();
    EXPECT_FALSE(fs::exists(store->marker_path("docs-site")));
    if (!c.store_line.empty()) {
      EXPECT_TRUE(logs.find(c.store_line).has_value()) << c.store_line;
    }
    // Logged in all three cases, even where there was no marker file: deleting a missing marker
    // counts as success.
    EXPECT_TRUE(logs.contains(Level::Info, "Deleted instance marker for service: docs-site"));
    // Neither a removal line nor a refusal stands between the two, so the content step was passed
    // over in silence.
    EXPECT_EQ(discovery_log(), (std::vector<std::string>{
                                   "Cleaning up dead instance marker for service: docs-site",
                                   "Cleaned up dead instance marker for service: docs-site",
                               }));
  }
}

}  // namespace
}  // namespace brindle::reconciler::test
