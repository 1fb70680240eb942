// The tray in the real application: its menu as a tray host reads it over
// D-Bus (the stand-in watcher), its choices clicked there or handed to the
// menu handler through the test hooks, and the four service actions against
// the fake systemctl with their dialogs answered from the hook file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "runtime/runtime.hpp"
#include "service_installer/fake_systemd.hpp"
#include "service_installer/operations.hpp"
#include "support/background_program.hpp"
#include "support/block_on.hpp"
#include "support/desktop_app.hpp"
#include "support/desktop_session.hpp"
#include "support/eventually.hpp"
#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"
#include "window/tray_support.hpp"

namespace brindle::desktop::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::brindle::testing::eventually;
using ::brindle::testing::HttpReply;
using ::brindle::testing::HttpTestServer;
using service_installer::testing::FakeSystemd;

// Blocks on the installer's own operation, on a small runtime that lives only for this call, so
// the unit is in place in the fake before the application starts. The program is copied through
// the fake first and the path of that copy is what gets installed. A failed ASSERT returns from
// this helper alone, so the calling test is marked failed but still runs on.
void install_unit(FakeSystemd& systemd, const fs::path& program) {
  runtime::Runtime rt(runtime::RuntimeOptions{1, 1});
  auto installed = ::brindle::testing::block_on(
      rt, service_installer::install_daemon_service(systemd.copy_program(program), systemd.detector()));
  ASSERT_TRUE(installed) << installed.error();
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. An application
// that never became ready is therefore still handed back, with the failure recorded and its error
// output attached.
std::unique_ptr<DesktopApp> started(AppOptions options = {}) {
  auto app = std::make_unique<DesktopApp>(std::move(options));
  EXPECT_TRUE(app->wait_until_ready()) << app->err();
  return app;
}

// Goes from the model the application records, to the menu the host reads, to the effect of a
// choice on the real window. The window is unmapped by hand first, so that its return can come
// only from the menu.
TEST(Tray, HostReadsTheEmbeddedMenuWithoutQuitAndShowWindowMapsTheWindowAgain) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  Watcher watcher;
  auto app = started();
  // Kept for the click below, which takes the bus name, the menu's object path and the item's id
  // from this layout.
  Json layout = menu_shown(watcher, *app, kEmbeddedShown);
  ASSERT_FALSE(layout.is_null());

  // The model the indicator shows, with the tooltip Linux does not show.
  const auto trays = app->records("tray");
  // Guards the front() calls that follow, which are undefined on an empty list.
  ASSERT_FALSE(trays.empty());
  EXPECT_EQ(trays.front()["tooltip"], "Brindle - embedded mode");
  // The model ends with the quit entry, while kEmbeddedShown ends with the separator before it.
  // The two checks together pin that quit exists in the model but is not exported to the host.
  EXPECT_EQ(trays.front()["entries"].back(), (Json{{"kind", "quit"}, {"label", "Quit"}, {"enabled", true}}));

  // The icon the host is given: a PNG in a directory of the user's alone.
  const fs::path icon_dir = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "com.qdx.brindle" / "tray";
  // The mask drops the set-id and sticky bits, and the equality then demands exactly 0700: a
  // missing owner bit fails as surely as an extra group bit.
  EXPECT_EQ(fs::status(icon_dir).permissions() & fs::perms::all, fs::perms::owner_all);
  // The first eight bytes are the PNG signature, enough to tell an image from an empty or
  // truncated file.
  EXPECT_EQ(::brindle::testing::read_file(icon_dir / "tray-1.png").substr(0, 8), "\x89PNG\r\n\x1a\n");

  const auto windows = windows_named("Brindle");
  ASSERT_EQ(windows.size(), 1u);
  // With --sync the tool returns once the window is really unmapped, so the next check does not
  // race the X server.
  ASSERT_TRUE(run_tool("xdotool windowunmap --sync " + windows.front()));
  ASSERT_TRUE(windows_named("Brindle").empty());
  // Ids that are not the menu's do nothing.
  for (const std::string id : {"mode_indicator", "Show_window", "show_window "}) ASSERT_TRUE(menu_event(*app, id));
  // Something that must not happen cannot be polled for, so the handler gets a fixed time in which
  // a wrongly accepted id would bring the window back.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(windows_named("Brindle").empty());

  // This choice travels over D-Bus as a host sends it, unlike the ids above, which went straight
  // to the menu handler.
  ASSERT_TRUE(click(layout, "Show Window"));
  EXPECT_TRUE(eventually([] { return windows_named("Brindle").size() == 1; }));
  EXPECT_TRUE(app->records("dialogs").empty());
}

