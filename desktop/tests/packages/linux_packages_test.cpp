// The deb and the rpm unpacked into a temporary root (never installed), and
// the AppImage, each case in a desktop session of its own (its own network
// namespace and 7333):
// - the package's own program, which has no test hooks: its window, and
//   nothing written where the hooks would write;
// - the tests' program placed in the same unpacked tree, for what only the
//   hooks show: the resource directory, the package kind, the setup flow
//   over the fake manager and the refused in-place update; likewise the
//   tests' AppImage, assembled the same way around the tests' program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "service_installer/fake_systemd.hpp"
#include "support/desktop_app.hpp"
#include "support/desktop_session.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"

namespace brindle::desktop::testing {
namespace {

namespace fs = std::filesystem;
using service_installer::testing::FakeSystemd;
using ::brindle::testing::eventually;
using ::brindle::testing::HttpReply;
using ::brindle::testing::HttpTestServer;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

struct Package {
  std::string kind;
  std::string file;
  // Run in the root it unpacks into.
  std::string unpack;
};

// The kind alone in a failing case's name.
void PrintTo(const Package& package, std::ostream* out) { *out << package.kind; }

const Package kPackages[] = {
    {"deb", BRINDLE_TEST_DEB, "dpkg-deb -x '" BRINDLE_TEST_DEB "' ."},
    {"rpm", BRINDLE_TEST_RPM, "rpm2cpio '" BRINDLE_TEST_RPM "' | cpio -idm --quiet"},
};

// The package unpacked into a temporary root: root()/usr/lib/brindle/...
class UnpackedPackage {
 public:
  explicit UnpackedPackage(const Package& package) {
    const auto done = run_tool("cd '" + root().string() + "' && " + package.unpack + " && echo unpacked");
    EXPECT_EQ(done, std::make_optional(std::string("unpacked\n"))) << package.file;
  }
  const fs::path& root() const { return dir_.path(); }
  fs::path app_dir() const { return root() / "usr/lib/brindle"; }
  // Through the package's link, as the desktop entry's Exec= runs it.
  fs::path launcher() const { return root() / "usr/bin/brindle-desktop"; }

 private:
  ::brindle::testing::TempDir dir_;
};

std::string param_name(const ::testing::TestParamInfo<Package>& info) { return info.param.kind; }

class PackagedProgram : public ::testing::TestWithParam<Package> {};

TEST_P(PackagedProgram, OpensItsWindowWithoutTestHooks) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  UnpackedPackage package(GetParam());
  // The hooks' variables are set (BRINDLE_TEST_HOOK_DIR, BRINDLE_TEST_NO_STARTUP=1):
  // a program without hooks reads neither.
  AppOptions options;
  options.program = package.launcher();
  DesktopApp app(options);
  std::vector<std::string> found;
  ASSERT_TRUE(eventually([&] { return !(found = windows_named("Brindle")).empty(); }, 90s)) << app.err();
  const std::string window = found.front();
  EXPECT_EQ(run_tool("xprop -id " + window + " WM_CLASS"),
            std::make_optional(std::string("WM_CLASS(STRING) = \"brindle-desktop\", \"Brindle\"\n")));
  const auto shot = app.hook_dir().parent_path() / "window.png";
  int colours = 0;
  EXPECT_TRUE(eventually([&] { return (colours = screenshot_colours(window, shot)) > 1; })) << colours << " colours";
  // BRINDLE_TEST_NO_STARTUP=1 is no switch of this program: its embedded
  // engine and API start.
  EXPECT_TRUE(eventually([] { return ::brindle::testing::http_request("http://127.0.0.1:7333/livez").status == 200; }))
      << app.out() << app.err();
  EXPECT_TRUE(fs::is_empty(app.hook_dir()));
}

INSTANTIATE_TEST_SUITE_P(Linux, PackagedProgram, ::testing::ValuesIn(kPackages), param_name);

constexpr std::string_view kDocumentTarget = "/brindleapp/desktop/linux_x86_64/latest.json";

std::string offered_update(const HttpTestServer& server) {
  return Json{{"version", "1.0.2"},
              {"notes", "notes"},
              {"pub_date", "2026-12-01T00:00:00Z"},
              {"platforms",
               {{"linux-x86_64", {{"url", server.url("/app-1.0.2.tar.gz")}, {"signature", "c2lnbmF0dXJl"}}}}}}
      .dump();
}

// {"value": answer} or {"rejected": text}.
Json invoke(const DesktopApp& app, const std::string& name) {
  return app.eval("try { return {value: await window.__BRINDLE_INVOKE__(" + Json(name).dump() +
                  ", {})}; } catch (error) { return {rejected: String(error)}; }");
}

class TestProgramInThePackage : public ::testing::TestWithParam<Package> {};

TEST_P(TestProgramInThePackage, FindsItsKindInstallsTheUnpackedDaemonAndCannotUpdateInPlace) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  const auto& kind = GetParam().kind;
  UnpackedPackage package(GetParam());
  const fs::path program = package.app_dir() / "brindle-desktop";
  fs::copy_file(BRINDLE_DESKTOP_PATH, program, fs::copy_options::overwrite_existing);
  fs::permissions(program, fs::perms(0755));

  FakeSystemd systemd;
  HttpTestServer server;
  server.set(std::string(kDocumentTarget), HttpReply::text(200, offered_update(server)));
  systemd.set_env("BRINDLE_TEST_UPDATE_HOST", fmt::format("http://127.0.0.1:{}", server.port()));
  AppOptions options;
  options.program = package.launcher();
  options.bin_dir = systemd.bin();
  // The start-up check's offer accepted, then its error dismissed.
  options.dialog_answers = {"yes", "ok"};
  DesktopApp app(options);
  ASSERT_TRUE(app.wait_until_ready()) << app.err();

