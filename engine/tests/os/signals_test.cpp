/*
 * Tests the guard that keeps signals away from the engine, its group, init and numbers that are no
 * valid PID, and then the signaller that applies it. Real children show what a probe answers while
 * a process runs, lies unreaped and is gone, and that a group signal reaches grandchildren.
 * Protected targets are tried with signal 0 only.
 */
#include "utils/os/signals.hpp"

#include <csignal>
#include <vector>

#include <gtest/gtest.h>

#include "os_test_helpers.hpp"

namespace brindle::os_test {
namespace {

using os::Liveness;

TEST(ProtectedPidTest, GuardTable) {
  // The first number is the engine's PID, the second its process group; they differ so that the
  // table can test each on its own.
  const os::EngineIdentity engine{4242, 4200};
  struct Case {
    std::int64_t pid;
    bool protected_pid;
  };
  // The PIDs are 64 bits wide so that values beyond pid_t reach the guard unchanged. Cut to 32
  // bits, 4294967295 would become -1, which kill() takes as every process.
  const Case cases[] = {
      {0, true},            // kill(0) and kill(-0) address the engine's own group
      {1, true},            // init; as a group, every process
      {2, false},
      {4242, true},         // the engine itself
      {4200, true},         // the engine's process group
      {4243, false},
      {-1, true},
      {-4242, true},
      {2147483647, false},  // the largest PID
      {2147483648, true},
      {4294967295, true},   // a u32 -1 in a marker
  };
  for (const auto& c : cases) {
    EXPECT_EQ(os::is_protected_pid(c.pid, engine), c.protected_pid) << c.pid;
  }
}

TEST(ProtectedPidTest, DefaultsToThisProcess) {
  EXPECT_TRUE(os::is_protected_pid(getpid()));
  EXPECT_TRUE(os::is_protected_pid(getpgrp()));
}

// Signal 0 only: were the guard broken, nothing would be delivered to the
// engine's group or to every process on the machine.
TEST(LinuxSignallerTest, RefusesProtectedTargetsWithoutCallingKill) {
  struct Case {
    std::int64_t pid;
    int expected_errno;
  };
  // EINVAL marks numbers that can never name a target, EPERM valid ones that are off limits.
  std::vector<Case> cases = {
      {0, EINVAL}, {-1, EINVAL}, {4294967295, EINVAL}, {2147483648, EINVAL}, {1, EPERM}, {getpid(), EPERM},
  };
  // A group led from outside this PID namespace reads as 0 here.
  if (getpgrp() > 0) cases.push_back({getpgrp(), EPERM});
  os::LinuxSignaller signaller;
  for (const auto& c : cases) {
    auto to_process = signaller.signal_process(c.pid, 0);
    ASSERT_FALSE(to_process) << c.pid;
    EXPECT_EQ(to_process.error().code, c.expected_errno) << c.pid;
    auto to_group = signaller.signal_group(c.pid, 0);
    ASSERT_FALSE(to_group) << c.pid;
    EXPECT_EQ(to_group.error().code, c.expected_errno) << c.pid;
  }
}

// A function that returns a value cannot use ASSERT, so a failed spawn yields a default child, and
// the caller checks the pid before using it.
os::SpawnedChild spawn_sleeper(bool own_group) {
  os::SpawnOptions options;
  options.program = "sleep";
  options.args = {"60"};
  options.own_process_group = own_group;
  auto child = os::spawn(options);
  EXPECT_TRUE(child) << child.error().to_string();
  return child ? std::move(*child) : os::SpawnedChild{};
}

TEST(LinuxSignallerTest, ProbeFollowsTheChildThroughExitAndReap) {
  os::LinuxSignaller signaller;
  auto child = spawn_sleeper(false);
  ASSERT_GT(child.pid, 0);
  os::ChildGuard guard(child.pid, false);

  EXPECT_EQ(signaller.probe(child.pid).liveness, Liveness::Alive);
  ASSERT_TRUE(signaller.signal_process(child.pid, SIGKILL));
  // Delivery of SIGKILL is not yet death. Waiting for the zombie state pins the moment between
  // exit and reap that the next probe is about.
  ASSERT_TRUE(wait_until([&] { return stat_of(child.pid) && stat_of(child.pid)->is_zombie(); }));
  // An exited, unreaped child still answers signal 0.
  EXPECT_EQ(signaller.probe(child.pid).liveness, Liveness::Alive);

  // Only the reap frees the PID; from here on the kernel has nothing under that number and answers
  // ESRCH.
  ASSERT_TRUE(guard.wait());
  auto gone = signaller.probe(child.pid);
  EXPECT_EQ(gone.liveness, Liveness::Gone);
  EXPECT_EQ(gone.error, os::Errno{ESRCH});
  auto again = signaller.signal_group(child.pid, SIGTERM);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), os::Errno{ESRCH});
}

TEST(LinuxSignallerTest, ProbeOutOfRangeMakesNoSystemCall) {
  os::LinuxSignaller signaller;
  // Zero names no process and counts as gone, whereas a number too large for a PID cannot be
  // judged and is unverifiable.
  EXPECT_EQ(signaller.probe(0).liveness, Liveness::Gone);
  auto huge = signaller.probe(4294967295);
  EXPECT_EQ(huge.liveness, Liveness::Unverifiable);
  EXPECT_EQ(huge.error, os::Errno{EINVAL});
}

TEST(LinuxSignallerTest, GroupSignalReachesGrandchildren) {
  ReapOrphans orphans;
  auto child = spawn_shell_group("sleep 60 & wait");
  ASSERT_TRUE(child) << child.error().to_string();
  os::ChildGuard guard(child->pid, true);

  os::LinuxProcessTable table;
  std::vector<pid_t> grandchildren;
  // A signal sent before the shell has forked would never meet a grandchild, so the test first
  // waits for one.
  ASSERT_TRUE(wait_until([&] {
    auto snapshot = table.snapshot();
    if (snapshot) grandchildren = snapshot->children_of(child->pid);
    return !grandchildren.empty();
  }));
  ASSERT_EQ(grandchildren.size(), 1u);
  pid_t sleeper = grandchildren.front();

  os::LinuxSignaller signaller;
  ASSERT_TRUE(signaller.signal_group(child->pid, SIGTERM));
  // The shell is reaped first: its death is what orphans the sleeper, which this process can only
  // then wait for.
  auto shell = guard.wait();
  ASSERT_TRUE(shell);
  EXPECT_EQ(shell->signal, SIGTERM);
  // Orphaned, it came back to this process.
  auto orphan = os::reap(sleeper);
  ASSERT_TRUE(orphan) << orphan.error().to_string();
  // SIGTERM here proves that the group signal itself reached the sleeper; a sleep that ran out
  // would show no signal.
  EXPECT_EQ(orphan->signal, SIGTERM);
}

TEST(ErrnoTest, TextIsSymbolicNameAndDescription) {
  EXPECT_EQ(os::Errno{EPERM}.to_string(), "EPERM: Operation not permitted");
  EXPECT_EQ(os::Errno{ESRCH}.to_string(), "ESRCH: No such process");
}

}  // namespace
}  // namespace brindle::os_test
