// Installing an update in the real window, from an update root: the package
// from the loopback server, checked against the test build's key, unpacked
// next to the running version and started in place of it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/desktop_app.hpp"
#include "support/desktop_session.hpp"
#include "window/update_offer.hpp"
#include "support/eventually.hpp"
#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"

namespace brindle::desktop::testing {
namespace {

namespace fs = std::filesystem;
using ::brindle::testing::eventually;
using ::brindle::testing::HttpReply;
using ::brindle::testing::HttpTestServer;
using ::brindle::testing::read_file;
using ::brindle::testing::TempDir;

constexpr std::string_view kConfirmedLine = "User confirmed update, downloading and installing...";
constexpr std::string_view kCompletedLine = "Update download completed, installing...";
constexpr std::string_view kInstalledLine = "Update installed successfully, preparing to restart...";
constexpr std::string_view kRestartingLine = "Restarting application...";
constexpr std::string_view kFailedLine = "Failed to download and install update: ";
constexpr std::string_view kFailedMessage = "Failed to install update: ";

fs::path updater_fixture(const std::string& name) { return fs::path(BRINDLE_FIXTURES_DIR) / "updater" / name; }

std::string base64_of_file(const fs::path& file) { return run_tool("base64 -w0 '" + file.string() + "'").value_or(""); }

// <root>/versions/1.0.1 holding this build's program, and current naming it,
// as make-update-root leaves a root.
fs::path make_update_root(const TempDir& dir) {
  const fs::path root = dir / "root";
  fs::create_directories(root / "versions/1.0.1");
  fs::copy_file(BRINDLE_DESKTOP_PATH, root / "versions/1.0.1/brindle-desktop");
  fs::create_directory_symlink("versions/1.0.1", root / "current");
  for (const auto& path : {root, root / "versions", root / "versions/1.0.1"}) ::chmod(path.c_str(), 0755);
  return root;
}

// The files below `root`, each with its size, to tell an untouched tree;
// the updater's empty staging directory and its empty lock file aside.
std::string tree_listing(const fs::path& root) {
  std::ostringstream out;
  std::vector<std::string> lines;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto status = fs::symlink_status(entry.path());
    std::string line = entry.path().lexically_relative(root).string();
    if (line == "staging" && fs::is_directory(status) && fs::is_empty(entry.path())) continue;
    if (line == "update.lock" && fs::is_regular_file(status) && fs::is_empty(entry.path())) continue;
    if (fs::is_symlink(status)) line += " -> " + fs::read_symlink(entry.path()).string();
    if (fs::is_regular_file(status)) line += " " + std::to_string(fs::file_size(entry.path()));
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  for (const auto& line : lines) out << line << '\n';
  return out.str();
}

// An update package of `files` (name, content, mode), signed with the test
// key for version 1.0.2; the signature file's Base64.
std::string make_package(const TempDir& dir, const fs::path& package,
                         const std::vector<std::tuple<std::string, std::string, fs::perms>>& files) {
  const fs::path tree = dir / "package-tree";
  fs::create_directories(tree);
  for (const auto& [name, content, mode] : files) {
    std::ofstream(tree / name, std::ios::binary) << content;
    fs::permissions(tree / name, mode);
  }
  EXPECT_TRUE(run_tool(fmt::format("tar -czf '{}' -C '{}' .", package.string(), tree.string())));
  const fs::path signature = package.string() + ".minisig";
  EXPECT_TRUE(run_tool(fmt::format("minisign -S -s '{}' -m '{}' -x '{}' -t version:1.0.2 </dev/null",
                                   updater_fixture("test.key").string(), package.string(), signature.string())));
  return base64_of_file(signature);
}

void use_update_server(const HttpTestServer& server) {
  ::setenv("BRINDLE_TEST_UPDATE_HOST", fmt::format("http://127.0.0.1:{}", server.port()).c_str(), 1);
}

// 1.0.2 offered with a committed signature fixture, and the package's reply.
void offer_fixture(HttpTestServer& server, const std::string& signature, HttpReply package) {
  server.set(std::string(kDocumentTarget),
             HttpReply::text(200, update_document("1.0.2", server, base64_of_file(updater_fixture(signature)))));
  server.set(std::string(kPackageTarget), std::move(package));
  use_update_server(server);
}

TEST(UpdateInstall, GoodPackageRestartsTheSameProcessIntoTheNewVersion) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  TempDir dir;
  const fs::path root = make_update_root(dir);
  // The new version says who runs it: the restart keeps the process.
  const fs::path package = dir / "app-1.0.2.tar.gz";
  const std::string signature = make_package(
      dir, package, {{"brindle-desktop", "#!/bin/sh\necho \"Brindle 1.0.2 as $$\"\n", fs::perms(0755)},
                     {"brindle", "#!/bin/sh\nexit 0\n", fs::perms(0755)},
                     {"brindle-log-relay", "#!/bin/sh\nexit 0\n", fs::perms(0755)}});
  HttpTestServer server;
  // The progress events need the page: the check runs once it is shown,
  // the one at start-up finding nothing.
  server.set_sequence(std::string(kDocumentTarget),
                      {HttpReply::text(404, ""), HttpReply::text(200, update_document("1.0.2", server, signature))});
  server.set(std::string(kPackageTarget), HttpReply::text(200, read_file(package)));
  use_update_server(server);

