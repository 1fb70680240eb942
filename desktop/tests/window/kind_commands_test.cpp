// The file-system, path, application, event and resources kinds, called
// from the application's page in the real window through the command
// channel: each table's answers ({"ok": value} or {"error": text}) as the
// page's promise gives them.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/desktop_app.hpp"
#include "support/desktop_session.hpp"
#include "support/eventually.hpp"
#include "window/page_commands.hpp"

namespace brindle::desktop::testing {
namespace {

namespace fs = std::filesystem;
using ::brindle::testing::eventually;

// A directory of the test's own below it: the web view keeps its data
// store in the application's data directory too.
std::string test_dir() { return app_data() + "/test"; }

// Calls the hand-written keys with empty arguments and looks for the two refusals that mean a key
// is not granted or has no handler. Other errors pass: `fs|read_file`, for one, answers that its
// `path` is missing, which shows that its handler ran. A command added to one of these kinds is
// covered here only once its key joins the list.
TEST(KindCommands, EveryKeyOfTheFiveKindsIsGrantedAndHandled) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  DesktopApp app;
  ASSERT_TRUE(app.wait_until_ready()) << app.err();
  const std::vector<std::string> keys = {
      "fs|exists", "fs|stat", "fs|lstat", "fs|fstat", "fs|open", "fs|create", "fs|read", "fs|write", "fs|seek",
      "fs|ftruncate", "fs|truncate", "fs|read_dir", "fs|read_file", "fs|read_text_file", "fs|read_text_file_lines",
      "fs|read_text_file_lines_next", "fs|write_file", "fs|write_text_file", "fs|copy_file", "fs|mkdir", "fs|remove",
      "fs|rename", "fs|watch", "fs|unwatch", "path|basename", "path|dirname", "path|extname", "path|is_absolute",
      "path|join", "path|normalize", "path|resolve", "path|resolve_directory", "app|identifier", "app|name",
      "app|version", "app|bundle_type", "app|shell_version", "event|listen", "event|unlisten", "event|emit",
      "event|emit_to", "resources|close"};
  for (const auto& key : keys) {
    const auto answer = invoke(app, "plugin:" + key, Json::object());
    // A malformed answer ends the test here. A refused key just marks a failure further down, so
    // one run names the refused keys together.
    ASSERT_TRUE(answer.contains("ok") || answer.contains("error")) << key << " " << answer.dump();
    // An `ok` answer has no `error`, so the text is empty and both searches come back with npos.
    const auto text = answer.value("error", std::string());
    EXPECT_EQ(text.find("not allowed by ACL"), std::string::npos) << key << ": " << text;
    EXPECT_EQ(text.find("has no handler yet"), std::string::npos) << key << ": " << text;
  }
}

// b.txt is written and copied, and its copy renamed and cut short; c.bin is written, appended to
// and then kept through refused calls. Text travels as it is, bytes as Base64 in both directions.
// The append case reads back `AAH/AA==`: the first write's four characters are a full Base64
// group, so the appended data's own encoding follows them unchanged. read_dir lists what the cases
// above it left, so a file made by a case added before it changes that answer.
TEST(FileSystemKind, CommandsAnswerAsTheTableSays) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  const std::string data = test_dir();
  const std::string home = env("HOME");
  fs::create_directories(data);
  { std::ofstream(home + "/.bashrc") << "secret\n"; }
  // The link lies in the directory the page may use but leads to a file in the home directory,
  // which it may not read. The listing describes the link itself, with isSymlink true and isFile
  // false, while reading through it is refused. create_symlink throws when the name is taken, so
  // the directory must not hold the link already.
  fs::create_symlink(home + "/.bashrc", data + "/bashrc-link");
  DesktopApp app;
  ASSERT_TRUE(app.wait_until_ready()) << app.err();
  // Its directory `a` does not exist yet: the table's first mkdir makes it. b.txt must still be
  // inside when the remove cases come, as that is what makes the plain remove fail with error 39
  // and the recursive one take the file along.
  const std::string nested = data + "/a/b.txt";
  const std::string missing = data + "/missing.txt";
  // In order: each case sees what the ones before it left.
  expect_table(app, {
      {"plugin:fs|mkdir", {{"path", data + "/a"}, {"options", {{"recursive", true}}}}, ok(nullptr)},
      {"plugin:fs|write_text_file", {{"path", nested}, {"data", "héllo"}}, ok(nullptr)},
      {"plugin:fs|read_text_file", {{"path", nested}}, ok("héllo")},
      {"plugin:fs|exists", {{"path", nested}}, ok(true)},
      {"plugin:fs|exists", {{"path", missing}}, ok(false)},
      {"plugin:fs|write_file", {{"path", data + "/c.bin"}, {"data", "AAH/"}}, ok(nullptr)},
      {"plugin:fs|read_file", {{"path", data + "/c.bin"}}, ok("AAH/")},
      {"plugin:fs|write_file", {{"path", data + "/c.bin"}, {"data", "AA=="}, {"options", {{"append", true}}}},
       ok(nullptr)},
      {"plugin:fs|read_file", {{"path", data + "/c.bin"}}, ok("AAH/AA==")},
      {"plugin:fs|write_file", {{"path", data + "/c.bin"}, {"data", "AA=="}, {"options", {{"createNew", true}}}},
       refused("write_file " + data + "/c.bin: File exists (os error 17)")},
      {"plugin:fs|write_file", {{"path", data + "/c.bin"}, {"data", "not base64"}},
       refused("invalid args `data` for command `write_file`: expected Base64")},
      {"plugin:fs|copy_file", {{"fromPath", nested}, {"toPath", data + "/b-copy.txt"}}, ok(nullptr)},
      {"plugin:fs|rename", {{"oldPath", data + "/b-copy.txt"}, {"newPath", data + "/b-moved.txt"}}, ok(nullptr)},
      {"plugin:fs|read_dir", {{"path", data}},
       ok(Json::array({{{"name", "a"}, {"isFile", false}, {"isDirectory", true}, {"isSymlink", false}},
                       {{"name", "b-moved.txt"}, {"isFile", true}, {"isDirectory", false}, {"isSymlink", false}},
                       {{"name", "bashrc-link"}, {"isFile", false}, {"isDirectory", false}, {"isSymlink", true}},
                       {{"name", "c.bin"}, {"isFile", true}, {"isDirectory", false}, {"isSymlink", false}}}))},
      // Two bytes of "héllo" cut the é in half: the rest reads as U+FFFD.
      {"plugin:fs|truncate", {{"path", data + "/b-moved.txt"}, {"len", 2}}, ok(nullptr)},
      {"plugin:fs|read_text_file", {{"path", data + "/b-moved.txt"}}, ok("h\xEF\xBF\xBD")},
      {"plugin:fs|read_file", {{"path", missing}},
       refused("read_file " + missing + ": No such file or directory (os error 2)")},
      {"plugin:fs|remove", {{"path", data + "/a"}}, refused("remove " + data + "/a: Directory not empty (os error 39)")},
      {"plugin:fs|remove", {{"path", data + "/a"}, {"options", {{"recursive", true}}}}, ok(nullptr)},
      {"plugin:fs|exists", {{"path", nested}}, ok(false)},
      // The scope judges what a path names: links and ".." are followed.
      {"plugin:fs|read_text_file", {{"path", data + "/bashrc-link"}}, refused("forbidden path: " + data + "/bashrc-link")},
      {"plugin:fs|read_text_file", {{"path", data + "/../../../home/.bashrc"}},
       refused("forbidden path: " + data + "/../../../home/.bashrc")},
      {"plugin:fs|rename", {{"oldPath", data + "/c.bin"}, {"newPath", home + "/c.bin"}},
       refused("forbidden path: " + home + "/c.bin")},
      {"plugin:fs|copy_file", {{"fromPath", home + "/.bashrc"}, {"toPath", data + "/stolen"}},
       refused("forbidden path: " + home + "/.bashrc")},
      {"plugin:fs|watch", {{"paths", {data, home}}}, refused("forbidden path: " + home)},
      {"plugin:fs|read_file", Json::object(), refused("invalid args `path` for command `read_file`: required member is missing")},
      {"plugin:fs|read_file", {{"path", data + "/c.bin"}, {"options", 5}}, ok("AAH/AA==")},
      {"plugin:fs|mkdir", {{"path", data + "/d"}, {"options", 5}},
       refused("invalid args `options` for command `mkdir`: expected an object")},
      {"plugin:fs|mkdir", {{"path", data + "/d"}, {"options", {{"recursive", "yes"}}}},
       refused("invalid args `options.recursive` for command `mkdir`: expected a boolean")},
      {"plugin:fs|read", {{"rid", 9999}, {"len", 1}}, refused("resource id 9999 is invalid")},
      {"plugin:fs|seek", {{"rid", 1}, {"offset", 0}, {"whence", "Middle"}},
       refused("invalid args `whence` for command `seek`: expected one of Start, Current, End")},
  });
  // An error answer does not prove that the disk was left alone, so the targets of the refused
  // rename and copy are looked up directly.
  EXPECT_FALSE(fs::exists(home + "/c.bin"));
  EXPECT_FALSE(fs::exists(data + "/stolen"));
}

