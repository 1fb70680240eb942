// The stop side of the controller. Fake tables and a fake signaller for what
// the kernel cannot be made to do on demand (a PID of another user, a leader
// that outlives SIGKILL, an unreadable socket table, protected PIDs); real
// children and sockets, in namespaces of their own, for the rest.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>

#include <fmt/ranges.h>

#include "controller/controller_fixture.hpp"
#include "os/os_test_helpers.hpp"
#include "state/markers.hpp"
#include "runtime/timeout.hpp"
#include "support/log_capture.hpp"
#include "support/namespaces.hpp"
#include "support/os_fakes.hpp"
#include "utils/os/unique_fd.hpp"

namespace brindle::reconciler {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using log::Level;
using testing::FakeSignaller;
using utils::os::Liveness;
using utils::os::ProbeResult;
using test::binary_service;
using test::static_service;

// Checks how the controller stops a service: which processes it signals, how long it waits, and
// when the marker is removed or kept. A typical case saves a marker, arranges processes and
// sockets, calls stop, and compares signals, log lines and the marker on disk. FakeStopTest shares
// its fakes with the controller, so its tables of cases must reset them on each pass. RealStopTest
// starts shell scripts through the controller and runs in namespaces. This constant holds the two
// engine PIDs that a stop must refuse to signal.
constexpr utils::os::EngineIdentity kEngine{4242, 4200};

// What these stops never download: nothing answers there.
const std::string kNoArchive = "http://127.0.0.1:1/none.tar.gz";

// Keeps the start time of the shared test marker, which the fake process table also reports, so
// the PID passes as the recorded process. Without a port in the marker, stopping a binary service
// does not read the socket table.
InstanceMarker marker_with_pid(std::string name, std::uint32_t pid, std::optional<std::uint16_t> port) {
  auto m = test::binary_marker(std::move(name));
  m.process->pid = pid;
  m.process->port = port;
  return m;
}

// A controller whose tables and signaller are all fakes.
class FakeStopTest : public ::testing::Test, protected test::ControllerFixture {
 protected:
  FakeStopTest() : ControllerFixture(runtime::RuntimeOptions{2, 2}) {}
  void SetUp() override {
    // The controller gets the same fake objects that the tests hold. A test may change or
    // overwrite a fake's contents at any time and the controller sees it, but pointing one of
    // these members at a new object would leave the controller with the old one.
    open(utils::os::System{sockets, processes, signaller, zombies, kEngine});
    // Every fake process started when the test markers say it did.
    processes->everyone_started_at = test::binary_marker().process->started_at;
  }

  // A failed assertion here leaves only this helper: the failure is recorded and the calling test
  // runs on. Saving under a name that already has a marker replaces it, which the loops rely on
  // where a failed stop kept the last one.
  void save(const InstanceMarker& m) { ASSERT_TRUE(run(store->save(m))); }