  AppOptions options;
  options.program = root / "current/brindle-desktop";
  options.dialog_answers = {"yes", "ok"};
  DesktopApp app(options);
  const std::string new_version_line = fmt::format("Brindle 1.0.2 as {}", app.pid());
  ASSERT_TRUE(app.wait_until_ready()) << app.err();
  ASSERT_TRUE(eventually([&] { return contains(app.err(), "Failed to check for updates: "); })) << app.err();
  ASSERT_TRUE(app.request({{"op", "update_check"}}).value("ok", false));
  ASSERT_TRUE(eventually([&] { return app.wait(std::chrono::milliseconds(0)).has_value(); },
                         std::chrono::seconds(90)))
      << app.out() << app.err();
  EXPECT_EQ(app.wait(std::chrono::milliseconds(0)), 0);

  const std::string out = app.out();
  std::size_t at = 0;
  for (std::string_view line : {std::string_view("Update available: 1.0.1 -> 1.0.2"), kConfirmedLine,
                                std::string_view("Download progress: 100% ("), kCompletedLine, kInstalledLine,
                                kRestartingLine, std::string_view(new_version_line)}) {
    const auto found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << " after offset " << at << " in\n" << out << app.err();
    at = found + line.size();
  }
  EXPECT_EQ(dialog_titles(app), (std::vector<std::string>{"Update Available", "Update Complete"}));
  bool progress_event = false;
  for (const auto& event : app.records("events")) {
    if (event.value("event", "") == "update-download-progress") progress_event = true;
  }
  EXPECT_TRUE(progress_event);
  EXPECT_EQ(fs::read_symlink(root / "current"), "versions/1.0.2");
  EXPECT_TRUE(fs::exists(root / "versions/1.0.1/brindle-desktop"));
  EXPECT_FALSE(contains(app.err(), kFailedLine)) << app.err();
}

// The restart checks the version it is about to start after the install
// (here made group-writable while "Update Complete" is open), not before.
TEST(UpdateInstall, GroupWritableNewVersionIsRefusedBeforeTheExec) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::Yes);
  TempDir dir;
  const fs::path root = make_update_root(dir);
  const fs::path package = dir / "app-1.0.2.tar.gz";
  const fs::path ran = dir / "new-version-ran";
  const std::string signature = make_package(
      dir, package, {{"brindle-desktop", "#!/bin/sh\ntouch '" + ran.string() + "'\n", fs::perms(0755)}});
  HttpTestServer server;
  server.set(std::string(kDocumentTarget), HttpReply::text(200, update_document("1.0.2", server, signature)));
  server.set(std::string(kPackageTarget), HttpReply::text(200, read_file(package)));
  use_update_server(server);

  AppOptions options;
  options.program = root / "current/brindle-desktop";
  options.dialog_answers = {"yes"};  // "Update Complete" stays on the screen
  DesktopApp app(options);
  // The window as the wait found it: a second search on a loaded machine
  // may come back empty, and the front of nothing crashed the test.
  std::string dialog;
  ASSERT_TRUE(eventually(
      [&] {
        const auto found = windows_named("Update Complete");
        if (found.size() == 1) dialog = found.front();
        return found.size() == 1;
      },
      std::chrono::seconds(90)))
      << app.out() << app.err();
  ASSERT_EQ(fs::read_symlink(root / "current"), "versions/1.0.2");
  ASSERT_EQ(::chmod((root / "versions/1.0.2").c_str(), 0775), 0);
  ASSERT_TRUE(press_keys(dialog, "Return", [&] { return contains(app.err(), "Failed to restart application: "); }))
      << app.out() << app.err();
  EXPECT_TRUE(contains(app.err(), "it is writable by group or others")) << app.err();
  EXPECT_TRUE(contains(app.out(), kRestartingLine));
  EXPECT_FALSE(app.wait(std::chrono::milliseconds(0)).has_value());
  EXPECT_FALSE(fs::exists(ran));
  app.signal(SIGKILL);
}