// Modes with setuid, setgid or sticky bits must give files and directories without them: 04755
// becomes 0755, 03750 becomes 0750 and 06640 becomes 0640. copy_file is given no mode but takes
// its source's, so it has to drop the bits as well.
TEST(FileSystemKind, ModesKeepOnlyThePermissionBits) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  const std::string data = test_dir();
  // The test sets the source's setuid bit itself, with chmod after the file is written, as a
  // stream cannot choose a mode. Without that bit the copy case would have nothing to drop.
  fs::create_directories(data);
  { std::ofstream(data + "/setuid-source") << "x"; }
  ::chmod((data + "/setuid-source").c_str(), 04755);
  DesktopApp app;
  ASSERT_TRUE(app.wait_until_ready()) << app.err();
  // JSON has no octal, so the modes go out as plain numbers, 04755 as 2541. The open case expects
  // resource id 1, so it should stay the first call in the table that makes a resource.
  expect_table(app, {
      {"plugin:fs|write_file", {{"path", data + "/run.sh"}, {"data", "eA=="}, {"options", {{"mode", 04755}}}},
       ok(nullptr)},
      {"plugin:fs|mkdir", {{"path", data + "/dir"}, {"options", {{"mode", 03750}}}}, ok(nullptr)},
      {"plugin:fs|open", {{"path", data + "/opened"}, {"options", {{"write", true}, {"create", true}, {"mode", 06640}}}},
       ok(1)},
      {"plugin:fs|copy_file", {{"fromPath", data + "/setuid-source"}, {"toPath", data + "/copied"}}, ok(nullptr)},
  });
  struct Expected {
    std::string name;
    unsigned mode;
  };
  for (const auto& e : {Expected{"run.sh", 0755}, Expected{"dir", 0750}, Expected{"opened", 0640},
                        Expected{"copied", 0755}}) {
    struct stat st {};
    // A failed stat would leave `st` zeroed and the mode would compare as 0, so the test stops
    // here with the file's name instead.
    ASSERT_EQ(::stat((data + "/" + e.name).c_str(), &st), 0) << e.name;
    // The mask takes in the three special bits too. With 0777 a file left at 04755 would pass as
    // 0755.
    EXPECT_EQ(st.st_mode & 07777, e.mode) << e.name;
  }
}

