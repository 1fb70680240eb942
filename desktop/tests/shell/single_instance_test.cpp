/*
 * Checks where the files of a running instance live, who may reach them, and how a second start
 * finds the first. instance_directory picks a path from the environment and
 * prepare_instance_directory makes it or refuses what it finds there. acquire_instance then yields
 * either the primary or an empty value, after which notify_primary is the way to reach the one
 * already running. The primary sees such a call through accept_peer, which tells the same user
 * from another. The tests change the environment and the umask of the whole process, so each
 * change is undone, and cases involving another user run only as root.
 */
#include "shell/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace brindle::desktop::shell {
namespace {

namespace fs = std::filesystem;
using brindle::testing::eventually;
using brindle::testing::TempDir;

// Uses lstat so that a link reports itself and not its target. A path that cannot be read gives 0,
// which never equals the 0700 expected by the callers.
mode_t mode_of(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  // Drops the file type but keeps the set-id and sticky bits, so 01700 would not pass for 0700.
  return st.st_mode & 07777;
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied before the change below, because setenv and unsetenv may invalidate the pointer
    // getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that was not set is removed again, not left as an empty string.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(InstanceDirectory, LiesBelowTheRuntimeDirectoryElseTheTemporaryOne) {
  struct Case {
    const char* runtime_dir;
    fs::path expected;
  };
  // brindle-inspect looks for devtools.json in the same directory.
  ScopedEnv tmpdir("TMPDIR", "/var/tmp");
  const fs::path temp = fmt::format("/var/tmp/com.qdx.brindle-{}", getuid());
  // An empty value counts as unset. The fallback name carries the user id, since several users
  // share the temporary directory.
  const Case cases[] = {
      {"/run/user/1000", "/run/user/1000/com.qdx.brindle"},
      {nullptr, temp},
      {"", temp},
      // A relative value would name a directory below wherever the program runs.
      {"run/user", temp},
  };
  for (const auto& c : cases) {
    ScopedEnv env("XDG_RUNTIME_DIR", c.runtime_dir);
    EXPECT_EQ(instance_directory("com.qdx.brindle"), c.expected) << (c.runtime_dir ? c.runtime_dir : "(unset)");
  }
}

TEST(InstanceDirectory, IsMadeOwnerOnlyWhateverTheUmask) {
  TempDir tmp;
  const auto dir = tmp / "instance";
  // This umask also takes the owner's write bit: a directory created with 0700 would end up as
  // 0500. The mode asserted below therefore cannot come from creation alone.
  const mode_t old = ::umask(0277);
  auto prepared = prepare_instance_directory(dir);
  ::umask(old);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(mode_of(dir), 0700u);
  // Preparing it again accepts the directory it made.
  EXPECT_TRUE(prepare_instance_directory(dir));
}

TEST(InstanceDirectory, OneThatAnotherCouldReachIsRefused) {
  TempDir tmp;
  // The link's target is itself owner-only, so that row can be refused only for being a link.
  fs::create_directories(tmp / "target");
  ::chmod((tmp / "target").c_str(), 0700);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  // Each row departs from an owner-only directory in one respect. The modes are set with chmod
  // because the umask would alter those given at creation.
  const Case cases[] = {
      {"group and others may enter", [](const fs::path& p) { fs::create_directory(p); ::chmod(p.c_str(), 0755); }},
      {"a link to an owner-only directory", [&](const fs::path& p) { fs::create_directory_symlink(tmp / "target", p); }},
      {"a file", [](const fs::path& p) { brindle::testing::write_file(p, "x"); }},
      {"sticky", [](const fs::path& p) { fs::create_directory(p); ::chmod(p.c_str(), 01700); }},
  };
  for (const auto& c : cases) {
    const auto dir = tmp / c.name;
    c.make(dir);
    auto prepared = prepare_instance_directory(dir);
    ASSERT_FALSE(prepared) << c.name;
    EXPECT_EQ(prepared.error(), fmt::format("unsafe runtime directory: {}", dir.string())) << c.name;
  }
}

TEST(InstanceDirectory, AnotherUsersDirectoryIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
  TempDir tmp;
  const auto dir = tmp / "instance";
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0700);
  // The mode is already 0700, so ownership is the only thing left to refuse.
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  auto prepared = prepare_instance_directory(dir);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(), fmt::format("unsafe runtime directory: {}", dir.string()));
}

