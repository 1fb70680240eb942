// The window, web view, dialog, clipboard, process, opener, updater and
// image kinds, called from the application's page in the real window
// through the command channel ({"ok": value} or {"error": text}); the
// native side read through the test hooks, a fake file manager on the
// session bus, a fake xdg-open and the loopback update server.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/background_program.hpp"
#include "support/desktop_app.hpp"
#include "support/desktop_session.hpp"
#include "window/update_offer.hpp"
#include "support/eventually.hpp"
#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"
#include "window/page_commands.hpp"

namespace brindle::desktop::testing {
namespace {

namespace fs = std::filesystem;
using ::brindle::testing::eventually;
using ::brindle::testing::HttpReply;
using ::brindle::testing::HttpTestServer;
using ::brindle::testing::read_file;

// The 4 x 4 bytes of a 2 x 1 RGBA image, and one byte short of it.
constexpr std::string_view kTwoPixels = "AQIDBAUGBwg=";
// Both texts have twelve Base64 characters, which hold nine bytes less one for each padding sign:
// eight above, seven here. A 2 × 1 image needs 2 × 1 × 4 = 8, so `new` must refuse this one.
constexpr std::string_view kSevenBytes = "AQIDBAUGBw==";

// Sweeps the command keys to show that each one passes the access list and reaches a handler. Most
// calls carry no arguments, so an error about a missing argument is a fine answer; the two texts
// searched for in the loop are the ones that fail.
TEST(GtkKindCommands, EveryKeyOfTheEightKindsIsGrantedAndHandled) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  DesktopApp app(sweep_options());
  ASSERT_TRUE(app.wait_until_ready()) << app.err();
  struct Key {
    std::string key;
    Json args;
  };
  std::vector<Key> keys;
  for (std::string command :
       {"available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position", "inner_size",
        "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
        "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable",
        "is_visible", "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "scale_factor", "theme",
        "title"}) {
    keys.push_back({"window|" + command, Json::object()});
  }
  for (std::string command : {"get_all_webviews", "internal_toggle_devtools", "print", "webview_position", "webview_size"}) {
    keys.push_back({"webview|" + command, Json::object()});
  }
  for (std::string command : {"ask", "confirm", "message", "open", "save"}) keys.push_back({"dialog|" + command, Json::object()});
  for (std::string command : {"check", "download", "download_and_install", "install"}) {
    keys.push_back({"updater|" + command, Json::object()});
  }
  for (std::string command : {"new", "from_bytes", "from_path", "rgba", "size"}) keys.push_back({"image|" + command, Json::object()});
  // No resource has been opened, so id 1 is well formed but names nothing. The calls get as far as
  // the handler's lookup without sending a request.
  for (std::string command : {"fetch_send", "fetch_read_body", "fetch_cancel"}) keys.push_back({"http|" + command, {{"rid", 1}}});
  keys.push_back({"clipboard-manager|read_text", Json::object()});
  keys.push_back({"opener|reveal_item_in_dir", Json::object()});
  // The one call of exit that does not end the test; restart has its own test.
  keys.push_back({"process|exit", {{"code", 256}}});
  for (const auto& [key, args] : keys) {
    const auto answer = invoke(app, "plugin:" + key, args);
    // A reply with neither member would pass the two searches below unnoticed, so its shape is
    // checked first.
    ASSERT_TRUE(answer.contains("ok") || answer.contains("error")) << key << " " << answer.dump();
    // Empty for a successful call, in which case both searches find nothing.
    const auto text = answer.value("error", std::string());
    EXPECT_EQ(text.find("not allowed by ACL"), std::string::npos) << key << ": " << text;
    EXPECT_EQ(text.find("has no handler yet"), std::string::npos) << key << ": " << text;
  }
  // The sweep accepts nearly any error, so these refusals are matched word for word. Exit code 256
  // lies just past the range of 0 to 255, which is why the process is still there to answer.
  expect_table(app, {
      {"plugin:http|fetch_send", {{"rid", 1}}, refused("resource id 1 is invalid")},
      {"plugin:process|exit", {{"code", 256}},
       refused("invalid args `code` for command `exit`: expected an integer from 0 to 255")},
      {"plugin:updater|check", Json::object(), refused("no update endpoint is configured")},
  });
}

// Most rows leave out the label and so ask about the calling window, "main". Naming "main" must
// give the same answer, an unknown label is refused by name, and a label of the wrong type is an
// argument error.
TEST(WindowKind, QueriesAnswerAsTheTableSays) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  DesktopApp app;
  ASSERT_TRUE(app.wait_until_ready()) << app.err();
  // A reply without a value becomes 0.0 and stops the test at the next check, before the factor
  // enters any expected size.
  const auto scale = invoke(app, "plugin:window|scale_factor").value("ok", 0.0);
  ASSERT_GT(scale, 0.0);
  // The window is 1200 × 800 before scaling, and the answers are in scaled pixels: a factor of 2
  // would give 2400 × 1600.
  const Json inner = {{"width", static_cast<int>(1200 * scale)}, {"height", static_cast<int>(800 * scale)}};
  // Kept whole, because with a single screen it is also the expected answer for current_monitor
  // and for a point on that screen, and the one entry of available_monitors.
  const auto primary = invoke(app, "plugin:window|primary_monitor");
  ASSERT_TRUE(primary["ok"].is_object()) << primary.dump();
  // Xvfb's one screen.
  EXPECT_EQ(primary["ok"]["size"], (Json{{"width", 1920 * scale}, {"height", 1080 * scale}})) << primary.dump();
  EXPECT_EQ(primary["ok"]["scaleFactor"], scale);
  // The point (10, 10) lies on the screen; (-10, 10) lies left of it and gives null, which is an
  // answer and not an error. The developer tools row is compiled in with NDEBUG, as the refusal it
  // expects belongs to such builds.
  expect_table(app, {
      {"plugin:window|title", Json::object(), ok("Brindle")},
      {"plugin:window|get_all_windows", Json::object(), ok(Json::array({"main"}))},
      {"plugin:window|inner_size", Json::object(), ok(inner)},
      {"plugin:window|inner_size", {{"label", "main"}}, ok(inner)},
      {"plugin:window|inner_size", {{"label", "x"}}, refused("window not found: x")},
      {"plugin:window|is_maximized", {{"label", "x"}}, refused("window not found: x")},
      {"plugin:window|title", {{"label", 5}}, refused("invalid args `label` for command `title`: expected a string")},
      {"plugin:window|theme", Json::object(), ok("light")},
      {"plugin:window|is_visible", Json::object(), ok(true)},
      {"plugin:window|is_resizable", Json::object(), ok(true)},
      {"plugin:window|is_maximizable", Json::object(), ok(true)},
      {"plugin:window|is_minimizable", Json::object(), ok(true)},
      {"plugin:window|is_decorated", Json::object(), ok(true)},
      {"plugin:window|is_closable", Json::object(), ok(true)},
      {"plugin:window|is_enabled", Json::object(), ok(true)},
      {"plugin:window|is_fullscreen", Json::object(), ok(false)},
      {"plugin:window|is_minimized", Json::object(), ok(false)},
      {"plugin:window|is_always_on_top", Json::object(), ok(false)},
      {"plugin:window|current_monitor", Json::object(), primary},
      {"plugin:window|available_monitors", Json::object(), ok(Json::array({primary["ok"]}))},
      {"plugin:window|monitor_from_point", {{"x", 10}, {"y", 10}}, primary},
      {"plugin:window|monitor_from_point", {{"x", -10}, {"y", 10}}, ok(nullptr)},
      {"plugin:window|monitor_from_point", {{"x", 10}},
       refused("invalid args `y` for command `monitor_from_point`: required member is missing")},
      {"plugin:webview|get_all_webviews", Json::object(),
       ok(Json::array({{{"label", "main"}, {"windowLabel", "main"}}}))},
      {"plugin:webview|webview_position", Json::object(), ok({{"x", 0}, {"y", 0}})},
      {"plugin:webview|webview_size", Json::object(), ok(inner)},
#ifdef NDEBUG
      {"plugin:webview|internal_toggle_devtools", Json::object(), refused("developer tools are disabled in this build")},
#endif
  });
}