// One script makes the calls in a row, since later ones depend on the file offset and the ids that
// earlier ones left. The ids are not known in advance, so comparisons that need one are made in
// the page and come back as `true`.
TEST(FileSystemKind, OpenFilesAndLineReadersBehaveAsPosix) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  const std::string data = test_dir();
  fs::create_directories(data);
  { std::ofstream(data + "/lines.txt") << "one\ntwo\r\nthree"; }
  DesktopApp app;
  ASSERT_TRUE(app.wait_until_ready()) << app.err();
  const Json file = data + "/file.bin";
  // The three lines end in a line feed, in CR LF and in nothing. The reader must strip both
  // endings, give the last line although no newline closes it, and answer null at the fourth call.
  const Json lines = data + "/lines.txt";
  // dump() quotes and escapes the paths as JSON strings, which JavaScript reads as string
  // literals, so a quote or backslash in a path cannot break the script.
  auto steps = run(app, "const path = " + file.dump() + "; const lines = " + lines.dump() + R"JS(;
    const out = [];
    const rid = (await call("plugin:fs|open", { path, options: { read: true, write: true, create: true } })).ok;
    out.push(typeof rid);
    out.push(await call("plugin:fs|write", { rid, data: b64("hello") }));
    out.push(await call("plugin:fs|seek", { rid, offset: 0, whence: "Start" }));
    out.push(await call("plugin:fs|read", { rid, len: 5 }));
    out.push(await call("plugin:fs|read", { rid, len: 5 }));
    out.push((await call("plugin:fs|fstat", { rid })).ok.size);
    out.push(await call("plugin:fs|ftruncate", { rid, len: 2 }));
    out.push((await call("plugin:fs|fstat", { rid })).ok.size);
    out.push(await call("plugin:fs|seek", { rid, offset: -1, whence: "End" }));
    out.push(await call("plugin:fs|read", { rid, len: 100 }));
    out.push(await call("plugin:resources|close", { rid }));
    out.push(await call("plugin:fs|read", { rid, len: 1 }).then((r) => r.error === `resource id ${rid} is invalid`));
    const reader = (await call("plugin:fs|read_text_file_lines", { path: lines })).ok;
    for (let i = 0; i < 4; ++i) out.push(await call("plugin:fs|read_text_file_lines_next", { rid: reader }));
    // At its end the reader closed itself.
    out.push(await call("plugin:resources|close", { rid: reader }).then((r) => r.error === `resource id ${reader} is invalid`));
    const created = (await call("plugin:fs|create", { path })).ok;
    out.push((await call("plugin:fs|fstat", { rid: created })).ok.size);
    const stat = (await call("plugin:fs|stat", { path })).ok;
    out.push([stat.isFile, stat.isDirectory, stat.isSymlink, stat.size, stat.readonly, typeof stat.mtime]);
    return out;
  )JS");
  // Five bytes are written; after the seek to 0 the first read gives them back and the second, at
  // the end, gives an empty string. ftruncate leaves `he`, so seeking to -1 from the end lands on
  // offset 1, and a read of up to 100 bytes gives the one byte `e`, `ZQ==`. The later 0 is the
  // size after `create` emptied the existing file. mtime is checked by its type alone, as its
  // value differs from run to run.
  EXPECT_EQ(steps, Json::array({"number", ok(5), ok(0), ok("aGVsbG8="), ok(""), 5, ok(nullptr), 2, ok(1), ok("ZQ=="),
                                ok(nullptr), true, ok("one"), ok("two"), ok("three"), ok(nullptr), true, 0,
                                Json::array({true, false, false, 0, false, "number"})}));
}

