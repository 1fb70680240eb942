// The update check end to end against the tests' loopback server, with a
// fake of the window shell and an update root in a temporary directory.
#include "updater/check_for_updates.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"
#include "updater/build_settings.hpp"
#include "updater/fake_shell.hpp"
#include "updater/fixtures.hpp"
#include "updater/progress.hpp"

namespace brindle::desktop::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brindle::testing::HttpReply;
using brindle::testing::HttpTestServer;
using brindle::testing::TempDir;
using testing::Dialog;
using testing::err;
using testing::FakeShell;
using testing::fixture_text;
using testing::Line;
using testing::out;
using testing::signature_of;

// The path as the server sees it once the endpoint's target and architecture have been filled in.
// Request counts are read under this exact string, so the tests expect a Linux x86_64 build.
constexpr std::string_view kDocumentTarget = "/brindleapp/desktop/linux_x86_64/latest.json";
// The package is served under this one address whichever fixture its bytes come from, so a refusal
// cannot stem from the file name in the URL.
constexpr std::string_view kPackageTarget = "/packages/app-1.0.2.tar.gz";

// Finishes without suspending, so it needs nothing but a free worker;
// OpenDialogsHoldNoRuntimeWorker uses it as its probe.
runtime::Task<int> answer_42() { co_return 42; }

// FakeShell notes a dialog among the output lines too, which lets the tests check the order of
// dialogs and printed text in one list.
Line dialog_line(std::string_view title) { return out("[dialog] " + std::string(title)); }

// Each test gets its own server, directory and runtime. The usual course is to call offer, then
// run, then compare what the returned shell recorded with the files on disk.
class CheckForUpdatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lays out an installation of 1.0.1: the version's own directory under `versions`, and
    // `current` as a link to it. The script's text differs from that of 1.0.2, so a test can tell
    // which one is live.
    brindle::testing::write_file(root() / "versions/1.0.1/brindle-desktop", "#!/bin/sh\necho 'Brindle 1.0.1'\n");
    fs::permissions(root() / "versions/1.0.1/brindle-desktop", fs::perms(0755));
    // The link is relative to the root, and current_target returns it unresolved, so the tests
    // compare it with "versions/1.0.1".
    fs::create_directory_symlink("versions/1.0.1", root() / "current");
  }

  fs::path root() const { return dir.path() / "root"; }
  // The path goes through the `current` link and not straight into a version's directory, as it
  // would for an installed application.
  fs::path start_path() const { return root() / "current/brindle-desktop"; }

  // The settings match the tree made in SetUp: version 1.0.1, started through `current`. The test
  // server speaks plain HTTP on the loopback address, hence `allow_loopback_http`.
  UpdaterSettings settings() const {
    return UpdaterSettings{.endpoint = fmt::format("http://127.0.0.1:{}{}", server.port(), kEndpointPath),
                           .public_key = testing::test_key(),
                           .allow_loopback_http = true,
                           .current_version = "1.0.1",
                           .start_path = start_path()};
  }

  std::string document_url() const { return server.url(kDocumentTarget); }

  // The document offers `version`, the package at kPackageTarget with the
  // signature file `signature_name`; the package's bytes come from the
  // fixture `package_name`.
  void offer(std::string version, std::string signature, const std::string& package_name = "app-1.0.2.tar.gz") {
    // The doubled braces are fmt's escape for single ones in the JSON. `signature` is inserted as
    // it stands, so callers pass the signature's text, usually from signature_of, or a broken one
    // such as "not*base64".
    server.set(std::string(kDocumentTarget),
               HttpReply::text(200, fmt::format(R"({{"version":"{}","notes":"Fixes","pub_date":"2026-12-01T00:00:00Z",
                   "platforms":{{"linux-x86_64":{{"url":"{}","signature":"{}"}}}}}})",
                                                version, server.url(kPackageTarget), signature)));
    server.set(std::string(kPackageTarget), HttpReply::text(200, fixture_text(package_name)));
  }

  // Runs one whole check and returns the shell for inspection. The answers are used by the dialogs
  // in order, and `with` replaces the fixture's settings for this run only.
  std::shared_ptr<FakeShell> run(bool interactive, std::initializer_list<bool> answers = {},
                                 std::optional<UpdaterSettings> with = std::nullopt) {
    // A new shell per run means that lines, dialogs and restarts start from nothing, whereas the
    // server's request counts add up over the runs of a test.
    auto shell = std::make_shared<FakeShell>(with ? *with : settings());
    shell->answer(answers);
    auto joined = rt.block_on(check_for_updates(shell, interactive));
    // The message is evaluated only if the expectation fails, so error() is not called on a good
    // result.
    EXPECT_TRUE(joined) << joined.error().to_string();
    return shell;
  }

  std::string current_target() const { return fs::read_symlink(root() / "current").native(); }

  // The names are sorted because directory_iterator gives no fixed order. Hidden names are listed
  // as well, so a leftover such as ".1.0.2.tmp-abcd1234" would show up here.
  std::vector<std::string> versions() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root() / "versions")) names.push_back(e.path().filename().native());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Checks that a refused update left the link, the list of versions and the restart count as they
  // were.
  void expect_installation_unchanged(const FakeShell& shell) {
    EXPECT_EQ(current_target(), "versions/1.0.1");
    EXPECT_EQ(versions(), std::vector<std::string>{"1.0.1"});
    EXPECT_EQ(shell.restarts(), 0);
    // A refused update may have created the staging directory, or stopped before that; either is
    // fine as long as no file stays in it.
    if (fs::exists(root() / "staging")) {
      EXPECT_TRUE(fs::is_empty(root() / "staging"));
    }
  }

  // Members are destroyed in reverse order: the runtime goes first, while the directory and the
  // server that its tasks use still exist. Keep `rt` last.
  HttpTestServer server;
  TempDir dir;
  // The number of workers matters to OpenDialogsHoldNoRuntimeWorker, which opens exactly two
  // dialogs to occupy both.
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
};