// Needs a window manager, since under X11 it is the one that carries out a maximize request.
TEST(WindowKind, ToggleMaximizeUnderAWindowManager) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::Yes);
  DesktopApp app;
  ASSERT_TRUE(app.wait_until_ready()) << app.err();
  EXPECT_EQ(invoke(app, "plugin:window|is_maximized"), ok(false));
  EXPECT_EQ(invoke(app, "plugin:window|internal_toggle_maximize"), ok(nullptr));
  // The toggle answers before the new state shows, so the state is polled. The second toggle must
  // wait for this too: sent earlier, it could still start from the old state.
  EXPECT_TRUE(eventually([&] { return invoke(app, "plugin:window|is_maximized") == ok(true); }));
  EXPECT_EQ(invoke(app, "plugin:window|internal_toggle_maximize"), ok(nullptr));
  EXPECT_TRUE(eventually([&] { return invoke(app, "plugin:window|is_maximized") == ok(false); }));
}

TEST(DialogKind, AnswersAreTheUsersAndThePagesDialogsGoThroughIt) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  ::unsetenv("BRINDLE_TEST_UPDATE_HOST");
  AppOptions options;
  // Used up in order, one for each dialog shown. The two refused calls in the table show none, so
  // after "cancel" for the save dialog, "no" goes to the page's confirm and the two "ok" to alert
  // and the last confirm. The update host is cleared above because an offer at start-up would open
  // a dialog of its own and take the first answer.
  options.dialog_answers = {"yes", "/picked/a.txt", "/picked/b.txt", "cancel", "no", "ok", "ok"};
  DesktopApp app(options);
  ASSERT_TRUE(app.wait_until_ready()) << app.err();
  // A single pick comes back as a string, while `multiple` gives an array even for one file. A
  // cancelled dialog is a null value, not an error.
  expect_table(app, {
      {"plugin:dialog|ask", {{"message", "Go on?"}, {"kind", "warning"}}, ok(true)},
      {"plugin:dialog|open", {{"filters", {{{"name", "Text"}, {"extensions", {"txt"}}}}}}, ok("/picked/a.txt")},
      {"plugin:dialog|open", {{"multiple", true}, {"title", "Pick"}}, ok(Json::array({"/picked/b.txt"}))},
      {"plugin:dialog|save", {{"defaultPath", "/tmp/x.txt"}}, ok(nullptr)},
      {"plugin:dialog|message", {{"message", "m"}, {"kind", "loud"}},
       refused("invalid args `kind` for command `message`: expected one of info, warning, error")},
      {"plugin:dialog|open", {{"filters", {"txt"}}},
       refused("invalid args `filters` for command `open`: expected a list of {name, extensions}")},
  });
  // The page's own confirm and alert take their answers from the same list, which shows that they
  // go through the native dialogs and not the web view's.
  EXPECT_EQ(app.eval("return confirm('x');"), false);
  EXPECT_EQ(app.eval("alert('y'); return true;"), true);
  EXPECT_EQ(invoke(app, "plugin:dialog|confirm", {{"message", "c"}, {"title", "T"}}), ok(true));
  const auto dialogs = app.records("dialogs");
  // Nine calls were made and two were refused, which leaves seven records. A wrong count must stop
  // the test here, as the lines below index into the list.
  ASSERT_EQ(dialogs.size(), 7u);
  EXPECT_EQ(dialogs[0], (Json{{"title", "Brindle"}, {"message", "Go on?"}, {"kind", "warning"}, {"buttons", "yes_no"}}));
  // Compared as a whole to fix the defaults as well: a call without a title gets the application's
  // name, and a missing defaultPath is recorded as null.
  EXPECT_EQ(dialogs[1], (Json{{"kind", "open"},
                              {"title", "Brindle"},
                              {"defaultPath", nullptr},
                              {"directory", false},
                              {"multiple", false},
                              {"filters", {{{"name", "Text"}, {"extensions", {"txt"}}}}}}));
  EXPECT_EQ(dialogs[2].value("multiple", false), true);
  EXPECT_EQ(dialogs[2].value("title", ""), "Pick");
  EXPECT_EQ(dialogs[3].value("kind", ""), "save");
  EXPECT_EQ(dialogs[3].value("defaultPath", ""), "/tmp/x.txt");
  // The page's calls pass nothing but a text, so kind and title are defaults. The buttons tell the
  // forms apart: ok_cancel for confirm, ok for alert, yes_no for ask.
  EXPECT_EQ(dialogs[4], (Json{{"title", "Brindle"}, {"message", "x"}, {"kind", "info"}, {"buttons", "ok_cancel"}}));
  EXPECT_EQ(dialogs[5], (Json{{"title", "Brindle"}, {"message", "y"}, {"kind", "info"}, {"buttons", "ok"}}));
  EXPECT_EQ(dialogs[6], (Json{{"title", "T"}, {"message", "c"}, {"kind", "info"}, {"buttons", "ok_cancel"}}));
}