// Five files made in quick succession must come as one change, and a file made after unwatch as
// none. An absence cannot be awaited, so the test waits for the sentinel's later change and then
// looks at those of the first watcher.
TEST(FileSystemKind, WatchSendsOneCoalescedChangeAndNothingAfterUnwatch) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  const std::string watched = test_dir() + "/watched";
  // A second watcher, slower than the first: once its change has come,
  // the first one's would have come too.
  const std::string sentinel = test_dir() + "/sentinel";
  fs::create_directories(watched);
  fs::create_directories(sentinel);
  DesktopApp app;
  ASSERT_TRUE(app.wait_until_ready()) << app.err();
  // The listener is asked for before the watches start, so that their changes find it in place.
  // `paths` is given once as a list and once as a single string, and both are taken. The array
  // hangs on `window` so that later eval calls can read it after this script has returned.
  auto rids = run(app, "const watched = " + Json(watched).dump() + "; const sentinel = " + Json(sentinel).dump() + R"JS(;
    window.__changes = [];
    window.__BRINDLE_EVENT__.listen("fs-watch", (change) => __changes.push(change));
    const a = await call("plugin:fs|watch", { paths: [watched], options: { delayMs: 200 } });
    const b = await call("plugin:fs|watch", { paths: sentinel, options: { delayMs: 400 } });
    return [a.ok, b.ok];
  )JS");
  // A refused watch has no `ok`, so its place holds no number and get<int> below would throw.
  ASSERT_TRUE(rids.is_array() && rids[0].is_number() && rids[1].is_number()) << rids.dump();
  const auto rid = rids[0].get<int>();
  const auto sentinel_rid = rids[1].get<int>();
  // Both watchers report through the same event, so their changes are told apart by rid. The
  // page's array is read anew at every call; the result is a snapshot, to be fetched again after
  // waiting.
  auto changes_of = [&](int of) {
    Json mine = Json::array();
    for (const auto& change : app.eval("return __changes;")) {
      if (change.value("rid", 0) == of) mine.push_back(change);
    }
    return mine;
  };
  auto touch_sentinel = [&](const std::string& name) {
    // The count is taken before the write. Taken after it, it could already include the new
    // change, and the wait would run out. Callers pass a new name so that the write makes a file.
    const auto before = changes_of(sentinel_rid).size();
    { std::ofstream(sentinel + "/" + name) << "s"; }
    return eventually([&] { return changes_of(sentinel_rid).size() > before; });
  };

  std::vector<std::string> written;
  // The names are made out of order so that the sorted list expected below differs from the order
  // of creation: e, a, d, b, c must come back as a, b, c, d, e.
  for (const char* name : {"e", "a", "d", "b", "c"}) {
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before the next one is made.
    std::ofstream(watched + "/" + name) << name;
    written.push_back(watched + "/" + name);
  }
  std::sort(written.begin(), written.end());
  ASSERT_TRUE(eventually([&] { return !changes_of(rid).empty(); }));
  // The first change alone does not show that no second one follows. The sentinel waits 400 ms
  // against 200 ms, and its file is made after the five, so a second change would have had time to
  // show up.
  ASSERT_TRUE(touch_sentinel("1"));
  // A file that is made and then written still counts as `create`. The whole array is compared, so
  // a second change would fail here.
  EXPECT_EQ(changes_of(rid), Json::array({{{"rid", rid}, {"kind", "create"}, {"paths", written}}}));

  EXPECT_EQ(invoke(app, "plugin:fs|unwatch", {{"rid", rid}}), ok(nullptr));
  { std::ofstream(watched + "/after") << "x"; }
  // The sentinel's watch is still on, so its change tells when one for `after` would have come.
  // The single change counted next is the one from before unwatch.
  ASSERT_TRUE(touch_sentinel("2"));
  EXPECT_EQ(changes_of(rid).size(), 1U);
  // unwatch frees the id, so using it again is refused and not silently accepted.
  EXPECT_EQ(invoke(app, "plugin:fs|unwatch", {{"rid", rid}}), refused("resource id " + std::to_string(rid) + " is invalid"));
}

