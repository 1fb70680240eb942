/*
 * Tests the reading of process data from /proc at two levels. Parsers get literal text, including
 * cut, malformed and misleading lines, and must answer nullopt or false rather than guess. The
 * live table is then held against what the kernel reports about this process and against small
 * process trees started here. A freshly spawned shell needs time to fork, so the tree test polls
 * snapshots until the grandchild shows up.
 */
#include "utils/os/process_table.hpp"

#include <gtest/gtest.h>

#include "os_test_helpers.hpp"
#include "utils/os/socket_table.hpp"

namespace brindle::os_test {
namespace {

// Everything after the command name, up to and past the start time (field 22).
constexpr const char* kTail = " 1 1234 1234 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0 98765 12345678 300 18446744073709551615\n";

// Number and name arrive as one string so that a case can damage either. The tail brings its own
// leading blank: "10 ()" with 'D' becomes "10 () D 1 1234 1234 ...".
std::string stat_line(const std::string& pid_and_comm, char state) {
  return pid_and_comm + " " + state + kTail;
}

TEST(ParseProcStatTest, Lines) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<os::ProcessEntry> expected;
  };
  // The constants 1, 1234 and 98765 are those of kTail, so a parser that miscounts the fields
  // after the name yields an entry that compares unequal.
  auto entry = [](pid_t pid, std::string comm, char state) {
    return os::ProcessEntry{pid, 1, state, 1234, 98765, std::move(comm), 1234};
  };
  // The name runs from the first opening to the last closing parenthesis: "8 ((a) b))" gives "(a)
  // b)", and the state is read after that. Stopping at the first closing one would take the state
  // from inside the name. The two-letter case replaces offset 6, where "5 (a) S" has its state.
  const Case cases[] = {
      {"plain", stat_line("1234 (server)", 'S'), entry(1234, "server", 'S')},
      {"blank in name", stat_line("77 (my server)", 'R'), entry(77, "my server", 'R')},
      {"parentheses in name", stat_line("8 ((a) b))", 'Z'), entry(8, "(a) b)", 'Z')},
      // A name crafted to look like the fields that follow it.
      {"fields faked in name", stat_line("9 (x) R 99 99)", 'S'), entry(9, "x) R 99 99", 'S')},
      {"empty name", stat_line("10 ()", 'D'), entry(10, "", 'D')},
      {"cut short", "1234 (server) S 1 1234 1234", std::nullopt},
      {"no name", std::string("1234 S") + kTail, std::nullopt},
      {"pid not a number", stat_line("12x (server)", 'S'), std::nullopt},
      {"ppid not a number", "5 (a) S x 1234 1234 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 98765 1", std::nullopt},
      {"state of two letters", stat_line("5 (a)", 'S').replace(6, 1, "SS"), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(os::parse_proc_stat(c.text), c.expected) << c.name;
  }
}

// An entry counts only if it starts the block or follows a NUL, and ends at a NUL or at the end of
// the block. A plain substring search would wrongly accept "MARK=ab" and the tail of "XMARK=abc".
TEST(EnvironmentHoldsTest, MatchesWholeEntriesOnly) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NULs; built from a bare literal, the string would end after
  // "HOME=/root".
  const std::string environ = "HOME=/root\0MARK=abc\0EMPTY=\0"s;
  struct Case {
    const char* name;
    std::string environ;
    std::string entry;
    bool expected;
  };
  const Case cases[] = {
      {"present", environ, "MARK=abc", true},
      {"first", environ, "HOME=/root", true},
      {"empty value", environ, "EMPTY=", true},
      {"other value", environ, "MARK=abd", false},
      {"a prefix of the value", environ, "MARK=ab", false},
      {"value longer", environ, "MARK=abcd", false},
      {"inside another entry", "XMARK=abc\0"s, "MARK=abc", false},
      {"last without its NUL", "A=1\0MARK=abc"s, "MARK=abc", true},
      // What a program left after writing its title over its environment.
      {"overwritten", "nginx: master process\0\0\0"s, "MARK=abc", false},
      {"empty", "", "MARK=abc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(os::environment_holds(c.environ, c.entry), c.expected) << c.name;
}

TEST(ParseRealUidTest, TakesTheFirstOfTheUidLine) {
  // The four numbers are the real, effective, saved and filesystem user. Here only the real one is
  // 1000, so taking any other would give 0.
  EXPECT_EQ(os::parse_real_uid("Name:\tsleep\nUid:\t1000\t0\t0\t0\nGid:\t5\t5\t5\t5\n"), 1000u);
  EXPECT_EQ(os::parse_real_uid("Uid:\t0\t0\t0\t0"), 0u);
  EXPECT_EQ(os::parse_real_uid("Name:\tx\nGid:\t5\n"), std::nullopt);
  EXPECT_EQ(os::parse_real_uid("Uid:\tx\t0\n"), std::nullopt);
}

TEST(ProcessTableTest, ReadsTheEnvironmentAndUserOfThisProcess) {
  os::LinuxProcessTable table;
  auto environ = table.environment(getpid());
  ASSERT_TRUE(environ) << environ.error().to_string();
  // Compared byte for byte, separating NULs included. Both sides read the block the process was
  // started with.
  EXPECT_EQ(*environ, read_text("/proc/self/environ"));
  auto uid = table.real_uid(getpid());
  ASSERT_TRUE(uid) << uid.error().to_string();
  EXPECT_EQ(*uid, getuid());
  // There is no /proc/0, and that must come back as an error, not as an empty environment.
  EXPECT_FALSE(table.environment(0));
}

TEST(ProcessTableTest, SnapshotShowsThisProcess) {
  os::LinuxProcessTable table;
  auto snapshot = table.snapshot();
  ASSERT_TRUE(snapshot) << snapshot.error().to_string();
  const auto* self = snapshot->find(getpid());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->ppid, getppid());
  EXPECT_EQ(self->pgrp, getpgrp());
  // The process is running at the moment it reads its own entry, so no sleeping state can appear.
  EXPECT_EQ(self->state, 'R');
  EXPECT_GT(self->start_time, 0u);
  // The comm file ends in a newline that the entry lacks, hence the cut to the entry's length.
  EXPECT_EQ(self->comm, read_text("/proc/self/comm").substr(0, self->comm.size()));
  EXPECT_EQ(snapshot->find(0), nullptr);
}

TEST(ProcessTableTest, ChildrenOfListsDirectChildrenOnly) {
  ReapOrphans orphans;
  // The background job makes the shell fork instead of becoming the sleep itself, which gives
  // exactly one grandchild.
  auto child = spawn_shell_group("sleep 60 & wait");
  ASSERT_TRUE(child) << child.error().to_string();
  os::ChildGuard guard(child->pid, true);

  os::LinuxProcessTable table;
  std::optional<os::ProcessSnapshot> snapshot;
  // A failed snapshot counts as not yet. The last one taken stays in the outer variable, so all
  // checks below look at a single moment.
  ASSERT_TRUE(wait_until([&] {
    auto taken = table.snapshot();
    if (!taken) return false;
    snapshot = std::move(*taken);
    return !snapshot->children_of(child->pid).empty();
  }));
  auto grandchildren = snapshot->children_of(child->pid);
  // Must stop the test on failure, because front() below needs an element.
  ASSERT_EQ(grandchildren.size(), 1u);
  auto mine = snapshot->children_of(getpid());
  EXPECT_NE(std::find(mine.begin(), mine.end(), child->pid), mine.end());
  EXPECT_EQ(std::find(mine.begin(), mine.end(), grandchildren.front()), mine.end());
  EXPECT_TRUE(snapshot->children_of(grandchildren.front()).empty());
}

// /proc entries vanish while they are read: a process that exits between the
// directory listing and the read of its files must be passed over, never
// fail the whole table.
TEST(ProcessTableTest, TablesStayReadableWhileProcessesComeAndGo) {
  // The shell's current child outlives the group kill as an orphan.
  ReapOrphans orphans;
  // Each round forks a short-lived process, so /proc entries keep appearing and vanishing during
  // the loop below.
  auto churn = spawn_shell_group("while :; do /bin/true; done");
  ASSERT_TRUE(churn) << churn.error().to_string();
  os::ChildGuard guard(churn->pid, true);

  os::LinuxProcessTable processes;
  os::LinuxSocketTable sockets;
  // The race is a matter of timing; a hundred rounds of both tables give it many chances to occur.
  for (int i = 0; i < 100; ++i) {
    auto snapshot = processes.snapshot();
    ASSERT_TRUE(snapshot) << snapshot.error().to_string();
    auto listed = sockets.list();
    ASSERT_TRUE(listed) << listed.error().to_string();
  }
}

}  // namespace
}  // namespace brindle::os_test