// Nothing is offered here, so the server answers 404 for the update document. The failure is
// printed in both runs, but only the one the user asked for opens a dialog.
TEST_F(CheckForUpdatesTest, FailedCheckIsShownOnlyWhenInteractive) {
  const std::string failure =
      check_failed(fmt::format("HTTP 404 Not Found from '{}'", document_url()));
  for (bool interactive : {false, true}) {
    SCOPED_TRACE(interactive ? "interactive" : "at start-up");
    auto shell = run(interactive);
    std::vector<Line> lines = {err(failure)};
    std::vector<Dialog> dialogs;
    if (interactive) {
      lines.push_back(dialog_line(kCheckErrorTitle));
      dialogs.push_back({std::string(kCheckErrorTitle), failure, DialogKind::Error, DialogButtons::Ok});
    }
    EXPECT_EQ(shell->lines(), lines);
    EXPECT_EQ(shell->dialogs(), dialogs);
  }
  // One request per run: a failed check is not tried again.
  EXPECT_EQ(server.request_count(kDocumentTarget), 2u);
}

TEST_F(CheckForUpdatesTest, NoNewerVersionIsShownOnlyWhenInteractive) {
  // The same version, an older one and a pre-release of the current one. By semantic versioning
  // 1.0.1-rc.1 comes before 1.0.1, so none of the three is an update.
  for (std::string version : {"1.0.1", "1.0.0", "1.0.1-rc.1"}) {
    for (bool interactive : {false, true}) {
      SCOPED_TRACE(version + (interactive ? " interactive" : " at start-up"));
      offer(version, signature_of("app-1.0.2.tar.gz.minisig"));
      auto shell = run(interactive);
      std::vector<Line> lines = {out(std::string(kNoUpdatesLine))};
      std::vector<Dialog> dialogs;
      if (interactive) {
        lines.push_back(dialog_line(kNoUpdatesTitle));
        dialogs.push_back({std::string(kNoUpdatesTitle), "You're running the latest version (v1.0.1).",
                           DialogKind::Info, DialogButtons::Ok});
      }
      EXPECT_EQ(shell->lines(), lines);
      EXPECT_EQ(shell->dialogs(), dialogs);
    }
  }
  // The document alone settles the matter, so the package must not be fetched in any of the six
  // runs.
  EXPECT_EQ(server.request_count(kPackageTarget), 0u);
}