TEST(ClipboardKind, ReadsWhatThePageCopied) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::Yes);
  DesktopApp app;
  ASSERT_TRUE(app.wait_until_ready()) << app.err();
  // With nothing copied yet the answer is null. It also shows that the "q" read at the end came
  // from the page.
  EXPECT_EQ(invoke(app, "plugin:clipboard-manager|read_text"), ok(nullptr));
  const auto windows = windows_named("Brindle");
  ASSERT_EQ(windows.size(), 1u);
  // The Clipboard API wants a user's gesture: a click on a button over the page.
  ASSERT_EQ(app.eval("const b = document.createElement('button'); b.style = 'position:fixed;inset:0;z-index:99999';"
                     "window.__copied = null; b.onclick = () => navigator.clipboard.writeText('q')"
                     ".then(() => { window.__copied = 'ok'; }, e => { window.__copied = String(e); });"
                     "document.body.appendChild(b); return true;"),
            true);
  // The button covers the whole page, so the click lands on it wherever the layout puts other
  // things. writeText finishes later, hence the polling of __copied; if the write is refused, that
  // variable holds the reason, and the failure message prints it.
  EXPECT_TRUE(click_in(windows.front(), 600, 400, [&] { return app.eval("return window.__copied;") == "ok"; }))
      << app.eval("return window.__copied;");
  EXPECT_EQ(invoke(app, "plugin:clipboard-manager|read_text"), ok("q"));
}