// A plain file put where the directory belongs makes creation fail whatever the user's rights,
// root included, which a permission change would not ensure.
TEST(Tray, IconDirectoryThatCannotBeMadeFailsTheSetup) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  const fs::path instance = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "com.qdx.brindle";
  // The parent is made beforehand, open to its owner alone, so the failure comes from the last
  // path component.
  fs::create_directories(instance);
  fs::permissions(instance, fs::perms::owner_all);
  // The temporary stream is closed at the end of the statement, so the file exists before the
  // application starts.
  std::ofstream(instance / "tray") << "not a directory";
  // Constructed directly, not through started(), which would record a failure when the application
  // does not become ready.
  DesktopApp app;
  // If the process is still running after the limit, the optional is empty and the comparison
  // fails too.
  EXPECT_EQ(app.wait(60s), std::optional<int>(101));
  // rfind with position 0 can match only at the start, so this is a prefix test. The system's own
  // reason after the colon is left open.
  EXPECT_EQ(own_lines(app.err()).rfind("Failed to setup app: the tray icon's directory " + (instance / "tray").string() +
                                           " cannot be made: ",
                                       0),
            0u)
      << app.err();
}

TEST(Tray, StoredExternalModeRebuildsTheMenu) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  Watcher watcher;
  auto app = started();
  Json layout = menu_shown(watcher, *app, kEmbeddedShown);
  ASSERT_FALSE(layout.is_null());
  // The embedded mode stored: the menu stays as it is.
  ASSERT_TRUE(app->request({{"op", "mode_stored"}, {"mode", "embedded"}}).value("ok", false));
  ASSERT_TRUE(app->request({{"op", "mode_stored"}, {"mode", "external"}}).value("ok", false));
  // The lambda assigns to layout on each try, so the message on failure prints the last menu read.
  EXPECT_TRUE(eventually([&] { return shown(layout = watcher.layout()) == kExternalShown; }, kMenuLimit))
      << layout.dump();
  const auto trays = app->records("tray");
  // One record from the start and one from the switch to external. A rebuild for the stored
  // embedded mode would have made it three.
  ASSERT_EQ(trays.size(), 2u);
  EXPECT_EQ(trays[1]["tooltip"], "Brindle - external mode");
  // One more than the nine items in kExternalShown.
  EXPECT_EQ(trays[1]["entries"].size(), 10u);
}

// External mode as the start-up task finds it: the installed unit and a
// stand-in daemon answering on 7333.
TEST(Tray, ExternalModeShowsTheServiceEntriesOnceTheModeIsStored) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  FakeSystemd systemd;
  install_unit(systemd, "/bin/true");
  ::brindle::testing::TempDir dir;
  ::brindle::testing::BackgroundProgram daemon(BRINDLE_STAND_IN_PATH, {"7333", "200"}, dir.path(), "stand-in");
  ASSERT_TRUE(daemon.wait_for_line("ready"));
  Watcher watcher;
  AppOptions options;
  // Lets the start-up task run, since it is what detects and stores the mode here.
  options.no_startup = false;
  options.bin_dir = systemd.bin();
  auto app = started(options);
  Json layout = menu_shown(watcher, *app, kExternalShown);
  ASSERT_FALSE(layout.is_null());
  const auto trays = app->records("tray");
  ASSERT_FALSE(trays.empty());
  // Looks at the last record because a menu built before the mode was stored may come earlier in
  // the list.
  EXPECT_EQ(trays.back()["tooltip"], "Brindle - external mode");
}