// join keeps `..`, so `a` and `../b` stay `a/../b`, while an absolute part drops those before it:
// `/a/`, `b`, `/c`, `d` give `/c/d`. normalize folds: in `/../a/./b//c/..` the `..` at the root,
// the `.` and the empty part vanish and `c/..` cancels out, leaving `/a/b`. A `..` that leads out
// of a relative path has nothing to cancel and stays, as in `../a/..`.
TEST(PathAndAppKinds, CommandsAnswerAsTheTableSays) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  DesktopApp app;
  ASSERT_TRUE(app.wait_until_ready()) << app.err();
  // extname gives the part after the last dot without the dot, and nothing for `.bashrc`, while
  // basename's `ext` is given with its dot. The directories are expected from the session's own
  // environment, so the cases hold wherever it puts them. A `path` given along is appended and
  // folded, `x/../y.log` to `y.log`. `Picture` is a known name without a path here, so its refusal
  // differs from that of `Nope`.
  expect_table(app, {
      {"plugin:path|join", {{"paths", {"a", "../b"}}}, ok("a/../b")},
      {"plugin:path|join", {{"paths", {"/a/", "b", "/c", "d"}}}, ok("/c/d")},
      {"plugin:path|normalize", {{"path", "a/../b"}}, ok("b")},
      {"plugin:path|normalize", {{"path", "/../a/./b//c/.."}}, ok("/a/b")},
      {"plugin:path|normalize", {{"path", "../a/.."}}, ok("..")},
      {"plugin:path|normalize", {{"path", ""}}, ok(".")},
      {"plugin:path|basename", {{"path", "/a/b.tar.gz/"}}, ok("b.tar.gz")},
      {"plugin:path|basename", {{"path", "/a/b.tar.gz"}, {"ext", ".gz"}}, ok("b.tar")},
      {"plugin:path|dirname", {{"path", "/a/b/"}}, ok("/a")},
      {"plugin:path|dirname", {{"path", "/a"}}, ok("/")},
      {"plugin:path|dirname", {{"path", "a"}}, ok(".")},
      {"plugin:path|extname", {{"path", "/a/b.tar.gz"}}, ok("gz")},
      {"plugin:path|extname", {{"path", "/a/.bashrc"}}, ok("")},
      {"plugin:path|extname", {{"path", "/a/b"}}, ok("")},
      {"plugin:path|is_absolute", {{"path", "/a"}}, ok(true)},
      {"plugin:path|is_absolute", {{"path", "a/b"}}, ok(false)},
      {"plugin:path|resolve", {{"paths", {"/x", "y/../z"}}}, ok("/x/z")},
      {"plugin:path|resolve_directory", {{"directory", "AppConfig"}}, ok(env("XDG_CONFIG_HOME") + "/com.qdx.brindle")},
      {"plugin:path|resolve_directory", {{"directory", "AppLog"}, {"path", "x/../y.log"}},
       ok(env("XDG_DATA_HOME") + "/com.qdx.brindle/logs/y.log")},
      {"plugin:path|resolve_directory", {{"directory", "Home"}}, ok(env("HOME"))},
      {"plugin:path|resolve_directory", {{"directory", "Runtime"}}, ok(env("XDG_RUNTIME_DIR"))},
      {"plugin:path|resolve_directory", {{"directory", "Picture"}}, refused("no path for base directory: Picture")},
      {"plugin:path|resolve_directory", {{"directory", "Nope"}}, refused("unknown base directory: Nope")},
      {"plugin:path|join", {{"paths", {"a", 1}}}, refused("invalid args `paths` for command `join`: expected a list of strings")},
      {"plugin:app|identifier", Json::object(), ok("com.qdx.brindle")},
      {"plugin:app|name", Json::object(), ok("Brindle")},
      {"plugin:app|version", Json::object(), ok("1.0.1")},
      {"plugin:app|bundle_type", Json::object(), ok(nullptr)},
      {"plugin:app|shell_version", Json::object(), ok("1.0.0")},
  });
}