// The document offers `version`; the start-up check's lines then show on
// standard output.
void serve_document(HttpTestServer& server, std::string_view version) {
  // Call this before starting the DesktopApp: a running process does not see later changes to its
  // parent's environment. The port is known once the server exists, so the address is built here.
  // Nothing here takes the variable back when the server goes.
  server.set(std::string(kDocumentTarget), HttpReply::text(200, update_document(version, server)));
  ::setenv("BRINDLE_TEST_UPDATE_HOST", fmt::format("http://127.0.0.1:{}", server.port()).c_str(), 1);
}

// Runs the program from a script that pipes its output into a file, to check two things at the end
// of the process: the exit code, and that no output is lost.
TEST(ProcessKind, ExitEndsWithItsCodeAndTheWholeOutputThroughAPipe) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  HttpTestServer server;
  serve_document(server, "1.0.1");
  ::brindle::testing::TempDir dir;
  const auto piped = dir / "piped.out";
  const auto script = dir / "through-a-pipe";
  // A pipeline's status is normally that of its last command, so cat's 0 would hide the program's
  // 3; pipefail passes the failing status on. "$@" hands the test's arguments through to the
  // program.
  std::ofstream(script) << "#!/bin/bash\nset -o pipefail\n'" << BRINDLE_DESKTOP_PATH << "' \"$@\" | cat > '"
                        << piped.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  AppOptions options;
  options.program = script;
  DesktopApp app(options);
  ASSERT_TRUE(app.wait_until_ready()) << app.err();
  // Makes sure that the start-up check has reached the server before the process is told to end.
  EXPECT_TRUE(eventually([&] { return server.request_count(kDocumentTarget) == 1; }));
  // A number given as text is refused, not converted, and the program keeps running for the real
  // call.
  EXPECT_EQ(invoke(app, "plugin:process|exit", {{"code", "3"}}),
            refused("invalid args `code` for command `exit`: expected a non-negative integer"));
  // No answer comes back: the page's call ends with the process.
  (void)invoke(app, "plugin:process|exit", {{"code", 3}});
  // The script ends after both sides of the pipe have, so the file is complete when it is read
  // below. Text still held in a buffer when the program ended would be missing from it.
  EXPECT_EQ(app.wait(std::chrono::seconds(20)), 3);
  EXPECT_TRUE(contains(read_file(piped), "No updates available")) << read_file(piped);
}

