// The restart keeps the PID and standard output, closes inherited
// descriptors, refuses an update root that others could change, and the
// restarted program reaps the children it inherited.
#include "restart/restart.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include "support/background_program.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "utils/os/process_table.hpp"

namespace brindle::desktop::restart {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brindle::testing::BackgroundProgram;
using brindle::testing::TempDir;

// An update root whose current version holds a copy of the probe.
struct ProbeRoot {
  explicit ProbeRoot(const fs::path& root) : root(root) {
    fs::create_directories(root / "versions/1.0.1");
    fs::copy_file(BRINDLE_RESTART_PROBE_PATH, root / "versions/1.0.1/brindle-desktop");
    fs::create_directory_symlink("versions/1.0.1", root / "current");
    fs::permissions(root, fs::perms(0755));
    fs::permissions(root / "versions/1.0.1", fs::perms(0755));
  }
  fs::path start_path() const { return root / "current/brindle-desktop"; }
  fs::path root;
};

std::pair<pid_t, pid_t> children_of_line(const std::string& rest) {
  std::istringstream in(rest);
  pid_t a = 0, b = 0;
  in >> a >> b;
  return {a, b};
}

// Every entry with `parent` as parent that is a zombie.
std::vector<pid_t> zombies_of(pid_t parent) {
  std::vector<pid_t> out;
  auto snapshot = utils::os::LinuxProcessTable().snapshot();
  if (!snapshot) return out;
  for (const auto& e : snapshot->entries()) {
    if (e.ppid == parent && e.is_zombie()) out.push_back(e.pid);
  }
  return out;
}

bool gone(pid_t pid) {
  auto snapshot = utils::os::LinuxProcessTable().snapshot();
  return snapshot && snapshot->find(pid) == nullptr;
}

TEST(RestartTest, SamePidAndOutputAndInheritedChildrenAreReaped) {
  TempDir dir;
  ProbeRoot root(dir / "root");
  BackgroundProgram probe(root.start_path().native(), {}, dir.path(), "probe");
  auto children = probe.wait_for_line("children ");
  ASSERT_TRUE(children) << probe.out() << probe.err();
  auto restarted = probe.wait_for_line("generation 1 pid ");
  ASSERT_TRUE(restarted) << probe.out() << probe.err();
  EXPECT_EQ(*restarted, std::to_string(probe.pid()));
  ASSERT_TRUE(probe.wait_for_line("descriptor "));
  EXPECT_EQ(probe.out(), fmt::format("inherited 0\ngeneration 0 pid {0}\nchildren {1}\nbefore restart\n"
                                     "inherited 2\ngeneration 1 pid {0}\ndescriptor closed\n",
                                     probe.pid(), *children));

  const auto [service, relay] = children_of_line(*children);
  ASSERT_EQ(::kill(service, SIGKILL), 0);
  ASSERT_EQ(::kill(relay, SIGKILL), 0);
  // Reaped, not merely ended: no zombie of the probe's is left.
  EXPECT_TRUE(brindle::testing::eventually([&] { return gone(service) && gone(relay); }))
      << "zombies: " << zombies_of(probe.pid()).size();
  EXPECT_TRUE(zombies_of(probe.pid()).empty());
  probe.signal(SIGTERM);
  EXPECT_TRUE(probe.wait());
}

TEST(RestartTest, WithoutTheReaperInheritedChildrenStayZombies) {
  TempDir dir;
  ProbeRoot root(dir / "root");
  BackgroundProgram probe(root.start_path().native(), {"--no-reaper"}, dir.path(), "probe");
  auto children = probe.wait_for_line("children ");
  ASSERT_TRUE(children) << probe.out() << probe.err();
  ASSERT_TRUE(probe.wait_for_line("descriptor ")) << probe.out() << probe.err();
  const auto [service, relay] = children_of_line(*children);
  ::kill(service, SIGKILL);
  ::kill(relay, SIGKILL);
  EXPECT_TRUE(brindle::testing::eventually([&] { return zombies_of(probe.pid()).size() == 2; }));
  probe.signal(SIGTERM);
  EXPECT_TRUE(probe.wait());
}

// The window's web engine starts threads at any moment and ends the process
// when one cannot be started: a restart from another thread must not make
// the kernel refuse them.
TEST(RestartTest, ThreadsStartedDuringTheExecDoNotEndTheProcess) {
  TempDir dir;
  ProbeRoot root(dir / "root");
  BackgroundProgram probe(root.start_path().native(), {"--starting-threads", "100"}, dir.path(), "probe");
  EXPECT_EQ(probe.wait(), 0) << probe.out() << probe.err();
  EXPECT_EQ(probe.out(), "restarted 100 times\n") << probe.err();
}

TEST(RestartTest, GroupWritableCurrentIsRefusedBeforeTheExec) {
  TempDir dir;
  ProbeRoot root(dir / "root");
  fs::permissions(root.root / "versions/1.0.1", fs::perms(0775));
  BackgroundProgram probe(root.start_path().native(), {}, dir.path(), "probe");
  auto failed = probe.wait_for_line("restart failed: ");
  ASSERT_TRUE(failed) << probe.out() << probe.err();
  EXPECT_EQ(*failed, fmt::format("refusing to restart from '{}': it is writable by group or others",
                                 (root.root / "current").native()));
  EXPECT_EQ(probe.wait(), 3);
}

TEST(RestartTest, UpdateRootChecks) {
  struct Case {
    std::string name;
    mode_t root_mode;
    mode_t version_mode;
    bool foreign_version;  // the version directory belongs to another user
    std::string refused;   // the path refused, relative to the root; empty: allowed
    std::string why;
  };
  const Case cases[] = {
      {"private", 0755, 0755, false, "", ""},
      {"root writable by group", 0775, 0755, false, ".", "it is writable by group or others"},
      {"root writable by others", 0757, 0755, false, ".", "it is writable by group or others"},
      {"current writable by group", 0755, 0775, false, "current", "it is writable by group or others"},
      {"current another user's", 0755, 0755, true, "current", "it does not belong to this user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.foreign_version && ::geteuid() != 0) continue;  // only root can give a directory away
    TempDir dir;
    ProbeRoot root(dir / "root");
    fs::permissions(root.root, fs::perms(c.root_mode));
    fs::permissions(root.root / "versions/1.0.1", fs::perms(c.version_mode));
    if (c.foreign_version) {
      ASSERT_EQ(::chown((root.root / "versions/1.0.1").c_str(), 65534, 65534), 0);
    }
    auto checked = check_update_root(root.start_path());
    if (c.refused.empty()) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      const fs::path refused = c.refused == "." ? root.root : root.root / c.refused;
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), fmt::format("refusing to restart from '{}': {}", refused.native(), c.why));
    }
  }
  // Outside an update root nothing is checked (a build tree may be shared).
  TempDir build;
  fs::permissions(build.path(), fs::perms(0777));
  EXPECT_TRUE(check_update_root(build / "brindle-desktop"));
}

}  // namespace
}  // namespace brindle::desktop::restart
