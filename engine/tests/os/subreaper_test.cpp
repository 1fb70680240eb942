#include "utils/os/subreaper.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "os_test_helpers.hpp"
#include "support/namespaces.hpp"

namespace brindle::os_test {
namespace {

// The engine: PID 100 in group 100 of session 90.
constexpr os::EngineIdentity kEngine{100, 100, 90};

os::ProcessEntry entry(pid_t pid, pid_t ppid, pid_t pgrp, pid_t session, char state = 'S') {
  return os::ProcessEntry{pid, ppid, state, pgrp, 0, "p", session};
}

TEST(SubreaperTest, WhatCameToTheEngineAsAnOrphan) {
  struct Case {
    const char* name;
    os::ProcessEntry process;
    bool orphan;
  };
  const Case cases[] = {
      {"a service's leader", entry(200, 100, 200, 90), false},
      {"a helper in the engine's group", entry(201, 100, 100, 90), false},
      {"another session: it called setsid", entry(202, 100, 202, 202), true},
      {"a member its ended leader left", entry(203, 100, 200, 90), true},
      {"a grandchild, not the engine's", entry(204, 202, 202, 202), false},
      {"the engine itself", entry(100, 1, 100, 90), false},
  };
  for (const auto& c : cases) EXPECT_EQ(os::is_orphan_of(c.process, kEngine), c.orphan) << c.name;
}

TEST(SubreaperTest, LineageFollowsParentsAndSkipsZombies) {
  const os::ProcessSnapshot table({entry(200, 100, 200, 200), entry(201, 200, 200, 200), entry(202, 201, 200, 200),
                                   entry(203, 200, 200, 200, 'Z'), entry(204, 203, 200, 200), entry(205, 1, 205, 205)});
  EXPECT_EQ(os::lineage_in(table, {200}), (std::vector<pid_t>{200, 201, 202}));
  EXPECT_EQ(os::lineage_in(table, {203}), std::vector<pid_t>{});
  EXPECT_EQ(os::lineage_in(table, {202, 201, 999}), (std::vector<pid_t>{202, 201}));
  EXPECT_EQ(os::orphans_in(table, os::EngineIdentity{100, 100, 90}).size(), 1u);
}

// A double fork with setsid: the grandchild came back to this process, not
// to init, and was collected here once it ended.
TEST(SubreaperTest, DaemonizedGrandchildComesBackAndIsReaped) {
  BRINDLE_RUN_IN_NAMESPACES();
  ReapOrphans reaper;
  auto spawned = spawn_shell_group("(setsid sleep 1000 &); exit 0");
  ASSERT_TRUE(spawned) << spawned.error().to_string();
  ASSERT_EQ(::waitpid(spawned->pid, nullptr, 0), spawned->pid);
  const auto engine = os::EngineIdentity::current();
  os::LinuxProcessTable table;
  std::vector<os::ProcessEntry> orphans;
  ASSERT_TRUE(wait_until([&] {
    auto snapshot = table.snapshot();
    orphans = snapshot ? os::orphans_in(*snapshot, engine) : std::vector<os::ProcessEntry>{};
    return orphans.size() == 1 && orphans[0].comm == "sleep";
  })) << "awaited the daemonized sleep among this process's children, saw " << orphans.size();
  EXPECT_NE(orphans[0].session, engine.session);

  ASSERT_EQ(::kill(orphans[0].pid, SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] {
    auto snapshot = table.snapshot();
    if (snapshot) os::reap_ended_orphans(*snapshot, engine);
    return ::kill(orphans[0].pid, 0) != 0;
  })) << "awaited the end and collection of PID " << orphans[0].pid;
}

}  // namespace
}  // namespace brindle::os_test