TEST(Tray, CheckForUpdatesClickedTwiceReportsTwice) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  HttpTestServer server;
  server.set("/brindleapp/desktop/linux_x86_64/latest.json",
             HttpReply::text(200, Json{{"version", "1.0.1"},
                                       {"notes", ""},
                                       {"pub_date", "2026-12-01T00:00:00Z"},
                                       {"platforms", {{"linux-x86_64", {{"url", server.url("/p.tar.gz")},
                                                                        {"signature", "c2ln"}}}}}}
                                      .dump()));
  ::setenv("BRINDLE_TEST_UPDATE_HOST", fmt::format("http://127.0.0.1:{}", server.port()).c_str(), 1);
  Watcher watcher;
  AppOptions options;
  // One answer for each of the two dialogs expected from the clicks.
  options.dialog_answers = {"ok", "ok"};
  auto app = started(options);
  Json layout = menu_shown(watcher, *app, kEmbeddedShown);
  ASSERT_FALSE(layout.is_null());
  // The start-up check first, which shows nothing for the same version.
  ASSERT_TRUE(eventually([&] { return app->out().find("No updates available") != std::string::npos; }));
  // The second click does not wait for the first one's dialog, so a check dropped while another is
  // under way would leave a single dialog.
  ASSERT_TRUE(click(layout, "Check for Updates"));
  ASSERT_TRUE(click(layout, "Check for Updates"));
  EXPECT_TRUE(eventually([&] { return app->records("dialogs").size() >= 2; })) << app->err();
  const auto dialogs = app->records("dialogs");
  // The wait accepts two or more. This exact count then rejects a third dialog, such as one from
  // the start-up check.
  ASSERT_EQ(dialogs.size(), 2u);
  for (const auto& dialog : dialogs) EXPECT_EQ(dialog["title"], "No Updates Available");
}

// Gives the expected dialog the same shape as a record of the hooks, so whole records can be
// compared and a difference in any of the four fields fails the test.
Json dialog(const std::string& title, const std::string& message, const std::string& kind, const std::string& buttons) {
  return {{"title", title}, {"message", message}, {"kind", kind}, {"buttons", buttons}};
}

const Json kInstallQuestion =
    dialog("Install Service",
           "Install Brindle as a system service?\n\nThis will allow Brindle to run automatically at login and continue "
           "running even when this app is closed.",
           "info", "yes_no");
const Json kUninstallQuestion = dialog(
    "Uninstall Service", "Uninstall Brindle service?\n\nThis will stop and remove the service from your system.",
    "warning", "yes_no");
const Json kStopQuestion =
    dialog("Stop Service", "Stop Brindle service?\n\nAll managed services will be stopped.", "warning", "yes_no");

TEST(TrayActions, AnyNoEndsTheActionWithoutAManagerCall) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  FakeSystemd systemd;
  AppOptions options;
  options.bin_dir = systemd.bin();
  // Taken in order: "no" for install, "close" for uninstall, "no" for stop. Closing the question
  // must thus count as refusing it.
  options.dialog_answers = {"no", "close", "no"};
  auto app = started(options);
  struct Case {
    std::string id;
    Json question;
  };
  const std::vector<Case> cases = {
      {"install_service", kInstallQuestion}, {"uninstall_service", kUninstallQuestion}, {"stop_service", kStopQuestion}};
  // Each dialog is awaited before the next choice is sent. That keeps answers paired with their
  // questions and makes index i valid when it is read.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(menu_event(*app, cases[i].id));
    ASSERT_TRUE(eventually([&] { return app->records("dialogs").size() > i; })) << cases[i].id;
    EXPECT_EQ(app->records("dialogs")[i], cases[i].question);
  }
  // Time for a late second dialog or a manager call to show up before the absence of both is
  // checked.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(app->records("dialogs").size(), cases.size());
  EXPECT_TRUE(systemd.calls().empty());
  EXPECT_FALSE(fs::exists(systemd.state() / "calls.log"));
}

