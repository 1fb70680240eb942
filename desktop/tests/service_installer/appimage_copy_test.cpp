// The daemon's unit from a running AppImage: the daemon and its log relay
// copied out of the image's mount into the data directory, against the fake
// systemctl (nothing is started).
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_systemd.hpp"
#include "runtime/runtime.hpp"
#include "service_installer/appimage_copy.hpp"
#include "service_installer/operations.hpp"
#include "support/block_on.hpp"
#include "support/temp_dir.hpp"

namespace brindle::desktop::service_installer {
namespace {

namespace fs = std::filesystem;
using testing::FakeSystemd;
using ::testing::HasSubstr;

// The part of the unit file that names the program, from the line break before it to the first
// argument. In systemd's syntax the "@" makes the second path the argv[0] of the process, so the
// path stands twice: /x/brindle gives ExecStart=@"/x/brindle" "/x/brindle" run. The arguments
// after "run" are not compared here, and the path goes in without escaping, so it must hold no
// quote or backslash.
std::string exec_start_of(const fs::path& program) {
  return "\nExecStart=@\"" + program.string() + "\" \"" + program.string() + "\" run";
}

// File type and permission bits together. lstat does not follow links, so a symlink in place of a
// copy would not pass for a regular file. A missing file gives 0, which equals none of the
// expected modes.
unsigned mode_of(const fs::path& file) {
  struct stat st {};
  return ::lstat(file.c_str(), &st) == 0 ? st.st_mode : 0;
}

// A plain directory plays the image's mount and holds the three programs side by side. The
// environment is left to the tests: without APPIMAGE and APPDIR set, the layout alone does not
// make the program part of an image.
struct AppImageFixture : ::testing::Test {
  AppImageFixture() {
    appdir = systemd.root() / "mount";
    program = systemd.copy_program(BRINDLED_PATH, "mount/usr/lib/brindle/brindle");
    relay = systemd.copy_program(fs::path(BRINDLED_PATH).parent_path() / "brindle-log-relay",
                                 "mount/usr/lib/brindle/brindle-log-relay");
    fetch = systemd.copy_program(fs::path(BRINDLED_PATH).parent_path() / "brindle-fetch",
                                 "mount/usr/lib/brindle/brindle-fetch");
  }
  OperationResult install(const fs::path& file) {
    return brindle::testing::block_on(rt, install_daemon_service(file, systemd.detector()));
  }

  // Declared before the runtime, so it is destroyed after it: the environment is restored when the
  // runtime is already gone.
  FakeSystemd systemd;
  runtime::Runtime rt{runtime::RuntimeOptions{1, 1}};
  fs::path appdir, program, relay, fetch;
};

TEST_F(AppImageFixture, DaemonBelowTheMountIsCopiedOutAndEachInstallRefreshesBoth) {
  systemd.set_env("APPIMAGE", systemd.root() / "Brindle.AppImage");
  systemd.set_env("APPDIR", appdir);
  const fs::path bin = systemd.data_dir() / "bin";
  ASSERT_EQ(appimage_daemon_dir(), bin);
  // The first round copies into a data directory that has no bin yet. It ends by overwriting the
  // copies with "stale", so the content check of the second round passes only if the install
  // replaced files that were already there.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto installed = install(program);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_THAT(brindle::testing::read_file(systemd.unit_file()), HasSubstr(exec_start_of(bin / "brindle")));
    for (const auto& [copy, from] : {std::pair{bin / "brindle", program}, std::pair{bin / "brindle-log-relay", relay},
                                     std::pair{bin / "brindle-fetch", fetch}}) {
      EXPECT_EQ(mode_of(copy), S_IFREG | 0755u) << copy;
      EXPECT_EQ(brindle::testing::read_file(copy), brindle::testing::read_file(from)) << copy;
      // What the next install must put right.
      std::ofstream(copy, std::ios::trunc) << "stale";
    }
    EXPECT_EQ(mode_of(bin), S_IFDIR | 0700u);
  }
  // No temporary file is left beside the copies.
  std::size_t leftovers = 0;
  // The comparison adds 1 for a name that starts with a dot and 0 for the rest; the three copies
  // have no such name.
  for (const auto& entry : fs::directory_iterator(bin)) leftovers += entry.path().filename().string()[0] == '.';
  EXPECT_EQ(leftovers, 0u);
}

// In these cases the unit must name the program where it lies, and no bin directory may appear.
// All cases share one data directory, so a copy made by one case would also show in those after
// it.
TEST_F(AppImageFixture, OnlyAProgramBelowTheRunningImagesDirectoryIsCopied) {
  const fs::path elsewhere = systemd.copy_program(BRINDLED_PATH, "opt/brindle");
  struct Case {
    std::string name;
    std::optional<std::string> appimage;
    std::optional<fs::path> appdir;
    fs::path program;
  };
  // nullopt unsets the variable, while "" leaves it set but empty. In the last case
  // root/mount/usr/lib/brindle/brindle begins with the text root/mou but is not below that
  // directory, so a comparison of plain strings would wrongly copy it.
  const Case cases[] = {
      {"no APPIMAGE", std::nullopt, appdir, program},
      {"empty APPIMAGE", "", appdir, program},
      {"no APPDIR", "/x/Brindle.AppImage", std::nullopt, program},
      {"outside APPDIR", "/x/Brindle.AppImage", appdir, elsewhere},
      // A sibling whose name only starts like the mount's.
      {"beside APPDIR", "/x/Brindle.AppImage", systemd.root() / "mou", program},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // set_env can only give a variable a value, so the cases that need it absent use setenv and
    // unsetenv directly.
    if (c.appimage) {
      ::setenv("APPIMAGE", c.appimage->c_str(), 1);
    } else {
      ::unsetenv("APPIMAGE");
    }
    if (c.appdir) {
      ::setenv("APPDIR", c.appdir->c_str(), 1);
    } else {
      ::unsetenv("APPDIR");
    }
    const auto installed = install(c.program);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_THAT(brindle::testing::read_file(systemd.unit_file()), HasSubstr(exec_start_of(c.program)));
    EXPECT_FALSE(fs::exists(systemd.data_dir() / "bin"));
  }
  ::unsetenv("APPIMAGE");
  ::unsetenv("APPDIR");
}

// The daemon itself is present and could be copied, yet a missing companion must fail the whole
// install. The message names the source path inside the mount, and no unit is left that would
// start an incomplete set.
TEST_F(AppImageFixture, ImageWithoutTheRelayFailsTheInstallNamingIt) {
  systemd.set_env("APPIMAGE", systemd.root() / "Brindle.AppImage");
  systemd.set_env("APPDIR", appdir);
  fs::remove(relay);
  const auto installed = install(program);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), std::string(kInstallFailed) + std::string(kDaemonCopyFailed) + relay.string() +
                                   ": No such file or directory");
  EXPECT_FALSE(fs::exists(systemd.unit_file()));
}

}  // namespace
}  // namespace brindle::desktop::service_installer