struct RefusedCase {
  std::string name;
  std::string package;    // fixture
  std::string signature;  // fixture
  std::string reason;     // part of the failure's text
  // A body cut short never reaches the install.
  bool cut_short = false;
};

// Named in the test list by its case, not its bytes.
void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class RefusedPackage : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedPackage, ShowsTheFailureAndLeavesTheInstallationAsItWas) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  const auto& c = GetParam();
  TempDir dir;
  const fs::path root = make_update_root(dir);
  const std::string before = tree_listing(root);
  HttpTestServer server;
  HttpReply package = HttpReply::text(200, read_file(updater_fixture(c.package)));
  if (c.cut_short) package.content_length = package.body.size() + 4096;
  offer_fixture(server, c.signature, std::move(package));

  AppOptions options;
  options.program = root / "current/brindle-desktop";
  options.dialog_answers = {"yes", "ok"};
  DesktopApp app(options);
  ASSERT_TRUE(eventually([&] { return app.records("dialogs").size() >= 2; }, std::chrono::seconds(90)))
      << app.out() << app.err();
  const auto dialogs = app.records("dialogs");
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[1].value("title", ""), "Update Error");
  const std::string message = dialogs[1].value("message", "");
  EXPECT_EQ(message.rfind(kFailedMessage, 0), 0u) << message;
  EXPECT_TRUE(contains(message, c.reason)) << message;
  EXPECT_TRUE(contains(app.err(), std::string(kFailedLine) + message.substr(kFailedMessage.size()))) << app.err();
  EXPECT_EQ(contains(app.out(), kCompletedLine), !c.cut_short) << app.out();
  EXPECT_FALSE(contains(app.out(), kInstalledLine));
  EXPECT_FALSE(contains(app.out(), kRestartingLine));
  // Nothing restarted: the process runs on, and the root is as it was.
  EXPECT_FALSE(app.wait(std::chrono::milliseconds(0)).has_value());
  EXPECT_EQ(tree_listing(root), before);
  app.signal(SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(
    Packages, RefusedPackage,
    ::testing::Values(
        RefusedCase{"FlippedByte", "app-1.0.2-flipped.tar.gz", "app-1.0.2.tar.gz.minisig",
                    "the package's signature does not verify"},
        RefusedCase{"WrongKeyId", "app-1.0.2.tar.gz", "other-key.minisig", "the signature's key id "},
        RefusedCase{"EditedTrustedComment", "app-1.0.2.tar.gz", "edited-comment.minisig",
                    "the trusted comment's signature does not verify"},
        RefusedCase{"CommentNamesAnotherVersion", "app-1.0.2.tar.gz", "other-version.minisig",
                    "trusted comment does not name version 1.0.2"},
        RefusedCase{"CommentNamesNoVersion", "app-1.0.2.tar.gz", "default-comment.minisig",
                    "trusted comment does not name version 1.0.2"},
        RefusedCase{"UnknownAlgorithm", "app-1.0.2.tar.gz", "unknown-algorithm.minisig",
                    "unsupported signature algorithm 'EX'"},
        RefusedCase{"EntryLeavingTheTree", "app-1.0.2-dotdot.tar.gz", "app-1.0.2-dotdot.tar.gz.minisig", ".."},
        RefusedCase{"BodyCutShort", "app-1.0.2.tar.gz", "app-1.0.2.tar.gz.minisig", "transfer closed with ", true}),
    [](const auto& info) { return info.param.name; });

struct StrippedCase {
  std::string name;
  std::string package;  // fixture, signed as <package>.minisig
  std::string entry;    // the entry the package carries beside the application
  // What the installed version holds in its place: nothing, or these mode bits.
  std::optional<fs::perms> installed_mode;
};

void PrintTo(const StrippedCase& c, std::ostream* out) { *out << c.name; }

class StrippedEntry : public ::testing::TestWithParam<StrippedCase> {};

// Entries a package must not carry into the tree are left out or lose their
// special bits; the rest installs and starts.
TEST_P(StrippedEntry, InstallsThePackageWithoutIt) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  const auto& c = GetParam();
  TempDir dir;
  const fs::path root = make_update_root(dir);
  HttpTestServer server;
  offer_fixture(server, c.package + ".minisig", HttpReply::text(200, read_file(updater_fixture(c.package))));

  AppOptions options;
  options.program = root / "current/brindle-desktop";
  options.dialog_answers = {"yes", "ok"};
  DesktopApp app(options);
  // The fixture's program says its version and ends.
  std::optional<int> status;
  ASSERT_TRUE(eventually([&] { return (status = app.wait(std::chrono::milliseconds(0))).has_value(); },
                         std::chrono::seconds(90)))
      << app.out() << app.err();
  // Its last line may still be on its way through the pipe after the exit.
  EXPECT_TRUE(eventually([&] { return contains(app.out(), "Brindle 1.0.2"); }))
      << "status " << *status << "\n" << app.out() << app.err();
  ASSERT_EQ(fs::read_symlink(root / "current"), "versions/1.0.2");
  const fs::path entry = root / "versions/1.0.2" / c.entry;
  if (!c.installed_mode) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(entry)));
  } else {
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(entry)));
    EXPECT_EQ(fs::status(entry).permissions(), *c.installed_mode);
  }
}