  testing::LogCapture logs;
  std::shared_ptr<testing::FakeSocketTable> sockets = std::make_shared<testing::FakeSocketTable>();
  std::shared_ptr<testing::FakeProcessTable> processes = std::make_shared<testing::FakeProcessTable>();
  std::shared_ptr<FakeSignaller> signaller = std::make_shared<FakeSignaller>();
  std::shared_ptr<testing::FakeZombieCheck> zombies = std::make_shared<testing::FakeZombieCheck>();
};

TEST(StopTimeouts, GraceProbesAndEffectiveTimeout) {
  struct ProbeCase {
    std::chrono::nanoseconds timeout;
    std::uint64_t probes;
  };
  // There is one probe for each full 500ms, and at least one: 1200ms gives 2, 999ms gives 1, and
  // zero or a negative timeout still gives 1, so the group is looked at once before it is judged.
  for (const auto& c : std::vector<ProbeCase>{{5s, 10}, {30s, 60}, {1200ms, 2}, {999ms, 1}, {0s, 1}, {-1s, 1}}) {
    EXPECT_EQ(grace_probe_count(c.timeout), c.probes) << c.timeout.count();
  }
  struct CapCase {
    std::chrono::nanoseconds service, forced, effective;
  };
  // The smaller of the two limits wins, whichever side it comes from: a service asking for 60s is
  // cut to 30s, and one asking for 5s is cut to 1s when the caller allows no more.
  for (const auto& c : std::vector<CapCase>{{5s, 30s, 5s}, {60s, 30s, 30s}, {5s, 1s, 1s}, {30s, 30s, 30s}}) {
    EXPECT_EQ(effective_shutdown_timeout(c.service, c.forced), c.effective);
  }
}

TEST_F(FakeStopTest, ProtectedPidsAreNeverSignalled) {
  // To kill(), 0 means the caller's own process group, and 4294967295 turns into -1 as a 32-bit
  // pid_t, which means every process that may be signalled. PID 1 is init, and 4242 and 4200 come
  // from kEngine.
  for (std::uint32_t pid : {0u, 1u, 4242u, 4200u, 4294967295u}) {
    SCOPED_TRACE(pid);
    // All five are marked alive, so an empty list of calls shows that the PID was refused and not
    // merely found dead.
    signaller->alive = {0, 1, 4242, 4200, 4294967295};
    signaller->sent.clear();
    save(marker_with_pid("bogus", pid, std::nullopt));
    auto r = run(controller->stop(binary_service("bogus", kNoArchive), 30s));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(signaller->sent.empty());  // not even a probe
    // The logs are not cleared between passes; the PID in the text ties the line to this one.
    EXPECT_TRUE(logs.contains(Level::Warn, fmt::format("Refusing to signal protected PID {} for service 'bogus'", pid)));
    EXPECT_FALSE(has_marker("bogus"));  // a bogus marker does not stay forever
  }
}

TEST_F(FakeStopTest, StopNeverSignalsUnknownPortHolder) {
  struct Case {
    std::string name;
    std::optional<std::uint16_t> port;
    std::vector<utils::os::SocketEntry> sockets;
    Level level;
    std::string message;
    // Without a port there is nothing to look up. With one, a single lookup settles the case,
    // because a holder that no marker names is reported and left alone.
    int socket_reads;
  };
  const std::vector<Case> cases{
      {"no port", std::nullopt, {}, Level::Warn, "Service 'svc' has no port and no marker. Assuming already stopped.", 0},
      {"free port", 8080, {testing::socket_on(8080, {})}, Level::Info,
       "Port 8080 not in use. Service 'svc' appears already stopped.", 1},
      {"held port", 8080, {testing::socket_on(8080, {77})}, Level::Warn,
       "Port 8080 is held by PID 77 without an instance marker; not stopping it for service 'svc'", 1},
      // The engine itself may hold it (a static site still served).
      {"held by the engine", 8080, {testing::socket_on(8080, {4242})}, Level::Warn,
       "Port 8080 is held by PID 4242 without an instance marker; not stopping it for service 'svc'", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    sockets->calls = 0;
    sockets->sockets = c.sockets;
    // Both possible holders would answer a signal, so an empty list below means that none was
    // tried.
    signaller->alive = {77, 4242};
    auto r = run(controller->stop(binary_service("svc", kNoArchive, c.port), 30s));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(logs.contains(c.level, c.message)) << fmt::format("{}", fmt::join(logs.messages(), "\n"));
    EXPECT_TRUE(signaller->sent.empty());
    EXPECT_EQ(sockets->calls, c.socket_reads);  // looked up once, never waited for
  }

  // An unreadable table is no proof that the port is free, so here the stop fails instead of
  // assuming that the service has already ended.
  sockets->failure = error::IoError::from_errno(EACCES);
  auto r = run(controller->stop(static_service("site", kNoArchive, 8081), 30s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), BrindleError::Kind::Process);
  EXPECT_TRUE(r.error().to_string().starts_with("Process error: Failed to get sockets: ")) << r.error().to_string();
}

TEST_F(FakeStopTest, TimeoutLineShowsTheThreeDurations) {
  struct Case {
    std::string shutdown_timeout;
    std::chrono::nanoseconds forced;
    std::string line;
  };
  // "soon" is not a duration, so the service's share falls back to 5s. "1m" is printed as 60s, and
  // then the 30s limit takes effect.
  for (const auto& c : std::vector<Case>{
           {"2s", 30s, "Stopping service 'svc' with timeout: service=2s, forced=30s, effective=2s"},
           {"soon", 1s, "Stopping service 'svc' with timeout: service=5s, forced=1s, effective=1s"},
           {"1m", 30s, "Stopping service 'svc' with timeout: service=60s, forced=30s, effective=30s"},
       }) {
    logs.clear();
    signaller->sent.clear();
    // A group already gone and no recorded port: straight to the delete.
    save(marker_with_pid("svc", 500, std::nullopt));
    // The service declares port 9000 but the marker records none. What the marker says counts, so
    // the socket table is not read at all.
    auto s = binary_service("svc", kNoArchive, 9000);
    s.shutdown_timeout = c.shutdown_timeout;
    ASSERT_TRUE(run(controller->stop(s, c.forced)));
    EXPECT_TRUE(logs.contains(Level::Debug, c.line)) << fmt::format("{}", fmt::join(logs.messages(), "\n"));
    EXPECT_TRUE(logs.contains(Level::Info, "Service 'svc' stopped successfully"));
    EXPECT_TRUE(logs.contains(Level::Debug, "Process group 500 already dead"));
    EXPECT_FALSE(has_marker("svc"));
    // signals() leaves out the probes that sent also records. Here the group was found dead before
    // SIGTERM was due.
    EXPECT_TRUE(signaller->signals().empty());
    EXPECT_EQ(sockets->calls, 0);
  }
}

TEST_F(FakeStopTest, BinaryChangedToStaticStillEndsItsProcess) {
  // The marker's kind chooses the branch: a service now declared static
  // whose running instance is still the old binary must have that process
  // ended, not just its marker removed.
  save(marker_with_pid("svc", 500, std::nullopt));
  signaller->alive = {500};
  ASSERT_TRUE(run(controller->stop(static_service("svc", kNoArchive, 4173), 30s)));
  ASSERT_FALSE(signaller->signals().empty());
  // The signal must go to the whole group and not to the leader alone, and SIGTERM must come
  // first.
  EXPECT_EQ(signaller->signals().front(), (FakeSignaller::Sent{FakeSignaller::Call::Group, 500, SIGTERM}));
  EXPECT_FALSE(has_marker("svc"));
}

TEST_F(FakeStopTest, StaticChangedToBinarySignalsNothing) {
  // A static marker records no process: nothing is signalled, the site's
  // port is waited for and the marker removed.
  save(test::static_marker("svc"));
  ASSERT_TRUE(run(controller->stop(binary_service("svc", kNoArchive, 4173), 30s)));
  EXPECT_TRUE(signaller->sent.empty());
  EXPECT_GE(sockets->calls, 1);
  EXPECT_FALSE(has_marker("svc"));
}

TEST_F(FakeStopTest, ProcessStopPhases) {
  using Sent = FakeSignaller::Sent;
  using Call = FakeSignaller::Call;
  // A probe refused with EPERM shows that something has the PID but not whether it is ours, so it
  // counts neither as alive nor as gone.
  const ProbeResult eperm{Liveness::Unverifiable, utils::os::Errno{EPERM}};
  struct Case {
    std::string name;
    std::chrono::nanoseconds timeout;
    // Runs after the three fakes are reset and describes the processes for one case. What it
    // leaves alone keeps the reset state, in which no process is alive.
    std::function<void(FakeSignaller&, testing::FakeZombieCheck&, testing::FakeProcessTable&)> setup;
    std::vector<Sent> signals;
    std::vector<std::pair<Level, std::string>> lines;
  };
  const std::vector<Case> cases{
      {"group already gone", 5s, [](auto&, auto&, auto&) {},
       {{Call::Group, 500, SIGTERM}},
       {{Level::Debug, "Process group 500 already dead"}}},
      {"cooperative leader", 5s, [](auto& s, auto&, auto&) { s.alive = {500}; },
       {{Call::Group, 500, SIGTERM}},
       {{Level::Info, "Stopping service 'svc' (PID 500, PGID 500) with timeout 5s"},
        {Level::Debug, "Sent SIGTERM to process group 500"},
        {Level::Debug, "Process group 500 terminated gracefully after 1 iterations"}}},
      {"group ends at the third probe", 5s,
       [](auto& s, auto&, auto&) {
         // The leader ignores SIGTERM, so only the script decides when the group ends. 5s allows
         // ten probes; the third answers that the group is gone, and the rest must not be made.
         s.alive = {500};
         s.ignores[500] = {SIGTERM};
         s.group_probe_script[500] = {{Liveness::Alive, {}}, {Liveness::Alive, {}}, {Liveness::Gone, {ESRCH}}};
       },
       {{Call::Group, 500, SIGTERM}},
       {{Level::Debug, "Process group 500 terminated gracefully after 3 iterations"}}},
      {"leader ignores SIGTERM", 1s,
       [](auto& s, auto&, auto&) {
         // 1s allows two probes. The group answers both, so SIGKILL follows; the leader does not
         // ignore that one, and the first check afterwards finds it gone.
         s.alive = {500};
         s.ignores[500] = {SIGTERM};
       },
       {{Call::Group, 500, SIGTERM}, {Call::Group, 500, SIGKILL}},
       {{Level::Warn, "Process group 500 did not terminate gracefully, sending SIGKILL"},
        {Level::Debug, "Process 500 confirmed dead and reaped after SIGKILL (iteration 1)"}}},
      // The leader obeyed SIGTERM; a member that ignores it used to run on
      // with the marker gone.
      {"member ignores SIGTERM", 1s,
       [](auto& s, auto&, auto&) {
         // Only the worker ignores SIGTERM. The group still answers after its leader has ended, so
         // the stop has to judge the group and not PID 500 alone.
         s.alive = {500, 501};
         s.members[500] = {501};
         s.ignores[501] = {SIGTERM};
       },
       {{Call::Group, 500, SIGTERM}, {Call::Group, 500, SIGKILL}},
       {{Level::Warn, "Process group 500 did not terminate gracefully, sending SIGKILL"},
        {Level::Debug, "Process 500 confirmed dead and reaped after SIGKILL (iteration 1)"}}},
      // Ended, unreaped: nothing to wait for, nothing to kill.
      {"only zombies left after SIGTERM", 1s,
       [](auto& s, auto&, auto& p) {
         // Zombies still answer a probe, which the fake models by ignoring both signals. The
         // process table shows what they are: each entry of group 500 is in state Z. The sleeping
         // PID 502 belongs to another group and must not count as a survivor.
         s.alive = {500, 501};
         s.members[500] = {501};
         s.ignores[500] = {SIGTERM, SIGKILL};
         s.ignores[501] = {SIGTERM, SIGKILL};
         p.processes = {{500, 1, 'Z', 500, 0, "server"}, {501, 1, 'Z', 500, 0, "worker"}, {502, 1, 'S', 502, 0, "other"}};
       },
       {{Call::Group, 500, SIGTERM}},
       {{Level::Debug, "Process group 500 has only zombies left after 1 iterations - considered dead"}}},
      {"zombies after SIGKILL", 1s,
       [](auto& s, auto&, auto& p) {
         // As above both PIDs go on answering, but the worker is listed as sleeping, so the grace
         // period runs out and SIGKILL is sent.
         s.alive = {500, 501};
         s.members[500] = {501};
         s.ignores[500] = {SIGTERM, SIGKILL};
         s.ignores[501] = {SIGTERM, SIGKILL};
         // The worker runs on through the grace period; SIGKILL ends it.
         p.processes = {{500, 1, 'Z', 500, 0, "server"}, {501, 1, 'S', 500, 0, "worker"}};
         // Runs at each signal and turns the worker, entry 1 of the table, into a zombie once
         // SIGKILL arrives. The empty result reports the signal as delivered. The hook refers to
         // the fixture's table and stays in place until the signaller is reset.
         s.on_signal = [&p](const FakeSignaller::Sent& sent) -> utils::os::SignalResult {
           if (sent.signal == SIGKILL) p.processes[1].state = 'Z';
           return {};
         };
       },
       {{Call::Group, 500, SIGTERM}, {Call::Group, 500, SIGKILL}},
       {{Level::Debug, "Process 500 is zombie (waiting to be reaped) - considered dead (iteration 1)"}}},
      {"zombie leader, table unreadable", 1s,
       [](auto& s, auto& z, auto& p) {
         // Without the table the stop cannot tell that the whole group is made of zombies, so it
         // does not end early in the grace period. After SIGKILL the separate zombie check on the
         // leader is enough to call it dead.
         s.alive = {500};
         s.ignores[500] = {SIGTERM, SIGKILL};
         z.zombies = {500};
         p.failure = error::IoError::from_errno(EACCES);
       },
       {{Call::Group, 500, SIGTERM}, {Call::Group, 500, SIGKILL}},
       {{Level::Debug, "Process 500 is zombie (waiting to be reaped) - considered dead (iteration 1)"}}},
      // Another user's process: probes fail with EPERM, and it is left alone.
      {"leader of another user", 1s,
       [eperm](auto& s, auto&, auto&) {
         // The script holds three refused probes, and 1s allows two in the grace period. SIGKILL
         // must not follow, and the call still succeeds.
         s.alive = {500};
         s.ignores[500] = {SIGTERM};
         s.group_probe_script[500] = {eperm, eperm, eperm};
       },
       {{Call::Group, 500, SIGTERM}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    *signaller = FakeSignaller{};
    // What one case leaves in the fakes would change the next: a zombie or an unreadable table
    // left over could end a stop early or send it down the fallback.
    zombies->zombies.clear();
    processes->processes.clear();
    processes->failure.reset();
    c.setup(*signaller, *zombies, *processes);
    // Calls the signalling phase directly, without a marker or a port, so the expected signals and
    // lines come from this phase alone.
    auto r = run(controller->stop_process("svc", 500, c.timeout));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(signaller->signals(), c.signals);
    for (const auto& [level, line] : c.lines) {
      EXPECT_TRUE(logs.contains(level, line)) << line << "\n" << fmt::format("{}", fmt::join(logs.messages(), "\n"));
    }
  }
}

TEST_F(FakeStopTest, GroupThatOutlivesSigkillFailsTheStopAndKeepsTheMarker) {
  // In the first case the leader stays because no signal reaches it. In the second the leader
  // obeys, and the worker keeps the group alive. Both must end in the same error, which names the
  // leader's PID.
  struct Case {
    std::string name;
    std::set<std::int64_t> members;  // besides the leader, in uninterruptible sleep
    bool signals_fail;
  };
  const std::vector<Case> cases{
      {"leader, signals refused", {}, true},
      {"member, after the leader ended", {501}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    *signaller = FakeSignaller{};
    processes->snapshots = 0;
    // State D is uninterruptible sleep and not a zombie, so these entries count as still running
    // however often the table is read.
    processes->processes = {{500, 1, 'D', 500, 0, "server"}};
    signaller->alive = {500};
    for (auto m : c.members) {
      signaller->alive.insert(m);
      signaller->ignores[m] = {SIGTERM, SIGKILL};
      processes->processes.push_back({static_cast<pid_t>(m), 1, 'D', 500, 0, "worker"});
    }
    signaller->members[500] = c.members;
    // The hook is set for the first case only; the reset at the top of the loop removes it, so
    // signals get through again in the second.
    if (c.signals_fail) {
      // Both group signals fail (logged, not fatal); the leader answers every probe.
      signaller->on_signal = [](const FakeSignaller::Sent&) -> utils::os::SignalResult {
        return unexpected(utils::os::Errno{EPERM});
      };
    }
    save(marker_with_pid("stuck", 500, std::nullopt));
    auto s = binary_service("stuck", kNoArchive);
    // 500ms allows a single grace probe, which keeps the wait before SIGKILL short.
    s.shutdown_timeout = "500ms";
    auto r = run(controller->stop(s, 30s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "Service control error: Process 500 failed to die after SIGKILL (10s timeout). Process may be in "
              "zombie/uninterruptible state.");
    if (c.signals_fail) {
      EXPECT_TRUE(
          logs.contains(Level::Warn, "Failed to send SIGTERM to process group 500: EPERM: Operation not permitted"));
      EXPECT_TRUE(logs.contains(Level::Warn, "Failed to SIGKILL process group 500: EPERM: Operation not permitted"));
    }
    EXPECT_TRUE(logs.contains(
        Level::Warn, "Process 500 survived SIGKILL after 10 seconds - may be in zombie/uninterruptible state"));
    EXPECT_EQ(processes->snapshots, 20);  // one zombie test per forced probe
    // The process may still be running, and the marker is what lets a later stop find it again.
    // Removing it would lose track of PID 500.
    EXPECT_TRUE(has_marker("stuck"));
    EXPECT_FALSE(logs.contains(Level::Info, "Service 'stuck' stopped successfully"));
  }
}

// A marker's PID was signalled whatever process had it by then: after a
// reboot an unrelated `setsid sleep 2000` was stopped "successfully".
TEST_F(FakeStopTest, StopNeverSignalsAProcessStartedAfterTheMarker) {
  // Every start time below is set relative to this one, so the cases hold whatever time the shared
  // marker carries, except for the log lines, which spell it out.
  const Timestamp recorded = test::binary_marker().process->started_at;
  struct Case {
    std::string name;
    std::set<std::int64_t> alive;
    std::set<std::int64_t> members;
    // When empty, PID 500 gets the common start time that SetUp gave the table, which equals the
    // recorded one.
    std::optional<Timestamp> started;
    std::vector<FakeSignaller::Sent> signals;
    std::pair<Level, std::string> line;
    // The process table's view of the group's members, and when each started.
    std::map<pid_t, Timestamp> member_starts = {};
  };
  using Call = FakeSignaller::Call;
  // A mismatch in either direction means another process: an hour later and a minute earlier are
  // both refused. With the leader gone, the members decide. A worker started one second after the
  // record belongs to the service, and one started an hour before it cannot.
  const std::vector<Case> cases{
      {"the recorded process", {500}, {}, std::nullopt, {{Call::Group, 500, SIGTERM}},
       {Level::Debug, "Process group 500 terminated gracefully after 1 iterations"}},
      {"a process started an hour later", {500}, {}, recorded + std::chrono::hours(1), {},
       {Level::Warn, "PID 500 of service 'svc' is not the process started at 2026-03-14T09:26:53.118204113Z (it "
                     "started at 2026-03-14T10:26:53.118204113Z); not signalling it"}},
      {"a process started before the marker", {500}, {}, recorded - std::chrono::minutes(1), {},
       {Level::Warn, "PID 500 of service 'svc' is not the process started at 2026-03-14T09:26:53.118204113Z (it "
                     "started at 2026-03-14T09:25:53.118204113Z); not signalling it"}},
      // A daemonizing service's worker: the group is ended, not left running.
      {"its own group without its leader", {501}, {501}, std::nullopt, {{Call::Group, 500, SIGTERM}},
       {Level::Warn, "Process group 500 of service 'svc' outlived its leader; ending its 1 remaining processes"},
       {{501, recorded + 1s}}},
      // Members older than the record: a group under the same number that
      // is not the one the engine started.
      {"a stranger's group under the number", {501}, {501}, std::nullopt, {},
       {Level::Warn, "Process group 500 is not the group of service 'svc' started at "
                     "2026-03-14T09:26:53.118204113Z; not signalling it"},
       {{501, recorded - 1h}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    *signaller = FakeSignaller{};
    signaller->alive = c.alive;
    signaller->members[500] = c.members;
    processes->start_times.clear();
    // The entry for this PID takes the place of the common start time. The map is cleared first,
    // or the time of an earlier case would still apply.
    if (c.started) processes->start_times[500] = *c.started;
    processes->processes.clear();
    for (const auto& [pid, start] : c.member_starts) {
      // The members are listed as orphans of PID 1 in group 500, without an entry for the leader,
      // as after a program that put itself in the background.
      processes->processes.push_back(utils::os::ProcessEntry{pid, 1, 'S', 500, 0, "worker"});
      processes->start_times[pid] = start;
    }
    // Puts the boot a day before the record, in seconds since the epoch. The start times used here
    // lie between an hour before and an hour after the record, so all of them fall within that
    // boot.
    processes->boot_seconds = std::chrono::duration_cast<std::chrono::seconds>((recorded - 24h).time_since_epoch()).count();
    save(marker_with_pid("svc", 500, std::nullopt));

    auto r = run(controller->stop(binary_service("svc", kNoArchive), 30s));

    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(signaller->signals(), c.signals);
    EXPECT_TRUE(logs.contains(c.line.first, c.line.second)) << fmt::format("{}", fmt::join(logs.messages(), "\n"));
    // Not the engine's: its marker goes as a dead instance's would.
    EXPECT_FALSE(has_marker("svc"));
  }
}

// Under a lowered descriptor limit the stop could not read the process's
// start time, took that for an ended instance and removed the marker; the
// next engine found none and started a second copy beside the first.
TEST_F(FakeStopTest, StopThatCannotReadProcKeepsTheMarker) {
  const Timestamp recorded = test::binary_marker().process->started_at;
  // Each case fails one read that the stop needs in order to tell whether PID 500 or its group is
  // the service's own: the leader's start time, the process table, or a member's start time.
  struct Case {
    std::string name;
    std::set<std::int64_t> alive;
    std::set<std::int64_t> members;
    std::map<pid_t, error::IoError> start_failures;
    std::optional<error::IoError> table_failure;
    std::string reason;
  };
  // These errors say that the question could not be answered, not that the process is gone. With
  // 500 alive its own start time is needed; with only 501 alive the stop turns to the group's
  // members, and so to the table.
  const std::vector<Case> cases{
      {"leader's start, out of descriptors", {500}, {}, {{500, error::IoError::from_errno(EMFILE)}}, std::nullopt,
       "Too many open files (os error 24)"},
      {"leader's start, the system's table full", {500}, {}, {{500, error::IoError::from_errno(ENFILE)}}, std::nullopt,
       "Too many open files in system (os error 23)"},
      {"leader's start, refused", {500}, {}, {{500, error::IoError::from_errno(EACCES)}}, std::nullopt,
       "Permission denied (os error 13)"},
      {"the group's table, out of memory", {501}, {501}, {}, error::IoError::from_errno(ENOMEM),
       "Cannot allocate memory (os error 12)"},
      {"a member's start, an I/O error", {501}, {501}, {{501, error::IoError::from_errno(EIO)}}, std::nullopt,
       "Input/output error (os error 5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *signaller = FakeSignaller{};
    signaller->alive = c.alive;
    signaller->members[500] = c.members;
    // Assigning the whole map also drops the failures of the case before, so that only one read
    // fails at a time.
    processes->start_time_failures = c.start_failures;
    processes->failure = c.table_failure;
    processes->processes.clear();
    for (auto m : c.members) processes->processes.push_back({static_cast<pid_t>(m), 1, 'S', 500, 0, "worker"});
    processes->boot_seconds = std::chrono::duration_cast<std::chrono::seconds>((recorded - 24h).time_since_epoch()).count();
    save(marker_with_pid("p08", 500, std::nullopt));

    auto r = run(controller->stop(binary_service("p08", kNoArchive), 30s));

    ASSERT_FALSE(r);
    // The message names PID 500, the one in the marker, even where it was member 501 that could
    // not be read.
    EXPECT_EQ(r.error().to_string(),
              fmt::format("Service 'p08' error: {}", fmt::format(kProcessUnjudged, 500, c.reason)));
    // While the owner is unknown nothing may be signalled, and the marker has to stay, so that the
    // instance can still be found once the reads work again.
    EXPECT_TRUE(signaller->signals().empty());
    EXPECT_TRUE(has_marker("p08"));
  }
  processes->start_time_failures.clear();
  processes->failure.reset();
}

TEST_F(FakeStopTest, PortLookupAndWait) {
  struct Case {
    std::string name;
    std::vector<utils::os::SocketEntry> sockets;
    bool unreadable;
    std::chrono::nanoseconds limit;
    std::string error;  // empty: success
  };
  using utils::os::Protocol;
  using utils::os::SocketState;
  // Only a socket with a known owner holds the port. In the fourth case the first socket has none
  // and is passed over; the second names 41 and 42, and 41 is reported. UDP counts as well as TCP.
  // An unreadable table is never taken for a free port, and it ends with a message of its own.
  const std::vector<Case> cases{
      {"free", {}, false, 300ms, ""},
      {"ownerless TIME_WAIT", {testing::socket_on(80, {}, Protocol::Tcp, SocketState::TimeWait)}, false, 300ms, ""},
      {"held over UDP", {testing::socket_on(80, {31}, Protocol::Udp, SocketState::Close)}, false, 300ms,
       "Operation timed out: Port 80 not released after 300ms (still owned by PID 31)"},
      {"first holder of the first held socket", {testing::socket_on(80, {}), testing::socket_on(80, {41, 42})}, false,
       0s, "Operation timed out: Port 80 not released after 0ns (still owned by PID 41)"},
      {"unreadable table", {}, true, 300ms, "Operation timed out: Port 80 release verification timed out after 300ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    sockets->sockets = c.sockets;
    sockets->calls = 0;
    // Cleared on each pass and set again only where the case asks for it, so that one failure does
    // not spread to later cases.
    sockets->failure.reset();
    if (c.unreadable) sockets->failure = error::IoError::from_errno(EACCES);
    auto r = run(controller->wait_for_port_release(80, c.limit));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_TRUE(logs.contains(Level::Debug, "Port 80 successfully released"));
      EXPECT_EQ(sockets->calls, 1);  // no wait before the first lookup
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
    // A limit of zero still allows one lookup, so a port that is already free would pass even
    // without any time to wait.
    if (c.limit == 0s) {
      EXPECT_EQ(sockets->calls, 1);
    }
    if (c.unreadable) {
      const auto events = logs.events();
      auto warnings = std::count_if(events.begin(), events.end(), [](const log::Event& e) {
        return e.level == Level::Warn && e.message.starts_with("Error checking port 80 ownership: ");
      });
      // Failed lookups are tried again until the limit, each with its own warning. At least two
      // must fit into 300ms, which shows that the first failure does not end the wait.
      EXPECT_EQ(warnings, sockets->calls);  // one per failed lookup
      EXPECT_GE(warnings, 2);
    }
  }
}

// The stop side walked the socket table and /proc on the runtime's workers,
// holding one of them for the whole walk.
TEST_F(FakeStopTest, StopSideReadsTheTablesOnTheBlockingPool) {
  sockets->sockets = {testing::socket_on(8080, {})};
  // Without a marker this stop goes straight to the socket table, which covers that lookup. The
  // next one covers the lookup after a process has been ended.
  ASSERT_TRUE(run(controller->stop(binary_service("none", kNoArchive, 8080), 30s)));
  save(marker_with_pid("web", 500, 8080));
  signaller->alive = {500};
  signaller->ignores[500] = {SIGTERM, SIGKILL};
  auto s = binary_service("web", kNoArchive, 8080);
  // Allows one grace probe, which makes the number of process table reads below predictable.
  s.shutdown_timeout = "500ms";
  // The group answers after SIGKILL; the table shows none of it left alive.
  ASSERT_TRUE(run(controller->stop(s, 30s)));

  EXPECT_GE(sockets->calls, 2);
  // Counts only the reads made on a runtime worker. A single one would mean that a slow walk could
  // hold up other tasks.
  EXPECT_EQ(sockets->calls_on_worker, 0);
  // The grace probe's zombie test and the forced one's.
  EXPECT_EQ(processes->snapshots, 2);
  EXPECT_EQ(processes->snapshots_on_worker, 0);
}

TEST_F(FakeStopTest, PortKeptAfterTheStopPreservesTheMarkerForTheNextStop) {
  save(marker_with_pid("web", 500, 8080));
  // PID 600 is not in group 500, and nothing is marked alive, so the recorded process has ended
  // while someone else holds its port.
  sockets->sockets = {testing::socket_on(8080, {600})};
  auto r = run(controller->stop(binary_service("web", kNoArchive, 8080), 30s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            fmt::format("Service 'web' error: {}", fmt::format(fmt::runtime(kPortHeldOutsideGroup), 8080, 600,
                                                                kLeftProcessGroup)));
  EXPECT_TRUE(has_marker("web"));

  // The holder lets go. The marker kept by the first stop still records port 8080, so the second
  // stop checks it again, finds it free and can finish.
  sockets->sockets.clear();
  ASSERT_TRUE(run(controller->stop(binary_service("web", kNoArchive, 8080), 30s)));
  EXPECT_FALSE(has_marker("web"));
  EXPECT_TRUE(logs.contains(Level::Debug, "Port 8080 successfully released for service 'web'"));
  EXPECT_TRUE(signaller->signals().empty());  // the recorded process was gone both times
}

// A daemonized program held the port of a service whose own process had
// ended: every stop waited out the whole port limit on it, and so every
// cycle after it.
TEST_F(FakeStopTest, StopNeverWaitsOnAPortHolderItDidNotStop) {
  // No process is marked alive, so the stop has nothing to end and can expect nothing that it does
  // to free the port.
  save(marker_with_pid("web", 500, 8080));
  sockets->sockets = {testing::socket_on(8080, {77})};

  auto r = run(controller->stop(binary_service("web", kNoArchive, 8080), 30s));

  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find(kLeftProcessGroup), std::string::npos) << r.error().to_string();
  // One lookup shows a holder outside the group. Waiting could not help, so the stop fails at once
  // and keeps the marker.
  EXPECT_EQ(sockets->calls, 1) << "the port was looked up again and again";
  EXPECT_TRUE(has_marker("web"));
  EXPECT_TRUE(signaller->signals().empty());
}

TEST_F(FakeStopTest, RestartWhoseStopFailsNeverStarts) {
  save(marker_with_pid("web", 500, 8080));
  sockets->sockets = {testing::socket_on(8080, {600})};
  // The archive address answers nothing, so a start would fail as well. That is why the test looks
  // at the error text and the log lines and not only at the failed result.
  auto r = run(controller->restart(binary_service("web", kNoArchive, 8080), 30s));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().ends_with("Marker preserved for retry.")) << r.error().to_string();
  const auto messages = logs.messages(kControllerTarget);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), "Restarting service: web");
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Starting service: web"), 0);
  EXPECT_TRUE(has_marker("web"));
}

// Static servers as the start would register them: a task and its sender.
TEST_F(FakeStopTest, StaticServerShutdownOutcomes) {
  struct Case {
    std::string name;
    // Registers the entry (or none) for "site".
    std::function<void(StaticServers&)> register_entry;
    Level level;
    std::string line;
  };
  auto ex = rt.executor();
  // Gives the receiver to the body and keeps the sender in the entry, where the stop uses it to
  // signal. The bodies must not capture anything: each is a coroutine whose closure is destroyed
  // when this function returns, while the task runs on. What a body needs comes in as a parameter,
  // which the coroutine keeps for itself.
  auto entry_for = [ex](auto body) {
    auto [tx, rx] = runtime::oneshot<std::monostate>();
    return StaticServerEntry{runtime::spawn(ex, body(std::move(rx))), std::move(tx)};
  };
  const std::vector<Case> cases{
      {"serves until the signal",
       [&](StaticServers& m) {
         m.emplace("site", entry_for([](runtime::OneShotReceiver<std::monostate> rx) -> runtime::Task<void> {
           (void)co_await rx.recv();
         }));
       },
       Level::Debug, "Static server 'site' shut down cleanly"},
      {"already ended",
       [&](StaticServers& m) {
         // The receiver is moved into the small block and destroyed there, so sending on this
         // channel fails. The stop has to take that as a server that is already gone, and still
         // release the entry and the marker.
         auto [tx, rx] = runtime::oneshot<std::monostate>();
         { auto dropped = std::move(rx); }
         m.emplace("site", StaticServerEntry{runtime::spawn(ex, []() -> runtime::Task<void> { co_return; }()),
                                             std::move(tx)});
       },
       Level::Warn, "Failed to send shutdown signal to static server 'site' (server may have already exited)"},
      {"ignores the signal",
       [&](StaticServers& m) {
         // The coroutine holds the receiver, so the signal can be sent, but nothing reads it.
         // Sleeping 6s outlasts the 5s that the stop allows for a shutdown.
         m.emplace("site", entry_for([](runtime::OneShotReceiver<std::monostate>) -> runtime::Task<void> {
           co_await runtime::sleep_for(6s);
         }));
       },
       Level::Warn, "Static server 'site' shutdown timed out after 5s"},
      {"throws",
       [&](StaticServers& m) {
         m.emplace("site", entry_for([](runtime::OneShotReceiver<std::monostate> rx) -> runtime::Task<void> {
           (void)co_await rx.recv();
           // The exception ends the task, and the stop sees it when it joins. It becomes a
           // warning, and the stop goes on to the port and the marker.
           throw std::runtime_error("boom");
         }));
       },
       Level::Warn, "Static server 'site' task panicked: task failed: boom"},
      {"no entry", [](StaticServers&) {}, Level::Warn,
       "No static server handle found for service 'site' (may have already been stopped)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    sockets->calls = 0;
    save(test::static_marker("site"));
    {
      // The guard lives only in this block. It must be gone before stop, which needs the same map
      // to take the entry out.
      auto servers = controller->static_servers()->try_write();
      ASSERT_TRUE(servers);
      c.register_entry(**servers);
    }
    auto r = run(controller->stop(static_service("site", kNoArchive, 4173), 30s));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(logs.contains(Level::Info, "Shutting down static service 'site' on port 4173"));
    EXPECT_TRUE(logs.contains(c.level, c.line)) << fmt::format("{}", fmt::join(logs.messages(), "\n"));
    EXPECT_TRUE(logs.contains(Level::Debug, "Port 4173 successfully released for service 'site'"));
    // The port is checked after the server has been dealt with, whatever the outcome, and one
    // lookup is enough as the table is empty.
    EXPECT_EQ(sockets->calls, 1);
    EXPECT_FALSE(has_marker("site"));
    // The entry is taken out even when the task timed out or threw, so a later stop does not meet
    // a stale handle.
    EXPECT_TRUE((*controller->static_servers()->try_read())->empty());
  }
  EXPECT_TRUE(signaller->sent.empty());
}

// Real children through the controller's own start, so that its reaper
// collects them: an unreaped leader would stay a zombie through the grace
// phase.
class RealStopTest : public ::testing::Test, protected test::ControllerFixture {
 protected:
  // Uses the default system, so these stops read the real tables and send real signals.
  void SetUp() override { open(); }

  // Publishes the script as bin/server in an archive named after the service, and returns the
  // definition that points to it. Nothing runs until the service is started.
  manifest::Service script_service(std::string name, std::string script, std::optional<std::uint16_t> port = {}) {
    const std::string url = serve_script("/" + name + ".tar.gz", std::move(script));
    return binary_service(std::move(name), url, port);
  }

  // Waits for "ready" in the child's output after the start, so that its
  // signal handling is in place.
  Result<ServiceInstance> start_ready(const manifest::Service& s) {
    // A failed start is returned as it is. If the output never says "ready", that is recorded as a
    // failure, but the instance is still returned, so that the caller can go on to stop it.
    auto r = start_until_up(s);
    if (!r) return r;
    const fs::path out = tmp / "data" / "services" / s.name / "stdout.log";
    EXPECT_TRUE(os_test::wait_until([&] { return testing::read_file(out).find("ready") != std::string::npos; }));
    return r;
  }

  testing::LogCapture logs;
};

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The socket
// closes on return, so the number is free but not reserved, and the caller should use it soon.
std::uint16_t free_port() {
  utils::os::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// The port stays taken for as long as the caller keeps the returned descriptor. It is empty if
// bind or listen fails, so callers must check it before they rely on the port.
utils::os::UniqueFd listen_on(std::uint16_t port) {
  utils::os::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 4) != 0) return {};
  return fd;
}

TEST_F(RealStopTest, GracefulAndForcedStops) {
  BRINDLE_RUN_IN_NAMESPACES();
  struct Case {
    std::string name;  // also the service's
    std::string script;
    // A line starting with one of these confirms the end; the iteration
    // that sees it depends on how soon the kernel reaps.
    std::vector<std::string> any_of;
    bool forced;
  };
  // With exec, the polite script's shell becomes sleep, which ends on SIGTERM. The stubborn shell
  // ignores SIGTERM, and so do the short sleeps it starts, so only SIGKILL ends its loop.
  const std::vector<Case> cases{
      {"polite", "#!/bin/sh\necho ready\nexec sleep 1000\n",
       {"Process group {} terminated gracefully after "}, false},
      {"stubborn", "#!/bin/sh\ntrap '' TERM\necho ready\nwhile :; do sleep 0.1; done\n",
       {"Process {} confirmed dead and reaped after SIGKILL (iteration ",
        "Process {} is zombie (waiting to be reaped) - considered dead (iteration "},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    auto s = script_service(c.name, c.script);
    s.shutdown_timeout = "1s";
    auto started = start_ready(s);
    ASSERT_TRUE(started) << started.error().to_string();
    const auto pid = *started->status.pid;

    auto r = run(controller->stop(s, 30s));
    ASSERT_TRUE(r) << r.error().to_string();
    const std::string sigkill = fmt::format("Process group {} did not terminate gracefully, sending SIGKILL", pid);
    // Compares two truth values: the SIGKILL warning has to appear in the forced case and must be
    // absent in the polite one.
    EXPECT_EQ(logs.contains(Level::Warn, sigkill), c.forced);
    bool confirmed = false;
    for (const auto& start : c.any_of) {
      // Fills in the PID and leaves the iteration number open. Any logged message that begins this
      // way is enough.
      const std::string prefix = fmt::format(fmt::runtime(start), pid);
      for (const auto& message : logs.messages()) confirmed |= message.starts_with(prefix);
    }
    EXPECT_TRUE(confirmed) << fmt::format("{}", fmt::join(logs.messages(), "\n"));
    EXPECT_TRUE(logs.contains(Level::Info, fmt::format("Service '{}' stopped successfully", s.name)));
    EXPECT_FALSE(has_marker(s.name));
    // Signal 0 still reaches a zombie, so this passes only after the child has been reaped.
    EXPECT_TRUE(os_test::wait_until([&] { return ::kill(static_cast<pid_t>(pid), 0) != 0; }));
  }
}

// The live members of the service's group, from /proc.
std::vector<utils::os::ProcessEntry> group_members(pid_t pgid) {
  std::vector<utils::os::ProcessEntry> members;
  auto snapshot = utils::os::LinuxProcessTable().snapshot();
  if (!snapshot) return members;
  for (const auto& e : snapshot->entries()) {
    if (e.pgrp == pgid && !e.is_zombie()) members.push_back(e);
  }
  return members;
}

// Only the leader was probed: it obeyed SIGTERM, the stop reported a
// graceful end after one probe, removed the marker, and `sleep 1001` ran on.
TEST_F(RealStopTest, StopKillsWhatIsLeftOfTheGroup) {
  BRINDLE_RUN_IN_NAMESPACES();
  // The subshell ignores SIGTERM, and an ignored signal stays ignored across exec. The shell is
  // not interactive, so the background job stays in the leader's group. SIGTERM therefore ends
  // sleep 1000, the leader, and leaves sleep 1001 running.
  auto s = script_service("grouped", "#!/bin/sh\n(trap '' TERM; exec sleep 1001) &\necho ready\nexec sleep 1000\n");
  s.shutdown_timeout = "1s";
  auto started = start_ready(s);
  ASSERT_TRUE(started) << started.error().to_string();
  const auto pgid = static_cast<pid_t>(*started->status.pid);
  // Both have exec'd sleep, so the member's trap is in place.
  ASSERT_TRUE(os_test::wait_until([&] {
    // Output alone does not show how far the background job has come. Once both members are named
    // sleep, the trap was set before the exec, and the stop cannot overtake it.
    const auto members = group_members(pgid);
    return members.size() == 2 &&
           std::all_of(members.begin(), members.end(), [](const auto& e) { return e.comm == "sleep"; });
  }));

  auto r = run(controller->stop(s, 30s));

  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(logs.contains(Level::Warn, fmt::format("Process group {} did not terminate gracefully, sending SIGKILL", pgid)));
  EXPECT_FALSE(logs.contains(Level::Debug, fmt::format("Process group {} terminated gracefully after 1 iterations", pgid)));
  // Checks the processes themselves, since the log and the removed marker would look the same if a
  // member had been left behind.
  EXPECT_TRUE(group_members(pgid).empty());
  EXPECT_FALSE(has_marker("grouped"));
}

// After a reboot, a marker's PID named an unrelated `setsid sleep 2000`,
// and the stop ended it.
TEST_F(RealStopTest, StopLeavesAStrangerWithTheMarkersPidRunning) {
  BRINDLE_RUN_IN_NAMESPACES();
  os_test::ReapOrphans reaper;
  auto spawned = os_test::spawn_shell_group("exec sleep 2000");
  ASSERT_TRUE(spawned) << spawned.error().to_string();
  utils::os::ChildGuard stranger(spawned->pid, true);
  auto marker = test::binary_marker("web");
  marker.process->pid = static_cast<std::uint32_t>(stranger.pid());
  marker.process->port.reset();
  // The marker claims a start three hours ago, while the shell was spawned just now. The PID
  // matches and the start time does not, so it must be left alone.
  marker.process->started_at = utils::now_utc() - std::chrono::hours(3);
  ASSERT_TRUE(run(store->save(marker)));

  auto r = run(controller->stop(binary_service("web", kNoArchive), 30s));

  ASSERT_TRUE(r) << r.error().to_string();
  // Gives a signal sent by mistake time to act before the state is read. A sleep ended by SIGTERM
  // would be missing or in state Z.
  std::this_thread::sleep_for(100ms);
  auto stat = os_test::stat_of(stranger.pid());
  ASSERT_TRUE(stat);
  EXPECT_NE(stat->state, 'Z');
  EXPECT_FALSE(has_marker("web"));
  EXPECT_FALSE(logs.contains(Level::Debug, fmt::format("Sent SIGTERM to process group {}", stranger.pid())));
}

// The children of `pid`, from /proc.
std::vector<utils::os::ProcessEntry> children_of(pid_t pid) {
  std::vector<utils::os::ProcessEntry> children;
  auto snapshot = utils::os::LinuxProcessTable().snapshot();
  if (!snapshot) return children;
  for (const auto& e : snapshot->entries()) {
    if (e.ppid == pid) children.push_back(e);
  }
  return children;
}

// Under a PID 1 that never reaps (a container's shell), an adopted service
// that ended stayed a zombie: every stop waited out the whole grace period
// on it and sent SIGKILL to a process that had long ended.
TEST_F(RealStopTest, StopNeverWaitsOnAZombie) {
  BRINDLE_RUN_IN_NAMESPACES();
  os_test::ReapOrphans reaper;
  // A PID namespace whose init ends up as `sleep`, which reaps nothing; the
  // service is its child, in a group and session of its own.
  auto spawned = os_test::spawn_shell_group("exec unshare -p -f sh -c 'setsid sleep 1000 & exec sleep 2000'");
  ASSERT_TRUE(spawned) << spawned.error().to_string();
  utils::os::ChildGuard container(spawned->pid, true);
  pid_t service = 0;
  // Walks two levels down: the child of unshare is the namespace's init, and the init's child is
  // the service. Init counts only once its shell has become sleep, and the service only once it
  // leads its own group, so setsid has run. Until both hold, the PID stays 0 and the wait goes on.
  // The PIDs are those seen from outside the inner namespace, which is also where the stop looks.
  ASSERT_TRUE(os_test::wait_until([&] {
    for (const auto& init : children_of(container.pid())) {
      if (init.comm != "sleep") continue;
      for (const auto& child : children_of(init.pid)) {
        if (child.comm == "sleep" && child.pgrp == child.pid) service = child.pid;
      }
    }
    return service != 0;
  })) << "awaited the service under the container's init";
  auto marker = test::binary_marker("boxed");
  marker.process->pid = static_cast<std::uint32_t>(service);
  marker.process->port.reset();
  // Takes the real start time, so that the stop accepts the process as the recorded one. Any other
  // time would make it refuse to signal, and the zombie case would not be reached.
  marker.process->started_at = *utils::os::LinuxProcessTable().start_time(service);
  ASSERT_TRUE(run(store->save(marker)));
  auto s = binary_service("boxed", kNoArchive);
  // Long enough for 40 probes, so waiting on the zombie would use up the whole period and log the
  // SIGKILL warning that is ruled out below.
  s.shutdown_timeout = "20s";

  auto r = run(controller->stop(s, 30s));

  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(logs.contains(Level::Warn, fmt::format(fmt::runtime(kNotGraceful), service)))
      << fmt::format("{}", fmt::join(logs.messages(), "\n"));
  // Built with iteration 1 and cut before " after ", so that the comparison does not depend on
  // which probe first saw the zombie.
  const std::string ended = fmt::format(fmt::runtime(kZombieGroupEnded), service, 1);
  const auto messages = logs.messages();
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const std::string& m) {
    return m.starts_with(ended.substr(0, ended.find(" after ")));
  })) << fmt::format("{}", fmt::join(messages, "\n"));
  auto stat = os_test::stat_of(service);
  ASSERT_TRUE(stat);
  // Still a zombie, so nothing reaped it meanwhile and the stop succeeded by recognising that
  // state.
  EXPECT_TRUE(stat->is_zombie());
  EXPECT_FALSE(has_marker("boxed"));
}

TEST_F(RealStopTest, ListenerKeepingThePortPreservesTheMarker) {
  BRINDLE_RUN_IN_NAMESPACES();
  // The script never opens this port. That leaves it free for the test's own listener, although
  // the service and its marker both name it.
  const std::uint16_t port = free_port();
  auto s = script_service("web", "#!/bin/sh\necho ready\nexec sleep 1000\n", port);
  auto started = start_ready(s);
  ASSERT_TRUE(started) << started.error().to_string();
  // Someone else takes the port while the service runs and keeps it.
  auto listener = listen_on(port);
  ASSERT_TRUE(listener);

  auto r = run(controller->stop(s, 30s));
  ASSERT_FALSE(r);
  // The holder is the test process itself. This stop has just ended a running group, so it waits
  // the full 5s for the port before it gives up.
  EXPECT_EQ(r.error().to_string(),
            fmt::format("Service 'web' error: Port {0} not released after stop: Operation timed out: Port {0} not "
                        "released after 5s (still owned by PID {1}). Marker preserved for retry.",
                        port, ::getpid()));
  EXPECT_TRUE(has_marker("web"));

  // Closing the listener frees the port. The kept marker then leads the second stop to the same
  // group, which it finds dead, and on to the port check that failed before.
  listener.reset();
  ASSERT_TRUE(run(controller->stop(s, 30s)));
  EXPECT_TRUE(logs.contains(Level::Debug, fmt::format("Process group {} already dead", *started->status.pid)));
  EXPECT_FALSE(has_marker("web"));
}

TEST_F(RealStopTest, UnrelatedListenerWithoutMarkerIsLeftRunning) {
  BRINDLE_RUN_IN_NAMESPACES();
  // The holder is a separate child, so a signal sent to it by mistake would end the child and not
  // the test.
  auto held = os_test::hold_socket_in_child(AF_INET, SOCK_STREAM);
  ASSERT_TRUE(held);
  const pid_t holder = held->child.pid();
  auto r = run(controller->stop(binary_service("web", kNoArchive, held->port), 30s));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(logs.contains(
      Level::Warn, fmt::format("Port {} is held by PID {} without an instance marker; not stopping it for service 'web'",
                               held->port, holder)));
  // Its default SIGTERM action would have ended it.
  std::this_thread::sleep_for(100ms);
  auto stat = os_test::stat_of(holder);
  ASSERT_TRUE(stat);
  EXPECT_NE(stat->state, 'Z');
  // Confirms that the child still holds the port, and that the ownership lookup names it by its
  // PID.
  auto owner = run(controller->check_port_ownership(held->port));
  ASSERT_TRUE(owner);
  EXPECT_EQ(*owner, static_cast<std::uint32_t>(holder));
}

TEST_F(RealStopTest, RestartGivesANewProcessAndMarker) {
  BRINDLE_RUN_IN_NAMESPACES();
  const std::uint16_t port = free_port();
  auto s = script_service("web", "#!/bin/sh\necho ready\nexec sleep 1000\n", port);
  auto first = start_ready(s);
  ASSERT_TRUE(first) << first.error().to_string();
  // A failed load is turned into an empty marker, so the single assertion below covers both an
  // error and a missing file.
  auto old_marker = run(store->load("web")).value_or(std::nullopt);
  ASSERT_TRUE(old_marker);

  // Drops the lines of the first start. Its "Starting service: web" would otherwise be found first
  // and spoil the order checked below.
  logs.clear();
  auto second = run(controller->restart(s, 30s));
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_NE(second->status.pid, first->status.pid);
  auto new_marker = run(store->load("web")).value_or(std::nullopt);
  ASSERT_TRUE(new_marker && new_marker->process);
  EXPECT_EQ(new_marker->process->pid, *second->status.pid);
  EXPECT_GT(new_marker->created_at, old_marker->created_at);
  // Checked once, without polling: when the restart returns, the old process must already be gone
  // and reaped, as a zombie would still accept signal 0.
  EXPECT_EQ(::kill(static_cast<pid_t>(*first->status.pid), 0), -1);
  const auto messages = logs.messages(kControllerTarget);
  // Gives the position of the first matching line, or the number of lines if there is none, which
  // lies past every real position.
  auto at = [&](const std::string& m) { return std::find(messages.begin(), messages.end(), m) - messages.begin(); };
  EXPECT_LT(at("Restarting service: web"), at("Stopping service: web"));
  EXPECT_LT(at("Service 'web' stopped successfully"), at("Starting service: web"));
  // Ends the second process, which would otherwise still be running when the test finishes.
  ASSERT_TRUE(run(controller->stop(s, 30s)));
}

}  // namespace
}  // namespace brindle::reconciler
