// The menu and tray kinds, called from the application's page in the real
// window: the page's trays as the stand-in tray host reads them over D-Bus,
// its menu bar and pop-up menu as the X server shows them; and the sweep
// over every granted key.
#include <sys/stat.h>

#include <csignal>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/capability.hpp"
#include "support/desktop_app.hpp"
#include "support/desktop_session.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "window/page_commands.hpp"
#include "window/tray_support.hpp"

namespace brindle::desktop::testing {
namespace {

namespace fs = std::filesystem;
using ::brindle::testing::eventually;

// The new item's rid, 0 when it was refused.
std::uint64_t made(const DesktopApp& app, const std::string& key, const Json& args) {
  // EXPECT and not ASSERT, since gtest's fatal assertions cannot be used in a function that
  // returns a value. The test goes on after a refusal, with a 0 that callers can check as false.
  const auto answer = invoke(app, key, args);
  EXPECT_TRUE(answer.contains("ok")) << key << " " << args.dump() << ": " << answer.dump();
  return answer.contains("ok") ? answer["ok"].value("rid", std::uint64_t{0}) : 0;
}

// Menus and submenus take their items' ids in `options`, so inner items are made first and the ids
// returned here are passed on.
std::uint64_t item(const DesktopApp& app, const std::string& kind, const Json& options) {
  return made(app, "plugin:menu|new", {{"kind", kind}, {"options", options}});
}

// The keys come from the resolved capability and not from a list in the test, so a newly granted
// command is swept without being named here. An error about a missing argument passes, as it is
// not one of the texts looked for.
TEST(CommandSweep, EveryGrantedKeyAnswersWithItsHandler) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  DesktopApp app(sweep_options());
  ASSERT_TRUE(app.wait_until_ready()) << app.err();
  // Calls that would end the run take arguments that are refused; the
  // restart has its own test.
  const std::map<std::string, Json> args_of = {
      {"plugin:process|exit", {{"code", 256}}},
      {"plugin:http|fetch_send", {{"rid", 1}}},
      {"plugin:http|fetch_read_body", {{"rid", 1}}},
      {"plugin:http|fetch_cancel", {{"rid", 1}}},
  };
  std::size_t swept = 0;
  for (const auto& [key, grants] : config::resolved_capability().allowed_commands) {
    // Counted before the skip, so the restart is part of the total.
    ++swept;
    if (key == "plugin:process|restart") continue;
    // Keys outside the map get an empty object. exit gets 256, one past the largest status a
    // process can hand on, so it is refused and the application lives on for the keys that follow.
    const auto args = args_of.contains(key) ? args_of.at(key) : Json::object();
    const auto answer = invoke(app, key, args);
    ASSERT_TRUE(answer.contains("ok") || answer.contains("error")) << key << " " << answer.dump();
    const auto text = answer.value("error", std::string());
    EXPECT_EQ(text.find("not allowed by ACL"), std::string::npos) << key << ": " << text;
    // The search matches these words anywhere in the text. A handler that answered its arguments
    // with something like `window not found: x` would therefore fail here too, although it was
    // reached.
    EXPECT_EQ(text.find("not found"), std::string::npos) << key << ": " << text;
  }
  // Without this an empty or shortened list would pass, as the loop would have little to check.
  // Granting or withdrawing a command changes the total, and this number has to change with it.
  EXPECT_EQ(swept, 130u);
}

// The table follows one menu. It starts as A; append and prepend make it Copy, A, More; remove_at
// 0 and remove take Copy and A out; insert at 0 puts A back, leaving A, More. A removed item keeps
// its resource, or A's id could not be inserted again. Removing what is not there, at position 9
// or A a second time, answers null and not an error.
TEST(MenuKind, ItemsAndMenusAnswerAsTheTableSays) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  DesktopApp app;
  ASSERT_TRUE(app.wait_until_ready()) << app.err();
  const auto a = item(app, "MenuItem", {{"id", "A"}, {"text", "Alpha"}});
  const auto c = item(app, "Check", {{"id", "C"}, {"text", "Check"}, {"checked", true}});
  // No id is given, and the table expects this item to be called `menu-item-1`. It should stay the
  // first one made here without an id; the other such item, `generated`, comes after it.
  const auto copy = item(app, "Predefined", {{"item", "Copy"}});
  // The check item sits in the submenu and not in the menu itself, so the table's `get` for C
  // shows that the search goes down into submenus.
  const auto sub = item(app, "Submenu", {{"id", "S"}, {"text", "More"}, {"items", {c}}});
  const auto menu = item(app, "Menu", {{"id", "M"}, {"items", {a}}});
  // A refused item is 0. Stopping here spares a string of table failures that would all come from
  // one bad id.
  ASSERT_TRUE(a && c && copy && sub && menu);
  const auto generated = invoke(app, "plugin:menu|new", {{"kind", "MenuItem"}});
  ASSERT_TRUE(generated["ok"].is_object()) << generated.dump();
  EXPECT_FALSE(generated["ok"].value("id", "").empty());
  // The form in which `items` and `get` describe an item. remove and remove_at answer with rid and
  // id alone, so their cases are written out.
  auto node = [](std::uint64_t rid, const std::string& id, const std::string& kind) {
    return Json{{"rid", rid}, {"id", id}, {"kind", kind}};
  };
  // `items` may be a list or a bare id, as the prepend case shows. The refused appends stand
  // between the changes and must leave the menu as it was, which the second `items` case would
  // show.
  expect_table(app, {
      {"plugin:menu|append", {{"rid", menu}, {"items", {sub}}}, ok(nullptr)},
      {"plugin:menu|prepend", {{"rid", menu}, {"items", copy}}, ok(nullptr)},
      {"plugin:menu|items", {{"rid", menu}},
       ok(Json::array({node(copy, "menu-item-1", "Predefined"), node(a, "A", "MenuItem"), node(sub, "S", "Submenu")}))},
      {"plugin:menu|get", {{"rid", menu}, {"id", "C"}}, ok(node(c, "C", "Check"))},
      {"plugin:menu|get", {{"rid", menu}, {"id", "Z"}}, ok(nullptr)},
      {"plugin:menu|text", {{"rid", copy}}, ok("Copy")},
      {"plugin:menu|set_text", {{"rid", a}, {"text", "Beta"}}, ok(nullptr)},
      {"plugin:menu|text", {{"rid", a}}, ok("Beta")},
      {"plugin:menu|is_enabled", {{"rid", a}}, ok(true)},
      {"plugin:menu|set_enabled", {{"rid", a}, {"enabled", false}}, ok(nullptr)},
      {"plugin:menu|is_enabled", {{"rid", a}}, ok(false)},
      {"plugin:menu|is_checked", {{"rid", c}}, ok(true)},
      {"plugin:menu|set_checked", {{"rid", c}, {"checked", false}}, ok(nullptr)},
      {"plugin:menu|is_checked", {{"rid", c}}, ok(false)},
      {"plugin:menu|is_checked", {{"rid", a}}, refused(fmt::format("resource id {} is not a check item", a))},
      {"plugin:menu|set_accelerator", {{"rid", a}, {"accelerator", "Ctrl+Q"}}, ok(nullptr)},
      {"plugin:menu|set_accelerator", {{"rid", a}, {"accelerator", "CmdOrCtrl+Shift+F5"}}, ok(nullptr)},
      {"plugin:menu|set_accelerator", {{"rid", a}, {"accelerator", "Hyper+Nope"}},
       refused("invalid accelerator: Hyper+Nope")},
      {"plugin:menu|set_accelerator", {{"rid", a}, {"accelerator", "Ctrl+"}}, refused("invalid accelerator: Ctrl+")},
      {"plugin:menu|new", {{"kind", "MenuItem"}, {"options", {{"accelerator", "Ctrl+Nope"}}}},
       refused("invalid accelerator: Ctrl+Nope")},
      {"plugin:menu|set_icon", {{"rid", a}, {"icon", 999}}, refused("resource id 999 is invalid")},
      {"plugin:menu|set_icon", {{"rid", a}, {"icon", nullptr}}, ok(nullptr)},
      {"plugin:menu|append", {{"rid", a}, {"items", {c}}}, refused(fmt::format("resource id {} is not a menu", a))},
      {"plugin:menu|append", {{"rid", menu}, {"items", "x"}},
       refused("invalid args `items` for command `append`: expected a resource id or a list of them")},
      {"plugin:menu|new", {{"kind", "Bogus"}},
       refused("invalid args `kind` for command `new`: expected one of Menu, Submenu, MenuItem, Check, Icon, "
               "Predefined")},
      {"plugin:menu|new", {{"kind", "Predefined"}, {"options", {{"item", "Print"}}}},
       refused("invalid args `options.item` for command `new`: expected one of Separator, Copy, Cut, Paste, "
               "SelectAll, Undo, Redo, Minimize, Maximize, Fullscreen, CloseWindow, Quit, About")},
      {"plugin:menu|remove_at", {{"rid", menu}, {"position", 0}}, ok({{"rid", copy}, {"id", "menu-item-1"}})},
      {"plugin:menu|remove_at", {{"rid", menu}, {"position", 9}}, ok(nullptr)},
      {"plugin:menu|remove", {{"rid", menu}, {"item", a}}, ok({{"rid", a}, {"id", "A"}})},
      {"plugin:menu|remove", {{"rid", menu}, {"item", a}}, ok(nullptr)},
      {"plugin:menu|insert", {{"rid", menu}, {"items", {a}}, {"position", 0}}, ok(nullptr)},
      {"plugin:menu|items", {{"rid", menu}}, ok(Json::array({node(a, "A", "MenuItem"), node(sub, "S", "Submenu")}))},
      {"plugin:menu|text", {{"rid", 999}}, refused("resource id 999 is invalid")},
      {"plugin:menu|set_as_help_menu_for_nsapp", {{"rid", menu}},
       refused("set_as_help_menu_for_nsapp is not supported on Linux")},
      {"plugin:menu|set_as_windows_menu_for_nsapp", {{"rid", menu}},
       refused("set_as_windows_menu_for_nsapp is not supported on Linux")},
  });
  const auto defaults = invoke(app, "plugin:menu|create_default");
  ASSERT_TRUE(defaults["ok"].is_object()) << defaults.dump();
  const auto submenus = invoke(app, "plugin:menu|items", {{"rid", defaults["ok"]["rid"]}});
  ASSERT_EQ(submenus["ok"].size(), 2u) << submenus.dump();
  // The submenus' own texts and those of their entries go into one flat list, so a single
  // comparison checks the texts, their order and which submenu holds what.
  std::vector<std::string> texts;
  for (const auto& submenu : submenus["ok"]) {
    texts.push_back(invoke(app, "plugin:menu|text", {{"rid", submenu["rid"]}}).value("ok", ""));
    const auto entries = invoke(app, "plugin:menu|items", {{"rid", submenu["rid"]}});
    for (const auto& entry : entries["ok"]) {
      // The fallback is `?` here because an empty text is a right answer for one entry, the one
      // between Redo and Cut. An answer without `ok` could otherwise pass for it.
      texts.push_back(invoke(app, "plugin:menu|text", {{"rid", entry["rid"]}}).value("ok", "?"));
    }
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"Edit", "Undo", "Redo", "", "Cut", "Copy", "Paste", "Select All",
                                             "Window", "Minimize", "Maximize", "Close Window"}));
}

