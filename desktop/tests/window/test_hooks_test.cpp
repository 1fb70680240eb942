// The test program's hooks against another user of the machine: the control
// socket serves this user alone, and a hook directory that is not this
// user's own (a link, another owner, open to others) turns every hook off.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "support/desktop_app.hpp"
#include "support/desktop_session.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "test_hooks/server.hpp"

namespace brindle::desktop::testing {
namespace {

namespace fs = std::filesystem;
using ::brindle::testing::eventually;
using ::brindle::testing::read_file;
using ::brindle::testing::write_file;
using namespace std::chrono_literals;

constexpr uid_t kOtherUser = 12345;

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// One request to `socket` from another uid that keeps the right to pass file
// modes, as any uid passed the 0777 socket the hooks once made: only the
// peer's uid can tell it from the user.
std::optional<std::string> request_as_another_user(const fs::path& socket, const Json& request) {
  const std::string client =
      "import socket, sys\n"
      "s = socket.socket(socket.AF_UNIX)\n"
      "s.connect(sys.argv[1])\n"
      // The refusal comes before the request is read, and may close the
      // connection while the request is still being sent.
      "try:\n"
      "    s.sendall(sys.argv[2].encode() + b'\\n')\n"
      "except OSError:\n"
      "    pass\n"
      "print(s.makefile().readline(), end='')\n";
  return run_tool(fmt::format("setpriv --reuid={0} --regid={0} --clear-groups --inh-caps=+dac_override "
                              "--ambient-caps=+dac_override python3 -c {1} {2} {3}",
                              kOtherUser, quoted(client), quoted(socket.string()), quoted(request.dump())));
}

Json spawn_touch(const fs::path& file) { return {{"op", "spawn_child"}, {"argv", {"/usr/bin/touch", file.string()}}}; }

TEST(TestHooks, AnotherUsersSpawnChildIsRefused) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  DesktopApp app;
  ASSERT_TRUE(app.wait_until_ready()) << app.err();
  const fs::path socket = app.hook_dir() / "control.sock";
  EXPECT_EQ(fs::status(socket).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  ::brindle::testing::TempDir dir;
  const auto answer = request_as_another_user(socket, spawn_touch(dir / "by-another-user"));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(Json::parse(*answer), (Json{{"ok", false}, {"error", std::string(shell::kPeerNotThisUser)}}));
  // The user's own request runs its program: what was refused was the uid.
  EXPECT_EQ(app.request(spawn_touch(dir / "by-the-user")).value("ok", false), true);
  EXPECT_TRUE(eventually([&] { return fs::exists(dir / "by-the-user"); }, 60s));
  EXPECT_FALSE(fs::exists(dir / "by-another-user"));
}

// A hook directory made before the application starts, with its record
// files linked to a file of the user's and an answer planted.
struct SquattedDirectory {
  std::string name;
  uid_t owner;            // kOtherUser or this user
  fs::perms mode;
  bool reached_by_a_link;  // BRINDLE_TEST_HOOK_DIR names a link to it
};

class SquattedHookDirectory : public ::testing::TestWithParam<SquattedDirectory> {};

TEST_P(SquattedHookDirectory, ASquattedHookDirectoryIsIgnoredAndNothingIsWrittenThroughItsLinks) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  const auto& c = GetParam();
  ::brindle::testing::TempDir dir;
  const fs::path users_file = dir / "users-file";
  write_file(users_file, "");
  const fs::path squatted = dir / "squatted";
  fs::create_directory(squatted);
  for (const char* record : {"hooks.jsonl", "log.jsonl", "window_events.jsonl", "dialogs.jsonl"}) {
    fs::create_symlink(users_file, squatted / record);
  }
  write_file(squatted / "dialog-answers", "yes\nyes\nyes\n");
  ASSERT_EQ(::lchown(squatted.c_str(), c.owner, c.owner), 0);
  fs::permissions(squatted, c.mode, fs::perm_options::replace);
  fs::path hook_dir = squatted;
  if (c.reached_by_a_link) {
    hook_dir = dir / "hooks";
    fs::create_directory_symlink(squatted, hook_dir);
  }

  AppOptions options;
  options.hook_dir = hook_dir;
  DesktopApp app(options);
  const std::string off = fmt::format(shell::kHooksOff, hook_dir.string()) + "\n";
  EXPECT_TRUE(eventually([&] { return own_lines(app.err()).find(off) != std::string::npos; }, 60s)) << app.err();
  // Its window made, the application would have written its first records.
  ASSERT_TRUE(eventually([] { return !windows_named("Brindle").empty(); }, 90s)) << app.err();
  EXPECT_EQ(read_file(users_file), "");
  EXPECT_FALSE(fs::exists(squatted / "control.sock"));
  const std::string err = own_lines(app.err());
  EXPECT_EQ(err.find(off), err.rfind(off)) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Directories, SquattedHookDirectory,
    ::testing::Values(SquattedDirectory{"AnotherUsersOpenToAll", kOtherUser, fs::perms::all, false},
                      SquattedDirectory{"AnotherUsersPrivate", kOtherUser, fs::perms::owner_all, false},
                      SquattedDirectory{"TheUsersOpenToAll", ::geteuid(), fs::perms::all, false},
                      SquattedDirectory{"TheUsersReachedByALink", ::geteuid(), fs::perms::owner_all, true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace brindle::desktop::testing