TEST(EventKind, ListenersHearWhatTheirTargetsLetThrough) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  DesktopApp app;
  ASSERT_TRUE(app.wait_until_ready()) << app.err();
  // The three listeners share one handler, so their messages land in one array in order of
  // arrival. heard_until_done counts on that when it takes `done` in last place as the sign that
  // earlier messages are in.
  auto ids = run(app, R"JS(
    window.__heard = [];
    const handler = window.__BRINDLE_EVENT__.registerHandler((message) => __heard.push(message));
    const listen = async (event, target) => (await call("plugin:event|listen", { event, target, handler })).ok;
    return [await listen("x", { kind: "Any" }), await listen("y", { kind: "Window", label: "main" }),
            await listen("done", { kind: "Any" })];
  )JS");
  ASSERT_TRUE(ids.is_array() && ids.size() == 3 && ids[0].is_number()) << ids.dump();
  // The ids are handed out at run time and a message carries its listener's id, so the expected
  // messages below are built from them.
  const Json x = ids[0], y = ids[1], done = ids[2];
  // Emits the marker, waits until it is the last message, empties the page's array and returns
  // what came before it. A row that expects silence is thus settled by the marker's arrival and
  // not by a fixed delay, and one row's messages stay out of the next.
  auto heard_until_done = [&] {
    EXPECT_EQ(invoke(app, "plugin:event|emit", {{"event", "done"}}), ok(nullptr));
    Json heard;
    EXPECT_TRUE(eventually([&] {
      heard = app.eval("return __heard;");
      return !heard.empty() && heard.back().value("event", "") == "done";
    }));
    (void)app.eval("__heard = []; return true;");
    // The marker itself is taken off, so the rows list just their own messages.
    heard.erase(heard.end() - 1);
    return heard;
  };

  struct Sent {
    std::string key;
    Json args;
    Json heard;
  };
  // A plain emit reaches `x`, but one aimed at the window `other` does not, although `x` listens
  // with kind Any. A WebviewWindow target labelled main reaches `y`, which listens as Window main:
  // the kinds differ but the label is the same. A payload left out arrives as null.
  const Sent sent[] = {
      {"plugin:event|emit", {{"event", "x"}, {"payload", {{"n", 1}}}},
       Json::array({{{"event", "x"}, {"id", x}, {"payload", {{"n", 1}}}}})},
      {"plugin:event|emit_to", {{"target", {{"kind", "Window"}, {"label", "other"}}}, {"event", "x"}}, Json::array()},
      {"plugin:event|emit_to", {{"target", {{"kind", "Window"}, {"label", "other"}}}, {"event", "y"}}, Json::array()},
      {"plugin:event|emit_to", {{"target", {{"kind", "WebviewWindow"}, {"label", "main"}}}, {"event", "y"}},
       Json::array({{{"event", "y"}, {"id", y}, {"payload", nullptr}}})},
      {"plugin:event|emit_to", {{"target", {{"kind", "Any"}}}, {"event", "x"}, {"payload", "p"}},
       Json::array({{{"event", "x"}, {"id", x}, {"payload", "p"}}})},
  };
  for (const auto& s : sent) {
    // An emit that nobody hears answers null as well, so the answer says nothing about delivery
    // and the messages are checked on their own.
    EXPECT_EQ(invoke(app, s.key, s.args), ok(nullptr)) << s.args.dump();
    EXPECT_EQ(heard_until_done(), s.heard) << s.args.dump();
  }

  // A listener is taken off by event name and id together. The one for `done` stays, as
  // heard_until_done needs it for the silence check that follows.
  EXPECT_EQ(invoke(app, "plugin:event|unlisten", {{"event", "x"}, {"eventId", x}}), ok(nullptr));
  EXPECT_EQ(invoke(app, "plugin:event|emit", {{"event", "x"}}), ok(nullptr));
  EXPECT_EQ(heard_until_done(), Json::array());

  // The call with the kind `Tab` carries a handler, so the kind is what gets refused; the last one
  // has a good target, so the missing handler is.
  expect_table(app, {
      {"plugin:event|emit", {{"event", "bad name!"}}, refused("invalid event name: bad name!")},
      {"plugin:event|listen", {{"event", "x"}, {"target", {{"kind", "Tab"}}}, {"handler", 1}},
       refused("invalid args `target.kind` for command `listen`: expected one of Any, Window, Webview, WebviewWindow")},
      {"plugin:event|listen", {{"event", "x"}, {"target", {{"kind", "Any"}}}},
       refused("invalid args `handler` for command `listen`: required member is missing")},
  });
}