TEST(ProcessKind, RestartRunsTheProgramAgainInTheSameProcess) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  HttpTestServer server;
  serve_document(server, "1.0.1");
  DesktopApp app;
  ASSERT_TRUE(app.wait_until_ready()) << app.err();
  // The first line must be out before the restart; otherwise a slow first check could be taken for
  // the second one.
  EXPECT_TRUE(eventually([&] { return contains(app.out(), "No updates available"); })) << app.out();
  // Read through the process id, as is the same link at the end. If the restart had started a new
  // process and ended this one, that second read would have nothing to compare.
  const auto before = fs::read_symlink(fmt::format("/proc/{}/exe", app.pid()));
  (void)invoke(app, "plugin:process|restart");
  // The start-up check of the new image writes its line a second time.
  EXPECT_TRUE(eventually([&] { return server.request_count(kDocumentTarget) == 2; }));
  // Searches on from just past the first match, so the same line cannot be counted twice.
  EXPECT_TRUE(eventually([&] {
    const auto out = app.out();
    const auto first = out.find("No updates available");
    return first != std::string::npos && out.find("No updates available", first + 1) != std::string::npos;
  })) << app.out();
  EXPECT_TRUE(app.wait_until_ready()) << app.err();
  // A wait of zero asks for the current state: no exit code yet, so the process first started is
  // still running.
  EXPECT_FALSE(app.wait(std::chrono::milliseconds(0)).has_value());
  EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/exe", app.pid())), before);
}

TEST(OpenerKind, RevealGoesToTheFileManagerElseToXdgOpen) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  ::brindle::testing::TempDir dir;
  const std::string data = app_data();
  fs::create_directories(data + "/a");
  std::ofstream(data + "/a/b.txt") << "b";
  // A file that exists but lies outside the application's data, so its refusal is about the place
  // and cannot be mistaken for a missing file.
  std::ofstream(env("HOME") + "/.bashrc") << "secret\n";
  const auto shown = dir / "shown";
  // Held by pointer so that the test can end the file manager halfway and try the fallback in the
  // same application.
  auto manager = std::make_unique<::brindle::testing::BackgroundProgram>(
      BRINDLE_TEST_FILE_MANAGER_PATH, std::vector<std::string>{shown.string()}, dir.path(), "file-manager");
  // The program has to be on the bus before the first reveal, or the call would take the xdg-open
  // path.
  ASSERT_TRUE(eventually([&] { return fs::exists(shown.string() + ".ready"); })) << manager->err();
  const auto opened = dir / "opened";
  AppOptions options;
  options.bin_dir = dir / "bin";
  fs::create_directories(*options.bin_dir);
  write_fake_opener(*options.bin_dir, opened);
  DesktopApp app(options);
  ASSERT_TRUE(app.wait_until_ready()) << app.err();
  const std::string item = data + "/a/b.txt";
  const std::string missing = data + "/a/missing.txt";
  const std::string secret = env("HOME") + "/.bashrc";
  expect_table(app, {
      {"plugin:opener|reveal_item_in_dir", {{"path", item}}, ok(nullptr)},
      {"plugin:opener|reveal_item_in_dir", {{"path", missing}}, refused("path does not exist: " + missing)},
      {"plugin:opener|reveal_item_in_dir", {{"path", secret}}, refused("forbidden path: " + secret)},
      {"plugin:opener|reveal_item_in_dir", Json::object(),
       refused("invalid args `path` for command `reveal_item_in_dir`: required member is missing")},
  });
  // Parsing with exceptions off turns unreadable content into a value that matches nothing, so the
  // check fails and prints the text. The list holds one address: neither of the refused paths got
  // this far.
  EXPECT_EQ(Json::parse(read_file(shown), nullptr, false), Json({{"uris", {"file://" + item}}, {"startup", ""}}))
      << read_file(shown);
  // The fallback must not run in addition to a file manager that has taken the call.
  EXPECT_FALSE(fs::exists(opened));

  // Without a file manager on the bus, the item's directory goes to xdg-open.
  manager.reset();
  // xdg-open gets the directory "a" and not b.txt, which it would open in an application instead
  // of showing where it lies.
  EXPECT_EQ(invoke(app, "plugin:opener|reveal_item_in_dir", {{"path", item}}), ok(nullptr));
  // The opener is a program of its own, so its file may appear after the call has answered. The
  // content is checked too, as the file can exist before it is filled.
  EXPECT_TRUE(eventually([&] { return fs::exists(opened) && read_file(opened) == data + "/a\n"; }))
      << (fs::exists(opened) ? read_file(opened) : "");
}