INSTANTIATE_TEST_SUITE_P(Packages, StrippedEntry,
                         ::testing::Values(StrippedCase{"SetuidFile", "app-1.0.2-setuid.tar.gz", "tool", fs::perms(0755)},
                                           StrippedCase{"DeviceNode", "app-1.0.2-device.tar.gz", "null", std::nullopt}),
                         [](const auto& info) { return info.param.name; });

// The children the image before a restart left (a service and its relay)
// are reaped by the image after it when they end.
TEST(UpdateInstall, ChildrenLeftByTheImageBeforeARestartLeaveNoZombie) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  TempDir dir;
  const fs::path root = make_update_root(dir);
  const fs::path package = dir / "app-1.0.2.tar.gz";
  const std::string signature =
      make_package(dir, package, {{"brindle-desktop", read_file(BRINDLE_DESKTOP_PATH), fs::perms(0755)}});
  HttpTestServer server;
  // 404 at the first start-up, the offer for the check this test asks for,
  // and 404 again for the restarted image's start-up.
  server.set_sequence(std::string(kDocumentTarget),
                      {HttpReply::text(404, ""), HttpReply::text(200, update_document("1.0.2", server, signature)),
                       HttpReply::text(404, "")});
  server.set(std::string(kPackageTarget), HttpReply::text(200, read_file(package)));
  use_update_server(server);

  AppOptions options;
  options.program = root / "current/brindle-desktop";
  options.dialog_answers = {"yes", "ok"};
  DesktopApp app(options);
  ASSERT_TRUE(app.wait_until_ready()) << app.err();
  std::vector<std::string> children;
  for (int i = 0; i < 2; ++i) {
    const Json started = app.request({{"op", "spawn_child"}, {"argv", {"sleep", "300"}}});
    ASSERT_TRUE(started.value("ok", false)) << started.dump();
    children.push_back(started["value"].is_string() ? started["value"].get<std::string>() : started["value"].dump());
  }
  ASSERT_TRUE(app.request({{"op", "update_check"}}).value("ok", false));
  ASSERT_TRUE(eventually([&] { return contains(app.out(), kRestartingLine); }))
      << app.out() << app.err();
  // The restarted image's own start-up check, from the same process.
  ASSERT_TRUE(eventually([&] {
    const std::string err = app.err();
    const auto first = err.find("Failed to check for updates: ");
    return first != std::string::npos && err.find("Failed to check for updates: ", first + 1) != std::string::npos;
  }, std::chrono::seconds(90))) << app.out() << app.err();
  EXPECT_EQ(fs::read_symlink(root / "current"), "versions/1.0.2");
  EXPECT_FALSE(app.wait(std::chrono::milliseconds(0)).has_value());

  for (const auto& child : children) ::kill(std::stoi(child), SIGKILL);
  // A zombie keeps its /proc entry until its parent reaps it.
  for (const auto& child : children) {
    EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + child); }))
        << child << ": " << read_file(fs::path("/proc") / child / "stat");
  }
  app.signal(SIGKILL);
}

}  // namespace
}  // namespace brindle::desktop::testing