// Follows the descriptors of the application's process and not just the answers to the page, since
// an id could be refused while the file behind it is still open.
TEST(ResourcesKind, CloseTwiceAndReloadLeaveNoOpenFile) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  const std::string data = test_dir();
  fs::create_directories(data);
  { std::ofstream(data + "/r.txt") << "r"; }
  DesktopApp app;
  ASSERT_TRUE(app.wait_until_ready()) << app.err();
  const Json path = data + "/r.txt";
  auto rid = invoke(app, "plugin:fs|open", {{"path", path}});
  // The null default turns a refused open into a failed assertion with the answer printed; `ok` is
  // read directly only after that.
  ASSERT_TRUE(rid.value("ok", Json()).is_number()) << rid.dump();
  const Json first = rid["ok"];
  EXPECT_EQ(invoke(app, "plugin:resources|close", {{"rid", first}}), ok(nullptr));
  EXPECT_EQ(invoke(app, "plugin:resources|close", {{"rid", first}}),
            refused("resource id " + first.dump() + " is invalid"));

  // A file the page leaves open is closed by its reload.
  auto open = invoke(app, "plugin:fs|open", {{"path", path}});
  ASSERT_TRUE(open.value("ok", Json()).is_number()) << open.dump();
  const Json second = open["ok"];
  // On Linux /proc/<pid>/fd holds a symbolic link for every open descriptor, leading to the file
  // it is open on, so the links to r.txt count its open handles. A descriptor may close between
  // the listing and the read; the error_code form then gives an empty path, which does not match,
  // instead of throwing.
  auto descriptors_on = [&] {
    int count = 0;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(app.pid()) + "/fd")) {
      std::error_code ec;
      if (fs::read_symlink(fd.path(), ec) == path.get<std::string>()) ++count;
    }
    return count;
  };
  // The one descriptor is that of the second open. A 2 would mean that the close above freed the
  // id but left the file open.
  EXPECT_EQ(descriptors_on(), 1);
  (void)app.eval("setTimeout(() => location.reload(), 0); return true;");
  // The reload runs from a timer so that eval can return before the page goes. The file is
  // therefore closed some time later, and the count has to be polled.
  ASSERT_TRUE(eventually([&] { return descriptors_on() == 0; }));
  ASSERT_TRUE(app.wait_until_ready());
  // The id was given to the page before the reload; the new page must not reach a file through it.
  EXPECT_EQ(invoke(app, "plugin:fs|read", {{"rid", second}, {"len", 1}}),
            refused("resource id " + second.dump() + " is invalid"));
}

}  // namespace
}  // namespace brindle::desktop::testing
