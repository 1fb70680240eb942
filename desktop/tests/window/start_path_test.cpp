// The resource directory of the running application: the start path's
// directory, through an update root's `current` link.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/desktop_app.hpp"
#include "support/desktop_session.hpp"
#include "support/temp_dir.hpp"

namespace brindle::desktop::testing {
namespace {

namespace fs = std::filesystem;

TEST(StartPath, ResourceDirectoryIsTheStartPathsDirectory) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  {
    DesktopApp app;
    ASSERT_TRUE(app.wait_until_ready()) << app.err();
    EXPECT_EQ(app.state().value("resource_dir", ""), fs::path(BRINDLE_DESKTOP_PATH).parent_path().string());
  }
  // An update root: the program in versions/1.0.1, run through current.
  ::brindle::testing::TempDir root;
  fs::create_directories(root / "versions/1.0.1");
  fs::copy_file(BRINDLE_DESKTOP_PATH, root / "versions/1.0.1/brindle-desktop");
  fs::create_directory_symlink("versions/1.0.1", root / "current");
  AppOptions options;
  options.program = root / "current/brindle-desktop";
  DesktopApp app(options);
  ASSERT_TRUE(app.wait_until_ready()) << app.err();
  EXPECT_EQ(app.state().value("resource_dir", ""), (root / "current").string());
}

}  // namespace
}  // namespace brindle::desktop::testing