// reveal took the parent of the path as written and handed it on: through
// a link of the page's ("flip/b.txt"), the file manager and xdg-open got a
// path that the page could turn elsewhere, or into a file it wrote.
TEST(OpenerKind, RevealHandsOnTheJudgedDirectoryNeverAPathThroughALink) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  ::brindle::testing::TempDir dir;
  const std::string data = app_data();
  fs::create_directories(data + "/real");
  std::ofstream(data + "/real/b.txt") << "b";
  fs::create_directory_symlink(data + "/real", data + "/flip");
  // Resolved in full, as the data directory's own path may contain links; the expected addresses
  // below are built from this form.
  const std::string real = fs::canonical(data + "/real").string();
  const auto shown = dir / "shown";
  auto manager = std::make_unique<::brindle::testing::BackgroundProgram>(
      BRINDLE_TEST_FILE_MANAGER_PATH, std::vector<std::string>{shown.string()}, dir.path(), "file-manager");
  ASSERT_TRUE(eventually([&] { return fs::exists(shown.string() + ".ready"); })) << manager->err();
  const auto opened = dir / "opened";
  AppOptions options;
  options.bin_dir = dir / "bin";
  fs::create_directories(*options.bin_dir);
  write_fake_opener(*options.bin_dir, opened);
  DesktopApp app(options);
  ASSERT_TRUE(app.wait_until_ready()) << app.err();
  // The page names the item through the link, while the address recorded by the file manager must
  // name the real directory.
  EXPECT_EQ(invoke(app, "plugin:opener|reveal_item_in_dir", {{"path", data + "/flip/b.txt"}}), ok(nullptr));
  EXPECT_EQ(Json::parse(read_file(shown), nullptr, false), Json({{"uris", {"file://" + real + "/b.txt"}}, {"startup", ""}}))
      << read_file(shown);
  // The fallback has to hand on the same resolved directory; a path that ends in "/flip" would
  // fail the comparison.
  manager.reset();
  EXPECT_EQ(invoke(app, "plugin:opener|reveal_item_in_dir", {{"path", data + "/flip/b.txt"}}), ok(nullptr));
  EXPECT_TRUE(eventually([&] { return fs::exists(opened) && read_file(opened) == real + "\n"; }))
      << (fs::exists(opened) ? read_file(opened) : "");
  // Turned to a file of the page's, the link names nothing that holds the item.
  fs::remove(data + "/flip");
  std::ofstream(data + "/flip") << "opened by its default application";
  EXPECT_EQ(invoke(app, "plugin:opener|reveal_item_in_dir", {{"path", data + "/flip/b.txt"}}),
            refused("path does not exist: " + data + "/flip/b.txt"));
}

// An update root holding this build's program as version 1.0.1, run from
// its `current` link.
struct UpdateRootFixture {
  ::brindle::testing::TempDir dir;
  // Initialised from `dir`, so it has to stay declared after it.
  fs::path root = dir / "root";