  EXPECT_EQ(app.state().value("resource_dir", ""), package.app_dir().string());
  EXPECT_EQ(invoke(app, "plugin:app|bundle_type"), Json({{"value", kind}}));

  EXPECT_TRUE(eventually([&] { return app.records("dialogs").size() >= 2; })) << app.err();
  const auto dialogs = app.records("dialogs");
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[1].value("title", ""), "Update Error");
  EXPECT_EQ(dialogs[1].value("message", ""),
            "Failed to install update: cannot update this installation in place: " + program.string());

  EXPECT_EQ(invoke(app, "setup_daemon_service"), Json({{"value", nullptr}})) << systemd.daemon_log();
  EXPECT_THAT(::brindle::testing::read_file(systemd.unit_file()),
              HasSubstr("\nExecStart=@\"" + (package.app_dir() / "brindle").string() + "\" \"" +
                        (package.app_dir() / "brindle").string() + "\" "));
  EXPECT_EQ(invoke(app, "check_service_status"), Json({{"value", {{"installed", true}, {"running", true}}}}));
}

INSTANTIATE_TEST_SUITE_P(Linux, TestProgramInThePackage, ::testing::ValuesIn(kPackages), param_name);

// The directory the runtime extracted the image into, from its line.
fs::path extracted_dir(const std::string& err) {
  static const std::regex line("brindle AppImage: APPIMAGE_EXTRACT_AND_RUN=1: extracting into (\\S+) and running from there");
  std::smatch found;
  return std::regex_search(err, found, line) ? fs::path(found[1].str()) : fs::path();
}

TEST(AppImage, ExtractAndRunShowsTheWindowAndTerminateEndsItCleanly) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  ::setenv("APPIMAGE_EXTRACT_AND_RUN", "1", 1);
  AppOptions options;
  options.program = BRINDLE_APPIMAGE;
  DesktopApp app(options);
  std::vector<std::string> found;
  ASSERT_TRUE(eventually([&] { return !(found = windows_named("Brindle")).empty(); }, 90s)) << app.err();
  EXPECT_EQ(run_tool("xprop -id " + found.front() + " WM_CLASS"),
            std::make_optional(std::string("WM_CLASS(STRING) = \"brindle-desktop\", \"Brindle\"\n")));
  const fs::path dir = extracted_dir(app.err());
  ASSERT_FALSE(dir.empty()) << app.err();
  EXPECT_TRUE(fs::is_regular_file(dir / "usr/lib/brindle/brindle-desktop"));
  // SIGTERM reaches the application, which shuts down and exits 0; the
  // runtime answers with that status and removes the tree.
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(60s), std::make_optional(0)) << app.err();
  EXPECT_THAT(app.out(), HasSubstr("Received terminate signal\n"));
  EXPECT_FALSE(fs::exists(dir));
}

TEST(AppImage, TestImageKnowsItsKindCannotUpdateInPlaceAndInstallsACopyOfItsDaemon) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  FakeSystemd systemd;
  HttpTestServer server;
  server.set(std::string(kDocumentTarget), HttpReply::text(200, offered_update(server)));
  systemd.set_env("BRINDLE_TEST_UPDATE_HOST", fmt::format("http://127.0.0.1:{}", server.port()));
  systemd.set_env("APPIMAGE_EXTRACT_AND_RUN", "1");
  AppOptions options;
  options.program = BRINDLE_TEST_APPIMAGE;
  options.bin_dir = systemd.bin();
  options.dialog_answers = {"yes", "ok"};
  DesktopApp app(options);
  ASSERT_TRUE(app.wait_until_ready()) << app.err();
  const fs::path dir = extracted_dir(app.err());
  ASSERT_FALSE(dir.empty()) << app.err();
  const fs::path app_dir = dir / "usr/lib/brindle";

  EXPECT_EQ(app.state().value("resource_dir", ""), app_dir.string());
  EXPECT_EQ(invoke(app, "plugin:app|bundle_type"), Json({{"value", "appimage"}}));
  EXPECT_TRUE(eventually([&] { return app.records("dialogs").size() >= 2; })) << app.err();
  const auto dialogs = app.records("dialogs");
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[1].value("message", ""), "Failed to install update: cannot update this installation in place: " +
                                                 (app_dir / "brindle-desktop").string());

  // The unit names the copy in the data directory, which outlives the image.
  EXPECT_EQ(invoke(app, "setup_daemon_service"), Json({{"value", nullptr}})) << systemd.daemon_log();
  const fs::path copy = systemd.data_dir() / "bin/brindle";
  EXPECT_THAT(::brindle::testing::read_file(systemd.unit_file()), HasSubstr("\nExecStart=@\"" + copy.string() + "\" \"" + copy.string() + "\" "));
  struct stat st {};
  ASSERT_EQ(::lstat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, S_IFREG | 0755u);
  EXPECT_EQ(::brindle::testing::read_file(copy), ::brindle::testing::read_file(app_dir / "brindle"));
  for (const char* helper : {"brindle-log-relay", "brindle-fetch"}) {
    EXPECT_EQ(::brindle::testing::read_file(copy.parent_path() / helper),
              ::brindle::testing::read_file(app_dir / helper));
  }

  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(60s), std::make_optional(0)) << app.err();
  EXPECT_FALSE(fs::exists(dir));
  // The daemon runs on from its copy once the application and its tree are gone.
  EXPECT_EQ(::brindle::testing::http_request("http://127.0.0.1:7333/livez").status, 200) << systemd.daemon_log();
}

}  // namespace
}  // namespace brindle::desktop::testing