TEST(MenuKind, WindowMenuBarShrinksTheViewAndPopupMapsAMenu) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::Yes);
  DesktopApp app;
  ASSERT_TRUE(app.wait_until_ready()) << app.err();
  // The menu bar takes its room from the web view, so the view's height is the measure for it. A
  // missing height reads as 0, which the next line catches, since no later height could be below
  // it.
  const auto before = invoke(app, "plugin:webview|webview_size")["ok"].value("height", 0);
  ASSERT_GT(before, 0);
  const auto file = item(app, "Submenu", {{"text", "File"}, {"items", {item(app, "MenuItem", {{"text", "Open"}})}}});
  const auto menu = item(app, "Menu", {{"items", {file}}});
  EXPECT_EQ(invoke(app, "plugin:menu|set_as_window_menu", {{"rid", menu}}), ok(nullptr));
  // The command may answer before the window has its new layout, so the height is polled.
  EXPECT_TRUE(eventually([&] { return invoke(app, "plugin:webview|webview_size")["ok"].value("height", 0) < before; }));
  EXPECT_EQ(invoke(app, "plugin:menu|set_as_window_menu", {{"rid", menu}, {"window", "x"}}),
            refused("window not found: x"));

  // The pop-up is found by counting windows before and after, not by a name of its own. The count
  // is taken once the menu bar is in place, so that setting it does not mix with the pop-up.
  const auto shown_before = windows_named("", true).size();
  // popup is given the submenu's id, so a submenu can be shown by itself even while it is part of
  // the window's menu bar.
  EXPECT_EQ(invoke(app, "plugin:menu|popup", {{"rid", file}, {"at", {{"x", 20}, {"y", 20}}}}), ok(nullptr));
  EXPECT_TRUE(eventually([&] { return windows_named("", true).size() > shown_before; }));
  // A point with x alone is refused; the missing y is not filled in with 0.
  EXPECT_EQ(invoke(app, "plugin:menu|popup", {{"rid", file}, {"at", {{"x", 20}}}}),
            refused("invalid args `at.y` for command `popup`: required member is missing"));
}

