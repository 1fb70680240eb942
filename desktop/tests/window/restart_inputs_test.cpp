// What the entry keeps for the restart, which execs the program in place:
// the arguments it was started with, and a reaper for the children that the
// image before the exec left behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/desktop_app.hpp"
#include "support/desktop_session.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace brindle::desktop::testing {
namespace {

namespace fs = std::filesystem;
using ::brindle::testing::eventually;
using ::brindle::testing::read_file;

TEST(Entry, KeepsItsArgumentsAndReapsTheChildrenOfThePreviousImage) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  // An earlier image: a shell that starts a child and execs the application
  // in its place, as the restart does.
  ::brindle::testing::TempDir dir;
  const auto script = dir / "previous-image";
  const auto child_pid = dir / "child.pid";
  std::ofstream(script) << "#!/bin/sh\nsleep 1 &\necho $! > '" << child_pid.string() << "'\nexec '"
                        << BRINDLE_DESKTOP_PATH << "' \"$@\"\n";
  fs::permissions(script, fs::perms::owner_all);
  AppOptions options;
  options.program = script;
  options.arguments = {"--first", "two words"};
  DesktopApp app(options);
  ASSERT_TRUE(app.wait_until_ready()) << app.err();
  EXPECT_EQ(app.state()["arguments"], Json::array({"--first", "two words"}));

  const std::string pid = read_file(child_pid).substr(0, read_file(child_pid).find('\n'));
  ASSERT_FALSE(pid.empty());
  // A zombie keeps its /proc entry until its parent, the application, reaps it.
  EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + pid); }))
      << read_file(fs::path("/proc") / pid / "stat");
}

}  // namespace
}  // namespace brindle::desktop::testing