// Unlike the other results, an available update opens a dialog at start-up too, since nothing may
// be installed without a yes.
TEST_F(CheckForUpdatesTest, OfferedUpdateIsAskedAlsoAtStartUpAndCanBeDeclined) {
  offer("1.0.2", signature_of("app-1.0.2.tar.gz.minisig"));
  for (bool interactive : {false, true}) {
    auto shell = run(interactive, {false});
    // The extra parentheses keep the commas of the braced list from being read as separate macro
    // arguments.
    EXPECT_EQ(shell->lines(), (std::vector<Line>{out("Update available: 1.0.1 -> 1.0.2"),
                                                 dialog_line(kUpdateAvailableTitle), out(std::string(kDeclinedLine))}));
    const std::vector<Dialog> asked = {{std::string(kUpdateAvailableTitle),
                                        "Update v1.0.2 is available. Would you like to install it now?",
                                        DialogKind::Info, DialogButtons::YesNo}};
    EXPECT_EQ(shell->dialogs(), asked);
  }
  // The package may be fetched only after a yes; both runs answered no.
  EXPECT_EQ(server.request_count(kPackageTarget), 0u);
  EXPECT_EQ(server.request_count(kDocumentTarget), 2u);
}

// Covers two signature formats and a download of unannounced length. All three must end in the
// same installed tree.
TEST_F(CheckForUpdatesTest, GoodPackageIsInstalledThenTheApplicationRestarts) {
  const std::string package = fixture_text("app-1.0.2.tar.gz");
  struct Case {
    std::string name;
    std::string signature;
    bool announced;
  };
  const Case cases[] = {
      {"prehashed", "app-1.0.2.tar.gz.minisig", true},
      {"legacy", "legacy.minisig", true},
      {"no length announced", "app-1.0.2.tar.gz.minisig", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the tree back to 1.0.1 for the next case. fs::remove deletes the link itself and not
    // the directory it points to.
    fs::remove_all(root() / "versions/1.0.2");
    fs::remove(root() / "current");
    fs::create_directory_symlink("versions/1.0.1", root() / "current");
    offer("1.0.2", signature_of(c.signature));
    if (!c.announced) {
      HttpReply unframed;
      // Without a Content-Length the body ends when the connection closes, so the client cannot
      // know the total in advance.
      unframed.raw = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + package;
      server.set(std::string(kPackageTarget), unframed);
    }
    // The first yes accepts the update, the second closes the dialog that reports it as complete.
    auto shell = run(false, {true, true});
    // With a known total the line gives a percentage; without one it can only state the number of
    // bytes received.
    const std::string progress = c.announced ? progress_line(100, package.size(), package.size())
                                             : downloaded_line(package.size());
    // The order is part of the test: the restart comes after the completion dialog. The fake
    // refuses it, so the check goes on to print an error and the process survives to inspect the
    // result.
    EXPECT_EQ(shell->lines(),
              (std::vector<Line>{out("Update available: 1.0.1 -> 1.0.2"), dialog_line(kUpdateAvailableTitle),
                                 out(std::string(kConfirmedLine)), out(progress), out(std::string(kDownloadCompletedLine)),
                                 out(std::string(kInstalledLine)), dialog_line(kUpdateCompleteTitle),
                                 out(std::string(kRestartingLine)), out("[restart]"),
                                 err("Failed to restart application: restart refused by the test")}));
    EXPECT_EQ(shell->dialogs().back(), (Dialog{std::string(kUpdateCompleteTitle), std::string(kUpdateCompleteMessage),
                                               DialogKind::Info, DialogButtons::Ok}));
    std::vector<testing::Event> events;
    // Only a download with a known total sends a progress event to the window. {0} is used twice
    // because at 100 percent the downloaded and total sizes are equal.
    if (c.announced) {
      events.push_back({std::string(kProgressEvent),
                        fmt::format(R"({{"downloaded":{0},"percentage":100,"total":{0}}})", package.size())});
    }
    EXPECT_EQ(shell->events(), events);
    EXPECT_EQ(shell->restarts(), 1);
    EXPECT_EQ(current_target(), "versions/1.0.2");
    // Reading through `current` shows that the link leads to the unpacked files and not just that
    // its text changed.
    EXPECT_EQ(brindle::testing::read_file(root() / "current/brindle-desktop"), "#!/bin/sh\necho 'Brindle 1.0.2'\n");
    struct stat version_dir {}, staging {};
    ASSERT_EQ(::stat((root() / "versions/1.0.2").c_str(), &version_dir), 0);
    // The mask 07777 includes the setuid, setgid and sticky bits, so the comparison also fails if
    // one of those is set.
    EXPECT_EQ(version_dir.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((root() / "staging").c_str(), &staging), 0);
    // The staging directory must be open to its owner only.
    EXPECT_EQ(staging.st_mode & 07777, 0700u);
    EXPECT_TRUE(fs::is_empty(root() / "staging"));
  }
}

// kill -9 during a download or an unpacking left staging/update-*.tar.gz and
// versions/.<version>.tmp-* behind, and neither a later start nor a later
// install removed them (nor any old version).
TEST_F(CheckForUpdatesTest, InterruptedUpdateLeavesNothingBehindAtTheNextStartOrDownload) {
  // Builds what an interrupted update leaves: a partial download and a half-unpacked hidden
  // directory, next to three old versions. It is called twice, as the first clean-up removes most
  // of it.
  const auto leave_leftovers = [&] {
    brindle::testing::write_file(root() / "staging/update-dead0001.tar.gz", std::string(200, 'x'));
    brindle::testing::write_file(root() / "versions/.1.0.2.tmp-abcd1234/brindle-desktop", "partial");
    for (const char* old : {"0.1.0", "0.9.0", "1.0.0"}) {
      brindle::testing::write_file(root() / "versions" / old / "brindle-desktop", "old");
    }
    // A directory whose name is not a version must survive the clean-up.
    brindle::testing::write_file(root() / "versions/notes/readme", "not a version");
  };
  // The next start, with no newer version on offer.
  leave_leftovers();
  // The offered version equals the installed one, so nothing is installed and whatever disappears
  // was removed by the clean-up alone.
  offer("1.0.1", signature_of("app-1.0.2.tar.gz.minisig"));
  run(false);
  // 0.1.0 and 0.9.0 go, while 1.0.0 stays as the version just before the current 1.0.1.
  EXPECT_EQ(versions(), (std::vector<std::string>{"1.0.0", "1.0.1", "notes"}));
  EXPECT_TRUE(fs::is_empty(root() / "staging"));
  // A download the user asks for later; the version before `current` stays.
  leave_leftovers();
  offer("1.0.2", signature_of("app-1.0.2.tar.gz.minisig"));
  auto shell = run(true, {true, true});
  EXPECT_EQ(current_target(), "versions/1.0.2");
  // 1.0.0 is expected to outlive this install as well: it was the version before `current` until
  // the link moved from 1.0.1 to 1.0.2.
  EXPECT_EQ(versions(), (std::vector<std::string>{"1.0.0", "1.0.1", "1.0.2", "notes"}));
  EXPECT_TRUE(fs::is_empty(root() / "staging"));
}

// The cases fail at different stages: decoding the signature, its algorithm or key id, the check
// of the bytes, the trusted comment, and finally the unpacking. They share one expected course and
// differ only in the error text.
TEST_F(CheckForUpdatesTest, RefusedPackagesLeaveTheInstallationUnchanged) {
  struct Case {
    std::string name;
    std::string package;
    std::string signature;
    std::string error;
  };
  // In the first case the signature is good and the bytes are changed; in most others the package
  // is good and the signature is not. The entry with ".." has its own signature, so the refusal
  // has to come from the extraction.
  const Case cases[] = {
      {"flipped byte", "app-1.0.2-flipped.tar.gz", signature_of("app-1.0.2.tar.gz.minisig"),
       std::string(kSignatureDoesNotVerify)},
      {"wrong key id", "app-1.0.2.tar.gz", signature_of("other-key.minisig"),
       "the signature's key id D7763A24622D0CCC is not the public key's E90AD7E59AF4EBC1"},
      {"edited trusted comment", "app-1.0.2.tar.gz", signature_of("edited-comment.minisig"),
       std::string(kTrustedCommentDoesNotVerify)},
      {"another version", "app-1.0.2.tar.gz", signature_of("other-version.minisig"),
       "trusted comment does not name version 1.0.2"},
      {"the tool's default comment", "app-1.0.2.tar.gz", signature_of("default-comment.minisig"),
       "trusted comment does not name version 1.0.2"},
      {"unknown algorithm", "app-1.0.2.tar.gz", signature_of("unknown-algorithm.minisig"),
       "unsupported signature algorithm 'EX'"},
      {"bad Base64", "app-1.0.2.tar.gz", "not*base64", "invalid signature: not Base64"},
      {"entry with ..", "app-1.0.2-dotdot.tar.gz", signature_of("app-1.0.2-dotdot.tar.gz.minisig"),
       "Failed to extract tar.gz: Entry '../evil' leads outside the extraction directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    offer("1.0.2", c.signature, c.package);
    auto shell = run(true, {true, true});
    // The size is that of the package served in this case, as the progress line is printed before
    // the package is refused.
    const std::size_t size = fixture_text(c.package).size();
    // The refusal comes after the download has completed, and neither the installed line nor a
    // restart follows.
    EXPECT_EQ(shell->lines(),
              (std::vector<Line>{out("Update available: 1.0.1 -> 1.0.2"), dialog_line(kUpdateAvailableTitle),
                                 out(std::string(kConfirmedLine)), out(progress_line(100, size, size)),
                                 out(std::string(kDownloadCompletedLine)), err(install_failed_line(c.error)),
                                 dialog_line(kUpdateErrorTitle)}));
    EXPECT_EQ(shell->dialogs().back(), (Dialog{std::string(kUpdateErrorTitle), install_failed_message(c.error),
                                               DialogKind::Error, DialogButtons::Ok}));
    expect_installation_unchanged(*shell);
    // This looks beside the root; an entry that escaped into `versions` would already have failed
    // the check of the version list.
    EXPECT_FALSE(fs::exists(dir.path() / "evil"));
  }
}

// Both archives install successfully. What must not take effect is the special mode bit in the
// first and the device node in the second.
TEST_F(CheckForUpdatesTest, SpecialBitsAreStrippedAndDevicesNotCreated) {
  offer("1.0.2", signature_of("app-1.0.2-setuid.tar.gz.minisig"), "app-1.0.2-setuid.tar.gz");
  auto setuid = run(false, {true, true});
  EXPECT_EQ(setuid->restarts(), 1);
  struct stat tool {};
  ASSERT_EQ(::stat((root() / "current/tool").c_str(), &tool), 0);
  // A setuid bit that was kept would give 04755 here.
  EXPECT_EQ(tool.st_mode & 07777, 0755u);

  // Removing the directory leaves `current` dangling until the second install. The version is
  // offered again because the settings still say 1.0.1, whatever is on disk.
  fs::remove_all(root() / "versions/1.0.2");
  offer("1.0.2", signature_of("app-1.0.2-device.tar.gz.minisig"), "app-1.0.2-device.tar.gz");
  auto device = run(false, {true, true});
  EXPECT_EQ(device->restarts(), 1);
  EXPECT_TRUE(fs::exists(root() / "current/brindle-desktop"));
  // symlink_status does not follow links, so a dangling link named "null" would count as existing
  // and fail the test too.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "current/null")));
}

TEST_F(CheckForUpdatesTest, BodyCutShortFailsBeforeTheDownloadCompletes) {
  offer("1.0.2", signature_of("app-1.0.2.tar.gz.minisig"));
  HttpReply cut = HttpReply::text(200, fixture_text("app-1.0.2.tar.gz"));
  // The reply announces 100 bytes more than it sends, so the connection ends before the body is
  // complete.
  cut.content_length = cut.body.size() + 100;
  server.set(std::string(kPackageTarget), cut);
  auto shell = run(false, {true, true});
  const auto lines = shell->lines();
  // Guards the index below: the error is expected second to last, followed by the line for its
  // dialog.
  ASSERT_GE(lines.size(), 2u);
  const Line failure = lines[lines.size() - 2];
  EXPECT_EQ(failure.stream, Line::Stream::Err);
  // Only the beginning is compared, because the reason after the colon comes from the transport
  // and is not fixed by this test.
  EXPECT_TRUE(failure.text.starts_with(
      install_failed_line(fmt::format("Failed to read response from '{}': ", server.url(kPackageTarget)))))
      << failure.text;
  for (const auto& line : lines) EXPECT_NE(line.text, kDownloadCompletedLine);
  EXPECT_EQ(lines.back(), dialog_line(kUpdateErrorTitle));
  expect_installation_unchanged(*shell);
}

TEST_F(CheckForUpdatesTest, InstallationOutsideAnUpdateRootIsNotUpdated) {
  offer("1.0.2", signature_of("app-1.0.2.tar.gz.minisig"));
  UpdaterSettings from_build_tree = settings();
  // This path is not inside a tree with `versions` and `current`, like a program started from its
  // build directory.
  from_build_tree.start_path = dir.path() / "build/desktop/brindle-desktop";
  auto shell = run(false, {true, true}, from_build_tree);
  const std::string error = cannot_update_in_place(from_build_tree.start_path);
  EXPECT_EQ(shell->dialogs().back(), (Dialog{std::string(kUpdateErrorTitle), install_failed_message(error),
                                             DialogKind::Error, DialogButtons::Ok}));
  EXPECT_EQ(shell->lines().end()[-2], err(install_failed_line(error)));
  // The refusal comes after the user's yes but before any download, so no package is fetched that
  // could not be installed.
  EXPECT_EQ(server.request_count(kPackageTarget), 0u);
  expect_installation_unchanged(*shell);
}

// Even a check the user asks for stays silent here: no line, no dialog and no request to the
// server.
TEST_F(CheckForUpdatesTest, WithoutAnEndpointNothingHappens) {
  UpdaterSettings unconfigured = settings();
  unconfigured.endpoint.reset();
  auto shell = run(true, {}, unconfigured);
  EXPECT_TRUE(shell->lines().empty());
  EXPECT_TRUE(shell->dialogs().empty());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(CheckForUpdatesTest, OpenDialogsHoldNoRuntimeWorker) {
  offer("1.0.1", signature_of("app-1.0.2.tar.gz.minisig"));
  auto shell = std::make_shared<FakeShell>(settings());
  // This has to come before the tasks are spawned, or a dialog could be answered before it is
  // held.
  shell->hold_dialogs();
  auto first = rt.spawn(check_for_updates(shell, true));
  auto second = rt.spawn(check_for_updates(shell, true));
  // Both dialogs must be open before the probe is spawned; otherwise a worker might be free for
  // another reason and the test would prove nothing.
  ASSERT_TRUE(brindle::testing::eventually([&] { return shell->held_dialogs() == 2; }));
  // Both workers would be taken if a dialog held one.
  auto other = rt.spawn(answer_42());
  // Polling with a limit turns a blocked runtime into a failed test; waiting on the task directly
  // could hang instead.
  ASSERT_TRUE(brindle::testing::eventually([&] { return other.is_finished(); }))
      << "a task could not run while two dialogs were open";
  EXPECT_EQ(std::move(other).wait().value_or(0), 42);
  // The held checks can finish only after this, so it comes before the two waits.
  shell->release_dialogs(true);
  EXPECT_TRUE(std::move(first).wait());
  EXPECT_TRUE(std::move(second).wait());
}

TEST(BuildUpdateSettingsTest, TestBuildTakesTheFixtureKeyAndTheTestHost) {
  ::setenv("BRINDLE_TEST_UPDATE_HOST", "http://127.0.0.1:4321", 1);
  // The variable is read during this call and the result keeps its own copy, so it can be unset
  // before the checks below.
  const auto settings = build_update_settings();
  ::unsetenv("BRINDLE_TEST_UPDATE_HOST");
  // The placeholders are still unfilled in the settings. This is a plain literal and not an fmt
  // format, so the doubled braces are really part of the text.
  EXPECT_EQ(settings.endpoint, "http://127.0.0.1:4321/brindleapp/desktop/{{target}}_{{arch}}/latest.json");
  EXPECT_EQ(settings.public_key, testing::test_key());
  EXPECT_TRUE(settings.allow_loopback_http);
  // With the variable gone a second call gives no endpoint, which also shows that the first result
  // was not cached.
  EXPECT_FALSE(build_update_settings().endpoint);
}

}  // namespace
}  // namespace brindle::desktop::updater