TEST(TrayKind, PageTrayShowsItsMenuSendsChoicesAndGoesAway) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  // The watcher is there before the application starts, so the application's own tray can register
  // with it. The counts below build on that: one for that tray, two with `page`, three with
  // `again`.
  Watcher watcher;
  DesktopApp app;
  ASSERT_TRUE(app.wait_until_ready()) << app.err();
  ASSERT_TRUE(watcher.wait_registered());
  // The listener has to be in place before the click below, or the choice would go unheard.
  ASSERT_EQ(app.eval("window.__menu = []; window.__BRINDLE_EVENT__.listen('menu-event', p => __menu.push(p)); "
                     "return true;"),
            true);
  const auto a = item(app, "MenuItem", {{"id", "A"}, {"text", "A"}});
  const auto b = item(app, "MenuItem", {{"id", "B"}, {"text", "B"}, {"enabled", false}});
  const auto menu = item(app, "Menu", {{"items", {a, b}}});
  const auto tray = invoke(app, "plugin:tray|new", {{"id", "page"}, {"menu", menu}, {"tooltip", "t"}});
  ASSERT_TRUE(tray["ok"].is_object()) << tray.dump();
  const auto rid = tray["ok"]["rid"];
  EXPECT_TRUE(eventually([&] { return watcher.registrations() >= 2; }, kMenuLimit));
  // B was made disabled and its shown text says so, which lets one comparison cover order, texts
  // and state. The tray's menu travels over D-Bus, so the layout is read again until it fits.
  EXPECT_TRUE(eventually([&] { return shown(watcher.layout()) == std::vector<std::string>{"A", "B (disabled)"}; },
                         kMenuLimit))
      << watcher.layout().dump();
  ASSERT_TRUE(click(watcher.layout(), "A"));
  // The event carries the id the page gave the item and nothing else; that is how the page tells
  // what was chosen.
  EXPECT_TRUE(eventually([&] { return app.eval("return window.__menu;") == Json::array({{{"id", "A"}}}); }))
      << app.eval("return window.__menu;").dump();
  // Only the item is changed and the tray is not given its menu again, so the menu already shown
  // must follow its items.
  EXPECT_EQ(invoke(app, "plugin:menu|set_enabled", {{"rid", b}, {"enabled", true}}), ok(nullptr));
  EXPECT_TRUE(eventually([&] { return shown(watcher.layout()) == std::vector<std::string>{"A", "B"}; }, kMenuLimit))
      << watcher.layout().dump();

  // Directories the page may write: the tray's is judged as any write.
  const fs::path open_dir = app_data() + "/icons-open";
  const fs::path private_dir = app_data() + "/icons-private";
  // The modes are set with chmod afterwards, since the umask has a part in the mode of a new
  // directory. Both directories lie in the application's data directory, so the table's refusal of
  // the one at 0755 and acceptance of the one at 0700 come from the mode.
  fs::create_directories(open_dir);
  fs::create_directories(private_dir);
  ::chmod(open_dir.c_str(), 0755);
  ::chmod(private_dir.c_str(), 0700);
  // The cases after remove_by_id show that both the name and the resource id are gone, so a case
  // that needs the tray must stand before it.
  expect_table(app, {
      // The application's own tray is not the page's.
      {"plugin:tray|get_by_id", {{"id", "tray-1"}}, ok(nullptr)},
      {"plugin:tray|get_by_id", {{"id", "page"}}, ok({{"rid", rid}, {"id", "page"}})},
      {"plugin:tray|new", {{"id", "page"}}, refused("tray id page is taken")},
      {"plugin:tray|set_temp_dir_path", {{"rid", rid}, {"path", open_dir.string()}},
       refused("unsafe icon directory: " + open_dir.string())},
      {"plugin:tray|set_temp_dir_path", {{"rid", rid}, {"path", "relative"}}, refused("forbidden path: relative")},
      {"plugin:tray|set_temp_dir_path", {{"rid", rid}, {"path", private_dir.string()}}, ok(nullptr)},
      {"plugin:tray|set_title", {{"rid", rid}, {"title", "T"}}, ok(nullptr)},
      {"plugin:tray|set_tooltip", {{"rid", rid}, {"tooltip", nullptr}}, ok(nullptr)},
      {"plugin:tray|set_visible", {{"rid", rid}, {"visible", true}}, ok(nullptr)},
      {"plugin:tray|set_icon", {{"rid", rid}, {"icon", nullptr}}, ok(nullptr)},
      {"plugin:tray|set_menu", {{"rid", rid}, {"menu", a}}, refused(fmt::format("resource id {} is not a menu", a))},
      {"plugin:tray|set_icon_as_template", {{"rid", rid}, {"asTemplate", true}},
       refused("set_icon_as_template is not supported on Linux")},
      {"plugin:tray|set_show_menu_on_left_click", {{"rid", rid}, {"onLeft", true}},
       refused("set_show_menu_on_left_click is not supported on Linux")},
      {"plugin:tray|remove_by_id", {{"id", "page"}}, ok(nullptr)},
      {"plugin:tray|get_by_id", {{"id", "page"}}, ok(nullptr)},
      {"plugin:tray|set_title", {{"rid", rid}, {"title", "T"}}, refused(fmt::format("resource id {} is invalid", rid.get<std::uint64_t>()))},
  });
  // The tray's icon went with it.
  EXPECT_TRUE(eventually([&] { return fs::is_empty(private_dir); }));
  // Once the tray is gone its layout can no longer be read, and layout() answers with an `error`.
  EXPECT_TRUE(eventually([&] { return watcher.layout().contains("error"); }, kMenuLimit)) << watcher.layout().dump();

  // A reload takes the page's trays with it.
  ASSERT_TRUE(invoke(app, "plugin:tray|new", {{"id", "again"}})["ok"].is_object());
  EXPECT_TRUE(eventually([&] { return watcher.registrations() >= 3; }, kMenuLimit));
  // The new tray's layout must be readable first. Otherwise the error left from the removed tray
  // could satisfy the check after the reload before anything had happened.
  EXPECT_TRUE(eventually([&] { return !watcher.layout().contains("error"); }, kMenuLimit)) << watcher.layout().dump();
  // The timer lets eval return its answer before the page goes away.
  app.eval("setTimeout(() => location.reload(), 10); return true;");
  EXPECT_TRUE(eventually([&] { return watcher.layout().contains("error"); }, kMenuLimit)) << watcher.layout().dump();
  ASSERT_TRUE(app.wait_until_ready()) << app.err();
  // The layout check shows that the tray is gone for the tray host; this one shows that the
  // application no longer knows its name either.
  EXPECT_TRUE(eventually([&] { return invoke(app, "plugin:tray|get_by_id", {{"id", "again"}}) == ok(nullptr); }));
}