// Requests of the daemon's health probe: the page's own polls of the same
// address come with the page's Origin.
std::size_t probes(const HttpTestServer& server) {
  std::size_t n = 0;
  for (const auto& request : server.requests()) {
    if (request.target != "/api/orchestrator/status") continue;
    bool from_page = false;
    for (const auto& [name, value] : request.headers) {
      // Header names are case-insensitive in HTTP, so "Origin" and "origin" have to count alike.
      std::string lower = name;
      // The cast to unsigned char is needed because tolower is undefined for negative values other
      // than EOF.
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      from_page |= lower == "origin";
    }
    n += from_page ? 0 : 1;
  }
  return n;
}


// Each case pairs a menu id with scripted answers, failure rules and the complete list of dialogs
// expected. Starting asks no question, so its cases have one answer and one dialog where the
// others have two. A failing stop is an error for the stop action but not for uninstall, which
// fails only when the disable call does.
TEST(TrayActions, EachActionShowsItsOutcome) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  struct Case {
    std::string name;
    std::string id;
    std::vector<std::string> answers;
    std::vector<std::string> fail;  // the fake's failure rules
    std::vector<Json> dialogs;
  };
  // A failure rule is the systemctl verb, a colon and the error text: "stop:Unit failed" ends up
  // as the "Unit failed" that closes the dialog's message.
  const std::vector<Case> cases = {
      {"stop fails",
       "stop_service",
       {"yes", "ok"},
       {"stop:Unit failed"},
       {kStopQuestion,
        dialog("Stop Failed", "Failed to stop service: Failed to stop service: Unit failed", "error", "ok")}},
      {"stop",
       "stop_service",
       {"yes", "ok"},
       {},
       {kStopQuestion, dialog("Success", "Brindle service stopped successfully!", "info", "ok")}},
      {"uninstall whose stop fails",
       "uninstall_service",
       {"yes", "ok"},
       {"stop:Unit failed"},
       {kUninstallQuestion, dialog("Success", "Brindle service uninstalled successfully!", "info", "ok")}},
      {"uninstall fails",
       "uninstall_service",
       {"yes", "ok"},
       {"disable:Access denied"},
       {kUninstallQuestion, dialog("Uninstall Failed",
                                   "Failed to uninstall service: Failed to uninstall service: Access denied", "error",
                                   "ok")}},
      {"start", "start_service", {"ok"}, {}, {dialog("Success", "Brindle service started successfully!", "info", "ok")}},
      {"start fails",
       "start_service",
       {"ok"},
       {"start:Unit failed"},
       {dialog("Start Failed", "Failed to start service: Failed to start service: Unit failed", "error", "ok")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case, so neither failure rules nor the state of the unit carry over from
    // the one before.
    FakeSystemd systemd;
    // A unit whose program exits at once: nothing of it answers on 7333.
    install_unit(systemd, "/bin/false");
    // Added after the unit is installed, so that the rules meet the action under test and not the
    // preparation.
    for (const auto& rule : c.fail) systemd.fail(rule);
    // Something on 7333 that would see a probe, answering unhealthy.
    HttpTestServer port(7333);
    port.set("/api/orchestrator/status", HttpReply::text(503, ""));
    // The start-up task stays off here, so the application opens no API of its own and port 7333
    // is left to the test's server.
    AppOptions options;
    options.bin_dir = systemd.bin();
    options.dialog_answers = c.answers;
    auto app = started(options);
    ASSERT_TRUE(menu_event(*app, c.id));
    EXPECT_TRUE(eventually([&] { return app->records("dialogs").size() >= c.dialogs.size(); })) << app->err();
    // Compares the full list in order, so a missing, extra or reworded dialog fails.
    EXPECT_EQ(app->records("dialogs"), c.dialogs);
    EXPECT_EQ(probes(port), 0u);
    // The mode is kept: no restart, no second start.
    EXPECT_EQ(app->records("tray").size(), 1u);
    // An empty optional from a zero wait means that the process has not exited.
    EXPECT_FALSE(app->wait(0ms).has_value());
  }
}

TEST(TrayActions, InstallWithoutADaemonProgramFailsAndKeepsRunning) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  FakeSystemd systemd;
  // This directory is not created, so neither of the two places named in the expected message
  // holds a program.
  const std::string r = (systemd.root() / "empty").string();
  systemd.set_env("BRINDLE_TEST_RESOURCE_DIR", r);
  AppOptions options;
  options.bin_dir = systemd.bin();
  options.dialog_answers = {"yes", "ok"};
  auto app = started(options);
  ASSERT_TRUE(menu_event(*app, "install_service"));
  EXPECT_TRUE(eventually([&] { return app->records("dialogs").size() >= 2; })) << app->err();
  EXPECT_EQ(app->records("dialogs"),
            (std::vector<Json>{kInstallQuestion,
                               dialog("Installation Failed",
                                      "Failed to install service: Binary not found at:\n  " + r +
                                          "/../../binaries/brindle-x86_64-unknown-linux-gnu\n  " + r +
                                          "/brindle\n\nPlease check the logs for more details.",
                                      "error", "ok")}));
  // Leaves time for an install step recorded after the error dialog, which the loop below would
  // then catch.
  std::this_thread::sleep_for(500ms);
  for (const auto& record : app->records("tray")) EXPECT_FALSE(record.contains("install_step")) << record.dump();
  EXPECT_FALSE(app->wait(0ms).has_value());
}

