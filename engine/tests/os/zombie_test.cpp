#include "utils/os/zombie.hpp"

#include <gtest/gtest.h>

#include "os_test_helpers.hpp"
#include "support/os_fakes.hpp"

namespace brindle::os_test {
namespace {

TEST(PsStatTest, BeginsWithZAfterTrimming) {
  struct Case {
    std::string output;
    bool zombie;
  };
  const Case cases[] = {
      {"Z\n", true},        {"Z+\n", true},  {"  Zs  \n", true}, {"\n\tZ", true},
      {"S\n", false},       {"R+\n", false}, {"", false},       {" \n", false},
      {"\xffZ\n", false},  // the invalid byte becomes U+FFFD, which is not Z
      {"z\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(os::ps_stat_is_zombie(c.output), c.zombie) << '"' << c.output << '"';
  }
}

class ZombieCheckTest : public ::testing::Test {
 protected:
  // A child that has exited and that nobody has reaped yet.
  os::ChildGuard make_zombie() {
    os::SpawnOptions options;
    options.program = "true";
    auto child = os::spawn(options);
    EXPECT_TRUE(child) << child.error().to_string();
    if (!child) return {};
    os::ChildGuard guard(child->pid, false);
    EXPECT_TRUE(wait_until([&] { return stat_of(guard.pid()) && stat_of(guard.pid())->is_zombie(); }));
    return guard;
  }

  os::ChildGuard make_sleeper() {
    os::SpawnOptions options;
    options.program = "sleep";
    options.args = {"60"};
    auto child = os::spawn(options);
    EXPECT_TRUE(child) << child.error().to_string();
    return child ? os::ChildGuard(child->pid, false) : os::ChildGuard();
  }

  TempDir no_ps_;  // a search path without ps
  testing::FakeProcessTable blind_table_;  // lists nothing, so ps alone decides
};

TEST_F(ZombieCheckTest, UnreapedChildIsZombieByTheProcessTable) {
  auto zombie = make_zombie();
  os::LinuxProcessTable table;
  os::LinuxZombieCheck check(table, no_ps_.path().string());
  EXPECT_TRUE(check.is_zombie(zombie.pid()));
}

TEST_F(ZombieCheckTest, PsRecognisesZombieTheTableMissed) {
  auto zombie = make_zombie();
  os::LinuxZombieCheck check(blind_table_);
  EXPECT_TRUE(check.is_zombie(zombie.pid()));
  EXPECT_EQ(blind_table_.snapshots, 1);
}

TEST_F(ZombieCheckTest, UnreadableTableFallsBackToPs) {
  auto zombie = make_zombie();
  blind_table_.failure = error::IoError::from_errno(EACCES);
  os::LinuxZombieCheck check(blind_table_);
  EXPECT_TRUE(check.is_zombie(zombie.pid()));
}

TEST_F(ZombieCheckTest, RunningChildIsNoZombie) {
  auto sleeper = make_sleeper();
  os::LinuxProcessTable table;
  os::LinuxZombieCheck check(table);
  EXPECT_FALSE(check.is_zombie(sleeper.pid()));
}

TEST_F(ZombieCheckTest, PsMissingFromSearchPathLeavesNoZombie) {
  auto zombie = make_zombie();
  os::LinuxZombieCheck check(blind_table_, no_ps_.path().string());
  EXPECT_FALSE(check.is_zombie(zombie.pid()));
}

// ps exits 1 for a PID it cannot find.
TEST_F(ZombieCheckTest, FailingPsLeavesNoZombie) {
  auto sleeper = make_sleeper();
  pid_t pid = sleeper.pid();
  sleeper.kill_and_reap();
  EXPECT_FALSE(os::ps_reports_zombie(pid));
}

// The stop side asks repeatedly while a leader dies: every question needs
// its own snapshot.
TEST_F(ZombieCheckTest, TakesFreshSnapshotPerQuestion) {
  blind_table_.processes = {os::ProcessEntry{4242, 1, 'Z', 4242, 1, "srv"}};
  os::LinuxZombieCheck check(blind_table_, no_ps_.path().string());
  EXPECT_TRUE(check.is_zombie(4242));
  blind_table_.processes.clear();
  EXPECT_FALSE(check.is_zombie(4242));
  EXPECT_EQ(blind_table_.snapshots, 2);
}

}  // namespace
}  // namespace brindle::os_test
