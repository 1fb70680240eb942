// The start path through an update root's `current` link, and from the
// build tree.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/start_path.hpp"
#include "support/temp_dir.hpp"

namespace brindle::desktop::shell {
namespace {

namespace fs = std::filesystem;
using brindle::testing::TempDir;
using brindle::testing::write_file;

// Builds one small update tree per case in its own temporary directory, asks
// `through_current_link` for the start path of the running program, and compares the answer as
// text. The cases where the path must stay as given matter as much as those where `versions/<x>`
// becomes `current`.
TEST(StartPathTest, GoesThroughTheCurrentLinkOnlyWhenItLeadsToTheSameFile) {
  struct Case {
    std::string name;
    // Made below the temporary directory: files, then links (link -> target).
    std::vector<std::string> files = {};
    // The target is stored in the link as written, so it is relative to the link's own directory:
    // `r/current` -> `versions/1.0.1` leads to `r/versions/1.0.1`.
    std::vector<std::pair<std::string, std::string>> links = {};
    // Here both sides are below the temporary directory, unlike the targets in `links`.
    std::vector<std::pair<std::string, std::string>> hard_links = {};
    std::string running;   // the real path the kernel gives
    std::string expected;  // the start path
  };
  // In the nested case both `r/current/s/versions/2/brindle-desktop` and
  // `r/versions/1/s/current/brindle-desktop` lead to the running file; the second is expected, as
  // its root `r/versions/1/s` is the deeper one.
  const std::vector<Case> cases = {
      {.name = "current names the running version",
       .files = {"r/versions/1.0.1/brindle-desktop"},
       .links = {{"r/current", "versions/1.0.1"}},
       .running = "r/versions/1.0.1/brindle-desktop",
       .expected = "r/current/brindle-desktop"},
      {.name = "deeper inside the version",
       .files = {"r/versions/1.0.1/bin/brindle-desktop"},
       .links = {{"r/current", "versions/1.0.1"}},
       .running = "r/versions/1.0.1/bin/brindle-desktop",
       .expected = "r/current/bin/brindle-desktop"},
      {.name = "current names another version",
       .files = {"r/versions/1.0.1/brindle-desktop", "r/versions/1.0.2/brindle-desktop"},
       .links = {{"r/current", "versions/1.0.2"}},
       .running = "r/versions/1.0.1/brindle-desktop",
       .expected = "r/versions/1.0.1/brindle-desktop"},
      {.name = "no current link",
       .files = {"r/versions/1.0.1/brindle-desktop"},
       .running = "r/versions/1.0.1/brindle-desktop",
       .expected = "r/versions/1.0.1/brindle-desktop"},
      {.name = "current is a directory holding the same file, not a link",
       .files = {"r/versions/1.0.1/brindle-desktop"},
       .hard_links = {{"r/current/brindle-desktop", "r/versions/1.0.1/brindle-desktop"}},
       .running = "r/versions/1.0.1/brindle-desktop",
       .expected = "r/versions/1.0.1/brindle-desktop"},
      {.name = "the innermost update root that fits",
       .files = {"r/versions/1/s/versions/2/brindle-desktop"},
       .links = {{"r/current", "versions/1"}, {"r/versions/1/s/current", "versions/2"}},
       .running = "r/versions/1/s/versions/2/brindle-desktop",
       .expected = "r/versions/1/s/current/brindle-desktop"},
      {.name = "a build tree",
       .files = {"build/desktop/brindle-desktop"},
       .running = "build/desktop/brindle-desktop",
       .expected = "build/desktop/brindle-desktop"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Canonical, because `running` stands for a path with its links already resolved; a temporary
    // directory reached through a link would break that.
    const fs::path base = fs::canonical(dir.path());
    for (const auto& file : c.files) write_file(base / file, "program");
    // Comes after the files: making a link does not create its parent directory, here `r`.
    for (const auto& [link, target] : c.links) fs::create_directory_symlink(target, base / link);
    for (const auto& [link, target] : c.hard_links) {
      fs::create_directories((base / link).parent_path());
      // The same inode under `r/current`, so comparing the files alone would accept this path; the
      // case shows that `current` must also be a link.
      fs::create_hard_link(base / target, base / link);
    }
    // Path equality compares the names, not the files they lead to, so `current` and
    // `versions/1.0.1` count as different.
    EXPECT_EQ(through_current_link(base / c.running), base / c.expected) << c.name;
  }
}

TEST(StartPathTest, FromTheBuildTreeIsTheProgramItselfInItsDirectory) {
  // The kernel's link to the running executable, here the test program.
  const fs::path program = fs::canonical("/proc/self/exe");
  EXPECT_EQ(start_path(), program);
  EXPECT_EQ(resource_dir(), program.parent_path());
  // Read once: the same object every time.
  EXPECT_EQ(&start_path(), &start_path());
}

}  // namespace
}  // namespace brindle::desktop::shell