// Without XDG_RUNTIME_DIR another user who made /tmp/com.qdx.brindle-<uid>
// first stopped every start ("unsafe runtime directory", exit 1).
TEST(InstanceDirectory, AnotherUserCannotStopTheStartWithoutARuntimeDirectory) {
  struct Case {
    const char* name;
    bool needs_root;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"another user's", true,
       [](const fs::path& p) {
         fs::create_directory(p);
         ::chmod(p.c_str(), 0700);
         // A failed assertion here leaves only this lambda; the loop below still goes on with the
         // row.
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       }},
      {"others may enter", false, [](const fs::path& p) { fs::create_directory(p); ::chmod(p.c_str(), 0777); }},
      {"a link", false, [](const fs::path& p) { fs::create_directory_symlink("/", p); }},
  };
  for (const auto& c : cases) {
    // Skips this row alone, so the other two still run without root.
    if (c.needs_root && geteuid() != 0) continue;
    TempDir tmp;
    // With no runtime directory the choice falls on TMPDIR, whose usual name is about to be taken.
    // These objects are destroyed in reverse order, so the environment is restored before the
    // directory goes.
    ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
    ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
    ScopedEnv cache("XDG_CACHE_HOME", (tmp / "home/.cache").c_str());
    const fs::path taken = tmp / fmt::format("com.qdx.brindle-{}", getuid());
    c.make(taken);
    // Read without following links and compared at the end: the entry in the way must be left as
    // it was.
    const auto before = fs::symlink_status(taken).permissions();

    const auto dir = instance_directory("com.qdx.brindle");
    EXPECT_EQ(dir, tmp / "home/.cache/com.qdx.brindle-instance") << c.name;
    EXPECT_EQ(avoided_instance_directory("com.qdx.brindle"), std::optional<fs::path>(taken)) << c.name;
    // No row makes home/.cache, so the missing parents have to be created as well.
    auto prepared = prepare_instance_directory(dir);
    ASSERT_TRUE(prepared) << c.name << ": " << prepared.error();
    EXPECT_EQ(mode_of(dir), 0700u) << c.name;
    EXPECT_EQ(fs::symlink_status(taken).permissions(), before) << c.name;
  }
}

TEST(SingleInstance, SecondAcquireIsASecondStartAndReachesThePrimary) {
  TempDir tmp;
  // The result has two layers: an error, or an optional that is empty when another instance
  // already holds the directory.
  auto first = acquire_instance(tmp.path());
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->has_value());
  const auto& primary = **first;
  // With nobody connected accept_peer answers empty at once instead of waiting.
  EXPECT_FALSE(primary.accept_peer().has_value());

  // This try comes from the same process and must still lose, which a lock owned by the process as
  // a whole would not give.
  auto second = acquire_instance(tmp.path());
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->has_value());
  ASSERT_TRUE(notify_primary(tmp.path(), std::chrono::milliseconds(500)));
  EXPECT_EQ(primary.accept_peer(), std::optional<bool>(true));
}

TEST(SingleInstance, CrashedPrimaryLeavesNoLockAndItsSocketIsReplaced) {
  TempDir tmp;
  pid_t child = fork();
  if (child == 0) {
    auto held = acquire_instance(tmp.path());
    // An ordinary exit, with 1 or 2, fails the WIFSIGNALED check below, so a child that never
    // became primary cannot pass for a crashed one.
    if (!held || !held->has_value()) _exit(1);
    ::kill(getpid(), SIGKILL);  // a crash: nothing cleaned up
    _exit(2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  // Without the leftover socket the next acquire would have nothing to replace.
  ASSERT_TRUE(fs::exists(tmp / "instance.sock"));

  auto next = acquire_instance(tmp.path());
  ASSERT_TRUE(next) << next.error();
  ASSERT_TRUE(next->has_value());
  ASSERT_TRUE(notify_primary(tmp.path(), std::chrono::milliseconds(500)));
  EXPECT_EQ((*next)->accept_peer(), std::optional<bool>(true));
}

TEST(SingleInstance, NotifyWithoutAListeningPrimaryGivesUp) {
  TempDir tmp;
  auto notified = notify_primary(tmp.path(), std::chrono::milliseconds(100));
  ASSERT_FALSE(notified);
  EXPECT_NE(notified.error().find("cannot reach the running instance"), std::string::npos);
}

TEST(SingleInstance, PeerOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  TempDir tmp;
  // Reachable for the other user here, as only root could make it so.
  const auto dir = tmp / "open";
  fs::create_directory(dir);
  ::chmod(tmp.path().c_str(), 0755);
  ::chmod(dir.c_str(), 0755);
  // acquire_instance accepts this 0755 directory, which prepare_instance_directory would refuse,
  // so the check of the peer is tested by itself.
  auto acquired = acquire_instance(dir);
  ASSERT_TRUE(acquired && acquired->has_value());
  ::chmod((dir / "instance.sock").c_str(), 0777);

  pid_t child = fork();
  if (child == 0) {
    // The group goes first: once the user id is no longer root's, the process may not change its
    // group.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(3);
    _exit(notify_primary(dir, std::chrono::milliseconds(500)) ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user could not connect";
  const auto& primary = **acquired;
  std::optional<bool> peer;
  // An empty answer means nobody has connected yet, so it is asked again. False is a real answer:
  // a peer came and belongs to another user.
  ASSERT_TRUE(eventually([&] { return (peer = primary.accept_peer()).has_value(); }));
  EXPECT_EQ(peer, std::optional<bool>(false));
}

}  // namespace
}  // namespace brindle::desktop::shell