  UpdateRootFixture() {
    fs::create_directories(root / "versions/1.0.1");
    fs::copy_file(BRINDLE_DESKTOP_PATH, root / "versions/1.0.1/brindle-desktop");
    // A relative target is read from the link's own directory, so this leads to
    // root/versions/1.0.1. The updater test compares the stored text, which must therefore stay as
    // written here.
    fs::create_directory_symlink("versions/1.0.1", root / "current");
    fs::permissions(dir.path(), fs::perms::owner_all);
  }
  // Goes through the link on purpose: the program is started by the path that an install turns to
  // another version.
  fs::path program() const { return root / "current/brindle-desktop"; }
};

// Walks the update in its order: check, a refused install, download, install. After each step the
// `current` link or the staging directory shows what has changed on disk and what has not.
TEST(UpdaterKind, DownloadsIntoTheStagingDirectoryThenInstalls) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  const fs::path fixtures = fs::path(BRINDLE_FIXTURES_DIR) / "updater";
  HttpTestServer server;
  // The document carries the signature file as Base64; -w0 keeps it on one line, since a line
  // break would not be valid inside a JSON string.
  const std::string signature = *run_tool("base64 -w0 '" + (fixtures / "app-1.0.2.tar.gz.minisig").string() + "'");
  server.set(std::string(kDocumentTarget), HttpReply::text(200, update_document("1.0.2", server, signature)));
  server.set("/app-1.0.2.tar.gz", HttpReply::text(200, read_file(fixtures / "app-1.0.2.tar.gz")));
  ::setenv("BRINDLE_TEST_UPDATE_HOST", fmt::format("http://127.0.0.1:{}", server.port()).c_str(), 1);
  // Declared before the application, and so destroyed after it: the directory outlives the program
  // running from it.
  UpdateRootFixture update_root;
  AppOptions options;
  options.program = update_root.program();
  // The start-up check's offer, declined.
  options.dialog_answers = {"no"};
  DesktopApp app(options);
  ASSERT_TRUE(app.wait_until_ready()) << app.err();
  // Waits for the start-up offer to appear, so that the list holds its dialog and the declined
  // answer is spent before the page's own calls begin.
  ASSERT_TRUE(eventually([&] { return app.records("dialogs").size() == 1; }));
  // The order of the rows matters. Install comes before download to show that the check alone
  // leaves nothing to install.
  expect_table(app, {
      {"plugin:updater|check", Json::object(),
       ok({{"currentVersion", "1.0.1"}, {"version", "1.0.2"}, {"date", "2026-12-01T00:00:00Z"}, {"notes", "notes"}})},
      {"plugin:updater|install", Json::object(), refused("no downloaded update to install")},
      {"plugin:updater|download", Json::object(), ok(nullptr)},
  });
  // Downloading must not touch the installed version; the link moves with the install below.
  EXPECT_EQ(fs::read_symlink(update_root.root / "current"), "versions/1.0.1");
  bool progressed = false;
  for (const auto& event : app.records("events")) {
    // Progress may arrive in many events, so one that reaches 100 is enough. The name is tested
    // first, as the payload of other events may have another shape.
    if (event.value("event", "") == "update-download-progress" && event["payload"].value("percentage", 0) == 100) {
      progressed = true;
    }
  }
  EXPECT_TRUE(progressed);
  EXPECT_EQ(invoke(app, "plugin:updater|install"), ok(nullptr));
  // Compares the last part of the target, so the check holds for a relative and for an absolute
  // link.
  EXPECT_EQ(fs::read_symlink(update_root.root / "current").filename(), "1.0.2");
  // The staging directory itself stays, since is_empty throws for a path that does not exist; what
  // was downloaded into it must be gone.
  EXPECT_TRUE(fs::is_empty(update_root.root / "staging"));
  // An install uses up the download, so a second one is refused just as it was before the
  // download.
  EXPECT_EQ(invoke(app, "plugin:updater|install"), refused("no downloaded update to install"));
}