// Covers the restart without an engine to hand over, so the steps begin at daemon_started. The
// full hand-over, with loops_stopped and api_shutdown_sent before it, is the subject of the
// install-from-embedded test.
TEST(TrayActions, InstallReportsEachStageThenRestartsInTheSameProcess) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  FakeSystemd systemd;
  const fs::path r = systemd.root() / "app" / "lib" / "res";
  // The program lands at the resource directory plus "/brindle", the second of the two places that
  // the failing install lists.
  systemd.copy_program(BRINDLED_PATH, "app/lib/res/brindle");
  systemd.set_env("BRINDLE_TEST_RESOURCE_DIR", r);
  AppOptions options;
  options.bin_dir = systemd.bin();
  options.dialog_answers = {"yes", "ok"};
  auto app = started(options);
  // An inode identifies the socket itself and not its path, so a new socket bound to the same name
  // after the restart cannot be mistaken for this one.
  const std::string instance_socket = unix_socket_inode("/instance.sock");
  ASSERT_FALSE(instance_socket.empty());
  ASSERT_TRUE(socket_inodes(app->pid()).contains(instance_socket));

  ASSERT_TRUE(menu_event(*app, "install_service"));
  // The second start record comes from the restarted image. The daemon's log is added on failure
  // because the restart follows its health check.
  ASSERT_TRUE(eventually([&] { return starts(*app) >= 2; })) << app->err() << systemd.daemon_log();
  EXPECT_EQ(app->records("dialogs"),
            (std::vector<Json>{kInstallQuestion,
                               dialog("Installation Complete",
                                      "Brindle service installed and started successfully!\n\nThe application will "
                                      "now restart to switch to external service mode.",
                                      "info", "ok")}));
  EXPECT_EQ(service_events(*app),
            (std::vector<Json>{{{"event", "service:checking"}, {"payload", "Checking service status"}},
                               {{"event", "service:installing"}, {"payload", "Installing service"}},
                               {{"event", "service:ready"}, {"payload", "Service ready"}}}));
  // No engine and no API of its own without the start-up task.
  EXPECT_EQ(install_steps(*app), (std::vector<std::string>{"daemon_started", "daemon_healthy", "restarting"}));

  // The same process, a new image: the old image's socket went with it.
  ASSERT_TRUE(app->wait_until_ready()) << app->err();
  // Replacing the image keeps the PID, so the child being watched must not have exited.
  EXPECT_FALSE(app->wait(0ms).has_value());
  // Descriptors survive an exec unless marked close-on-exec, so a socket left unmarked would still
  // be listed under this PID.
  EXPECT_FALSE(socket_inodes(app->pid()).contains(instance_socket));
}

}  // namespace
}  // namespace brindle::desktop::testing
