// A recorded PID's identity: the boot time and start times it rests on, read
// from the kernel for real children, and the judgement over fakes for what
// the kernel cannot produce on demand (a reused PID, another user's process).
#include "utils/os/identity.hpp"
#include "utils/os/liveness.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <memory>
#include <vector>

#include "os_test_helpers.hpp"
#include "support/os_fakes.hpp"
#include "utils/os/signals.hpp"

namespace brindle::os_test {
namespace {

using namespace std::chrono_literals;
using os::Identity;
using os::Liveness;
using os::ProbeResult;

// parse_boot_time picks the btime value out of text laid out like /proc/stat, and start_after_boot
// adds a count of clock ticks to it. A missing, non-numeric or negative value has to come back as
// nothing, not as a time that start times could then be counted from.
TEST(StartTimeTest, BootTimeLine) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::int64_t> boot;
  };
  const std::string head = "cpu  1 2 3 4 5 6 7 0 0 0\ncpu0 1 2 3 4 5 6 7 0 0 0\nintr 1234 0 9\nctxt 99\n";
  const Case cases[] = {
      {"among the others", head + "btime 1765800000\nprocesses 4242\n", 1765800000},
      {"last line, no newline", head + "btime 1765800000", 1765800000},
      {"missing", head + "processes 4242\n", std::nullopt},
      {"not a number", head + "btime soon\n", std::nullopt},
      {"negative", head + "btime -5\n", std::nullopt},
      // Only a whole key counts.
      {"longer key", head + "btimes 1765800000\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(os::parse_boot_time(c.text), c.boot) << c.name;

  const auto boot = utils::Timestamp(std::chrono::seconds(1765800000));
  // The arguments are boot seconds, ticks since boot and ticks per second. 250 ticks at 100 a
  // second are 2.5 s. One tick at 3 a second is 333333333.3 ns, cut to whole nanoseconds, so the
  // part below a second is neither dropped nor rounded to milliseconds.
  EXPECT_EQ(os::start_after_boot(1765800000, 0, 100), boot);
  EXPECT_EQ(os::start_after_boot(1765800000, 250, 100), boot + 2500ms);
  EXPECT_EQ(os::start_after_boot(1765800000, 1, 3), boot + std::chrono::nanoseconds(333333333));
}

TEST(StartTimeTest, RealChildStartedNowAndGoneAfterItsReap) {
  os::SpawnOptions options;
  options.program = "sleep";
  options.args = {"60"};
  // Taken before the spawn, so the child's start can be held against a time known to lie just
  // ahead of it.
  const auto before = utils::now_utc();
  auto child = os::spawn(options);
  ASSERT_TRUE(child) << child.error().to_string();
  os::ChildGuard guard(child->pid, false);

  os::LinuxProcessTable table;
  auto started = table.start_time(child->pid);
  ASSERT_TRUE(started) << started.error().to_string();
  // btime has whole seconds only.
  EXPECT_TRUE(os::start_times_match(*started, before, 2s)) << utils::format_rfc3339(*started);
  auto self = table.start_time(::getpid());
  ASSERT_TRUE(self);
  // This process started before its child, so its own start may come out later by no more than the
  // second of slack given here.
  EXPECT_LE(*self, *started + 1s);

  // The reap matters as much as the kill: a dead child that nobody has waited for keeps its /proc
  // entry, and its start time could still be read.
  guard.kill_and_reap();
  auto gone = table.start_time(child->pid);
  ASSERT_FALSE(gone);
  // The error has to be ESRCH, since identify_process turns that one into Gone, while a refusal
  // such as EACCES gives Unknown.
  EXPECT_EQ(gone.error().code, std::errc::no_such_process);
}

TEST(IdentityTest, RecordedPidIsTheRecordedProcessOnlyWhileItsStartMatches) {
  const auto recorded = utils::Timestamp(std::chrono::seconds(1765800000));
  // The engine's PID and its process group differ here, so that the cases for 4242 and 4200 test
  // each of the two on its own.
  const os::EngineIdentity engine{4242, 4200};
  struct Case {
    const char* name;
    std::int64_t pid;
    std::optional<ProbeResult> probe;  // nothing: no probe may be sent
    std::optional<utils::Timestamp> started;
    std::optional<error::IoError> start_failure;
    Identity identity;
  };
  const ProbeResult alive{Liveness::Alive, {}};
  const ProbeResult gone{Liveness::Gone, {ESRCH}};
  // EPERM means that the process exists but may not be signalled. Its start time can still be
  // read, so that decides whether it is the recorded one.
  const ProbeResult eperm{Liveness::Unverifiable, {EPERM}};
  // The tolerance is inclusive: a start exactly kStartTimeTolerance away still matches, one
  // nanosecond more does not. 2147483648 is 2^31, one above the largest 32-bit pid_t, and has to
  // be turned down before it is narrowed to a negative number, which kill would take for a group.
  const Case cases[] = {
      {"started as recorded", 500, alive, recorded + 300ms, std::nullopt, Identity::Recorded},
      {"at the edge of the tolerance", 500, alive, recorded - os::kStartTimeTolerance, std::nullopt, Identity::Recorded},
      {"just past it", 500, alive, recorded + os::kStartTimeTolerance + 1ns, std::nullopt, Identity::Other},
      {"a PID reused since", 500, alive, recorded + 24h, std::nullopt, Identity::Other},
      {"another user's, started as recorded", 500, eperm, recorded, std::nullopt, Identity::Recorded},
      {"another user's, started later", 500, eperm, recorded + 1h, std::nullopt, Identity::Other},
      {"gone", 500, gone, std::nullopt, std::nullopt, Identity::Gone},
      {"gone before its start was read", 500, alive, std::nullopt, error::IoError::from_errno(ESRCH), Identity::Gone},
      // A read the system refused says nothing of the process; one whose
      // text makes no sense leaves it unproven.
      {"start refused", 500, alive, std::nullopt, error::IoError::from_errno(EACCES), Identity::Unknown},
      {"out of descriptors", 500, alive, std::nullopt, error::IoError::from_errno(EMFILE), Identity::Unknown},
      {"start unparsable", 500, alive, std::nullopt, error::IoError::from_errno(EINVAL), Identity::Other},
      {"zero", 0, std::nullopt, std::nullopt, std::nullopt, Identity::Other},
      {"init", 1, std::nullopt, std::nullopt, std::nullopt, Identity::Other},
      {"the engine", 4242, std::nullopt, std::nullopt, std::nullopt, Identity::Other},
      {"the engine's group", 4200, std::nullopt, std::nullopt, std::nullopt, Identity::Other},
      {"above the signed range", 2147483648, std::nullopt, std::nullopt, std::nullopt, Identity::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeSignaller signaller;
    testing::FakeProcessTable processes;
    if (c.probe) signaller.probe_script[c.pid] = {*c.probe};
    if (c.started) processes.start_times[static_cast<pid_t>(c.pid)] = *c.started;
    if (c.start_failure) processes.start_time_failures.emplace(static_cast<pid_t>(c.pid), *c.start_failure);

    const auto check = os::identify_process(signaller, processes, engine, c.pid, recorded);

    EXPECT_EQ(check.identity, c.identity);
    // One probe for a PID worth asking about, none for those refused by number alone. The probe
    // counts in sent but not in signals(), which has to stay empty: judging a process must not
    // disturb it.
    EXPECT_EQ(signaller.sent.size(), c.probe ? 1u : 0u);
    EXPECT_TRUE(signaller.signals().empty());
    // Each case that expects Recorded also scripts a probe, so the dereference holds. For another
    // user's process the liveness stays Unverifiable even though the identity is proven.
    if (c.identity == Identity::Recorded) {
      EXPECT_EQ(check.liveness, c.probe->liveness);
    }
  }
}

TEST(IdentityTest, GroupProbeOutlivesTheLeader) {
  ReapOrphans orphans;
  // The exec makes the shell itself into the second sleep, so the group has exactly two members:
  // the leader, sleep 61, and its child, sleep 60.
  auto child = spawn_shell_group("sleep 60 & exec sleep 61");
  ASSERT_TRUE(child) << child.error().to_string();
  os::ChildGuard guard(child->pid, true);
  os::LinuxSignaller signaller;
  os::LinuxProcessTable table;
  std::vector<pid_t> members;
  ASSERT_TRUE(wait_until([&] {
    auto snapshot = table.snapshot();
    // Each poll starts from an empty list. Otherwise two polls that both saw just the leader would
    // add up to two members and end the wait too early.
    members.clear();
    if (snapshot) {
      for (const auto& e : snapshot->entries()) {
        if (e.pgrp == child->pid) members.push_back(e.pid);
      }
    }
    return members.size() == 2;
  }));

  ASSERT_TRUE(signaller.signal_process(child->pid, SIGKILL));
  // The leader has to be reaped before the probes, because as a zombie it would still answer
  // signal 0 and count as Alive.
  ASSERT_TRUE(guard.wait());
  EXPECT_EQ(signaller.probe(child->pid).liveness, Liveness::Gone);
  EXPECT_EQ(signaller.probe_group(child->pid).liveness, Liveness::Alive);

  ASSERT_TRUE(signaller.signal_group(child->pid, SIGKILL));
  // The other sleep was orphaned by the leader's death and came to this process as subreaper, so
  // it can be reaped here. Until then its zombie keeps the group in existence and the probe would
  // not find it Gone.
  for (pid_t m : members) {
    if (m != child->pid) (void)os::reap(m);
  }
  auto gone = signaller.probe_group(child->pid);
  EXPECT_EQ(gone.liveness, Liveness::Gone);
  EXPECT_EQ(gone.error, os::Errno{ESRCH});

  // kill(-1, 0) would answer for every process, kill(0, 0) for the engine's group.
  for (std::int64_t pgid : {std::int64_t{0}, std::int64_t{1}, std::int64_t{getpgrp()}, std::int64_t{4294967295}}) {
    // 4294967295 narrowed to a 32-bit pid_t would become -1, so the range has to be checked on the
    // wide value.
    EXPECT_EQ(signaller.probe_group(pgid).liveness, Liveness::Unverifiable) << pgid;
  }
}

// A service that printed a line and exited stayed Running forever: its
// unreaped zombie still answered signal 0 under its own start time.
TEST(IdentityTest, ZombieIsNeverTheRecordedProcess) {
  os::SpawnOptions options;
  options.program = "true";
  const auto recorded = utils::now_utc();
  auto child = os::spawn(options);
  ASSERT_TRUE(child) << child.error().to_string();
  os::ChildGuard guard(child->pid, false);
  ASSERT_TRUE(wait_until([&] {
    auto stat = stat_of(child->pid);
    return stat && stat->is_zombie();
  }));
  os::LinuxSignaller signaller;
  os::LinuxProcessTable table;
  // Shows that the probe alone cannot tell: the zombie counts as Alive, and its start fits the
  // record too. The Gone below can therefore come just from its state.
  ASSERT_EQ(signaller.probe(child->pid).liveness, Liveness::Alive);

  const auto check = os::identify_process(signaller, table, os::EngineIdentity::current(), child->pid, recorded);

  EXPECT_EQ(check.identity, Identity::Gone);
  EXPECT_TRUE(check.zombie);
  EXPECT_EQ(check.parent, ::getpid());
}

// A launcher that forks its worker and exits: judged by its leader alone the
// instance was dead, its marker dropped and a second copy started on every
// pass, while the stop refused to signal the group that was left.
TEST(InstanceLivenessTest, GroupOutlivingItsLeaderIsItsOwnOnlyWhenProvablySo) {
  const auto boot = utils::Timestamp(std::chrono::seconds(1765800000));
  const auto recorded = boot + 2h;
  using os::InstanceLiveness;
  struct Case {
    const char* name;
    bool leader_alive;
    bool leader_zombie;
    std::vector<os::ProcessEntry> others;  // the table besides the leader
    std::map<pid_t, utils::Timestamp> started;
    utils::Timestamp recorded_start;
    InstanceLiveness liveness;
    bool stranger;
    std::vector<pid_t> members;
    std::optional<pid_t> unreadable_start = std::nullopt;
    int unreadable_errno = EACCES;
  };
  auto member = [](pid_t pid, char state = 'S') { return os::ProcessEntry{pid, 1, state, 500, 0, "sh"}; };
  // A group without its leader is the instance's own if every living member started after the
  // record and the record is from this boot. With a record at boot - 1h, a member started at boot
  // + 1s is later than the record, so only the comparison with the boot time exposes it. One older
  // member makes the whole group a stranger's, 501 included. A refused read gives Unknown, an
  // unparsable one counts against the group.
  const Case cases[] = {
      {"leader runs", true, false, {member(501)}, {{501, recorded}}, recorded, InstanceLiveness::Alive, false, {}},
      {"leader and group gone", false, false, {}, {}, recorded, InstanceLiveness::Ended, false, {}},
      {"zombie leader alone", true, true, {}, {}, recorded, InstanceLiveness::Ended, false, {}},
      {"only zombies left", false, false, {member(501, 'Z')}, {{501, recorded}}, recorded, InstanceLiveness::Ended,
       false, {}},
      {"its worker runs on", false, false, {member(501), member(502)}, {{501, recorded + 1s}, {502, recorded + 3s}},
       recorded, InstanceLiveness::AliveWithoutLeader, false, {501, 502}},
      {"zombie leader, worker runs", true, true, {member(501)}, {{501, recorded + 1s}}, recorded,
       InstanceLiveness::AliveWithoutLeader, false, {501}},
      {"recorded before this boot", false, false, {member(501)}, {{501, boot + 1s}}, boot - 1h,
       InstanceLiveness::Ended, true, {}},
      {"a member older than the record", false, false, {member(501), member(502)},
       {{501, recorded + 1s}, {502, recorded - 1h}}, recorded, InstanceLiveness::Ended, true, {}},
      {"a member's start refused", false, false, {member(501)}, {}, recorded, InstanceLiveness::Unknown, false, {},
       501},
      {"a member's start unparsable", false, false, {member(501)}, {}, recorded, InstanceLiveness::Ended, true, {},
       501, EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto signaller = std::make_shared<testing::FakeSignaller>();
    auto processes = std::make_shared<testing::FakeProcessTable>();
    processes->boot_seconds = 1765800000;
    processes->processes = c.others;
    processes->start_times = c.started;
    // The leader's start always equals the record, so the cases with a leader turn on whether it
    // is a zombie.
    processes->start_times[500] = c.recorded_start;
    if (c.leader_alive) {
      signaller->alive.insert(500);
      processes->processes.push_back(os::ProcessEntry{500, 7, c.leader_zombie ? 'Z' : 'S', 500, 0, "launcher"});
    }
    for (const auto& e : c.others) {
      // A zombie member is left out of the living but stays in the group, so a group of zombies
      // alone still has to be judged Ended.
      if (!e.is_zombie()) signaller->alive.insert(e.pid);
      signaller->members[500].insert(e.pid);
    }
    if (c.unreadable_start) {
      processes->start_time_failures.emplace(*c.unreadable_start, error::IoError::from_errno(c.unreadable_errno));
    }
    // The check gets just the process table and the signaller. The engine is 7, well away from 500
    // to 502, so the rule against its own PID and group does not interfere.
    const os::System system{nullptr, processes, signaller, nullptr, os::EngineIdentity{7, 7}};

    const auto check = os::check_instance(system, 500, c.recorded_start);

    EXPECT_EQ(check.liveness, c.liveness);
    EXPECT_EQ(check.stranger_group, c.stranger);
    // Members are listed only for AliveWithoutLeader. For a stranger's group the list stays empty,
    // so a caller has no PIDs there to act on.
    EXPECT_EQ(check.members, c.members);
    EXPECT_TRUE(signaller->signals().empty());
  }
}

// What lets a pass skip /proc: a watch of a live child, had only for the
// recorded process, turns exited once the child has ended.
TEST(ExitWatchTest, WatchOfTheRecordedChildSeesItsExit) {
  os::SpawnOptions options;
  options.program = "sleep";
  options.args = {"60"};
  const auto started = utils::now_utc();
  auto child = os::spawn(options);
  ASSERT_TRUE(child) << child.error().to_string();
  os::ChildGuard guard(child->pid, false);
  const auto system = os::System::linux_system();

  EXPECT_FALSE(os::ExitWatch::open(system, child->pid, started - 1h)) << "another process's start";
  // Everything but the process table stays real, so the refusal below comes from the table and not
  // from the child or its start time.
  auto fake_table = system;
  fake_table.processes = std::make_shared<testing::FakeProcessTable>();
  EXPECT_FALSE(os::ExitWatch::open(fake_table, child->pid, started)) << "a table that watches no exits";

  auto watch = os::ExitWatch::open(system, child->pid, started);
  ASSERT_TRUE(watch);
  EXPECT_TRUE(watch->clock_steady());
  // The answer holds one flag for each watch passed in.
  EXPECT_EQ(os::exited({&*watch}), std::vector<bool>{false});
  // The child is reaped as well as killed, so its PID no longer exists when the watch is asked
  // again. The watch, opened while the child lived, still has to report the exit.
  guard.kill_and_reap();
  EXPECT_EQ(os::exited({&*watch}), std::vector<bool>{true});
}

}  // namespace
}  // namespace brindle::os_test