TEST(UpdaterKind, BuildTreeCannotUpdateInPlace) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  HttpTestServer server;
  serve_document(server, "1.0.2");
  AppOptions options;
  options.dialog_answers = {"no"};
  // Started from the build's own location, as no program is set: there is no versions directory or
  // `current` link to switch.
  DesktopApp app(options);
  ASSERT_TRUE(app.wait_until_ready()) << app.err();
  ASSERT_TRUE(eventually([&] { return app.records("dialogs").size() == 1; }));
  const auto answer = invoke(app, "plugin:updater|download_and_install");
  // rfind with position 0 can match at the start alone, so 0 means that the text begins with the
  // prefix. What follows names the cause and is left open.
  EXPECT_EQ(answer.value("error", "").rfind("cannot update this installation in place: ", 0), 0u) << answer.dump();
  // The refusal comes before the transfer: the package was never requested.
  EXPECT_EQ(server.request_count("/app-1.0.2.tar.gz"), 0u);
}

TEST(ImageKind, ImagesRoundTripAndDecode) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  const std::string data = app_data();
  fs::create_directories(data);
  // Copied into the application's data because from_path reads from permitted places; the same
  // icon is sent as bytes below, to compare both ways in.
  fs::copy_file(fs::path(BRINDLE_DESKTOP_ICONS_DIR) / "32x32.png", data + "/icon.png");
  DesktopApp app;
  ASSERT_TRUE(app.wait_until_ready()) << app.err();
  const std::string png = *run_tool("base64 -w0 '" + std::string(BRINDLE_DESKTOP_ICONS_DIR) + "/32x32.png'");
  const std::string missing = data + "/missing.png";
  // Expected to be refused for where it lies, unlike the missing file, whose path is permitted and
  // whose error comes from opening it.
  const std::string secret = env("HOME") + "/.bashrc";
  // The rows depend on each other through the resource ids. The first image gets 1; the refused
  // calls take no id, so from_bytes gets 2 and from_path 3. Closing 1 makes its next use an error,
  // while the other two stay open.
  expect_table(app, {
      {"plugin:image|new", {{"rgba", kTwoPixels}, {"width", 2}, {"height", 1}}, ok(1)},
      {"plugin:image|size", {{"rid", 1}}, ok({{"width", 2}, {"height", 1}})},
      {"plugin:image|rgba", {{"rid", 1}}, ok(kTwoPixels)},
      {"plugin:image|new", {{"rgba", kSevenBytes}, {"width", 2}, {"height", 1}},
       refused("invalid args `rgba` for command `new`: expected width × height × 4 bytes")},
      {"plugin:image|new", {{"rgba", ""}, {"width", 0}, {"height", 1}},
       refused("invalid args `width` for command `new`: expected a positive integer")},
      {"plugin:image|from_bytes", {{"bytes", png}}, ok(2)},
      {"plugin:image|size", {{"rid", 2}}, ok({{"width", 32}, {"height", 32}})},
      {"plugin:image|from_path", {{"path", data + "/icon.png"}}, ok(3)},
      {"plugin:image|size", {{"rid", 3}}, ok({{"width", 32}, {"height", 32}})},
      {"plugin:image|from_bytes", {{"bytes", "Z2FyYmFnZQ=="}}, refused("Unrecognized image file format")},
      {"plugin:image|from_path", {{"path", missing}},
       refused("from_path " + missing + ": No such file or directory (os error 2)")},
      {"plugin:image|from_path", {{"path", secret}}, refused("forbidden path: " + secret)},
      {"plugin:resources|close", {{"rid", 1}}, ok(nullptr)},
      {"plugin:image|size", {{"rid", 1}}, refused("resource id 1 is invalid")},
  });
  // Image 2 is still open after image 1 was closed. Its 32 × 32 × 4 = 4096 bytes make 1366 groups
  // of up to three bytes, at four characters each: 5464.
  const auto rgba = invoke(app, "plugin:image|rgba", {{"rid", 2}});
  // 32 x 32 x 4 bytes in Base64.
  EXPECT_EQ(rgba.value("ok", "").size(), 5464u);
}

}  // namespace
}  // namespace brindle::desktop::testing