// set_temp_dir_path took any 0700 directory (~/.ssh, where the page may
// not even read), and each set_icon left one more PNG there.
TEST(TrayKind, IconDirectoryIsJudgedAndHoldsOneIconOfATray) {
  BRINDLE_RUN_IN_DESKTOP_SESSION(WindowManager::No);
  Watcher watcher;
  // Both directories get the same mode, 0700, so refusing one and accepting the other comes down
  // to where they lie.
  const fs::path ssh = env("HOME") + "/.ssh";
  const fs::path icons = app_data() + "/icons";
  for (const auto& dir : {ssh, icons}) {
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
  }
  // Lists whatever the directory holds and not just PNG files, so the directories must start out
  // empty for the counts below to be right.
  auto pngs = [](const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    return names;
  };
  DesktopApp app;
  ASSERT_TRUE(app.wait_until_ready()) << app.err();
  ASSERT_TRUE(watcher.wait_registered());
  const auto tray = invoke(app, "plugin:tray|new", {{"id", "page"}});
  ASSERT_TRUE(tray["ok"].is_object()) << tray.dump();
  const auto rid = tray["ok"]["rid"];
  EXPECT_EQ(invoke(app, "plugin:tray|set_temp_dir_path", {{"rid", rid}, {"path", ssh.string()}}),
            refused("forbidden path: " + ssh.string()));
  // The refusal has to come before an icon is written, so the directory must still be empty.
  EXPECT_TRUE(pngs(ssh).empty());
  EXPECT_EQ(invoke(app, "plugin:tray|set_temp_dir_path", {{"rid", rid}, {"path", icons.string()}}), ok(nullptr));
  // Setting a null icon is accepted, and five calls must replace the tray's file and not add to
  // it: one file is left, not five.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(invoke(app, "plugin:tray|set_icon", {{"rid", rid}, {"icon", nullptr}}), ok(nullptr));
  EXPECT_EQ(pngs(icons).size(), 1u) << fmt::format("{}", fmt::join(pngs(icons), " "));
  // A second tray's icon beside it; both go when the application ends.
  const auto second = invoke(app, "plugin:tray|new", {{"id", "second"}});
  ASSERT_TRUE(second["ok"].is_object()) << second.dump();
  // Setting the directory is enough to put the tray's icon there, without a set_icon: the count
  // goes from 1 to 2. That also shows that two trays sharing a directory do not overwrite each
  // other's file.
  EXPECT_EQ(invoke(app, "plugin:tray|set_temp_dir_path", {{"rid", second["ok"]["rid"]}, {"path", icons.string()}}),
            ok(nullptr));
  EXPECT_EQ(pngs(icons).size(), 2u) << fmt::format("{}", fmt::join(pngs(icons), " "));
  // SIGTERM can be handled, so the application gets to remove its icons on the way out, which
  // SIGKILL would not allow.
  app.signal(SIGTERM);
  // The directory is looked at only after the process has ended, as the icons go while it shuts
  // down. The limit makes an application that hangs fail the test instead of blocking it.
  ASSERT_TRUE(app.wait(std::chrono::minutes(2)).has_value()) << "awaited the application's end after SIGTERM";
  EXPECT_TRUE(pngs(icons).empty()) << fmt::format("{}", fmt::join(pngs(icons), " "));
}

}  // namespace
}  // namespace brindle::desktop::testing
