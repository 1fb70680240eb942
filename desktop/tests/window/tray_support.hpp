#pragma once
// What the tray's flows look at: the menu handler reached through the test
// hooks, the application's starts and the install action's steps as the
// hooks record them, and the sockets a process holds.
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <chrono>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/background_program.hpp"
#include "support/desktop_app.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace brindle::desktop::testing {

inline bool menu_event(const DesktopApp& app, const std::string& id) {
  return app.request({{"op", "tray_menu_event"}, {"id", id}}).value("ok", false);
}

// The socket inodes that the process holds ("socket:[N]" in /proc/<pid>/fd).
inline std::set<std::string> socket_inodes(pid_t pid) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator(std::filesystem::path("/proc") / std::to_string(pid) / "fd", ec)) {
    auto target = std::filesystem::read_symlink(fd.path(), ec);
    const std::string text = target.string();
    if (!ec && text.starts_with("socket:[")) out.insert(text.substr(8, text.size() - 9));
  }
  return out;
}

// The inode of the listening unix socket whose path ends with `name`.
inline std::string unix_socket_inode(std::string_view name) {
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);
  for (; std::getline(table, line);) {
    if (!line.ends_with(name)) continue;
    std::istringstream fields(line);
    std::string field, inode;
    for (int i = 0; i < 7 && fields >> field; ++i) inode = field;
    return inode;
  }
  return "";
}

inline std::vector<std::string> install_steps(const DesktopApp& app) {
  std::vector<std::string> out;
  for (const auto& record : app.records("tray")) {
    if (record.contains("install_step")) out.push_back(record["install_step"]);
  }
  return out;
}

inline std::size_t starts(const DesktopApp& app) {
  std::size_t n = 0;
  for (const auto& record : app.records("hooks")) n += record.contains("states") ? 1 : 0;
  return n;
}

// Generous: on a loaded machine the indicator's registration and the
// menu's export take their time.
inline constexpr auto kMenuLimit = std::chrono::seconds(120);

// The stand-in tray host, started before the application so that the
// indicator registers with it rather than falling back.
class Watcher {
 public:
  Watcher() { start(); }

  bool registered() const { return registrations() > 0; }
  // The items registered so far, one line each.
  std::size_t registrations() const {
    std::ifstream in(dir_ / "items");
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);) lines += line.empty() ? 0 : 1;
    return lines;
  }

  // Until the indicator has registered. One whose first call to the host
  // went unanswered in time falls back and registers again only once the
  // host's name changes owner, as when a panel restarts: a loaded machine
  // gets that one restart.
  bool wait_registered() {
    if (::brindle::testing::eventually([&] { return registered(); }, kMenuLimit / 2)) return true;
    program_.reset();
    start();
    return ::brindle::testing::eventually([&] { return registered(); }, kMenuLimit / 2);
  }

  // {"bus", "menu", "items": [{"id", "type", "label", "enabled", "visible"}]},
  // or {"error": what the reader wrote}.
  Json layout() const {
    const auto err = dir_ / "layout.err";
    auto out = run_tool("{ " + std::string(BRINDLE_STATUS_WATCHER) + " layout " + (dir_ / "items").string() + " 2>" +
                        err.string() + "; }");
    if (!out) return Json{{"error", ::brindle::testing::read_file(err)}, {"items", Json::array()}};
    return Json::parse(*out);
  }

 private:
  void start() {
    program_ = std::make_unique<::brindle::testing::BackgroundProgram>(
        BRINDLE_STATUS_WATCHER, std::vector<std::string>{"serve", (dir_ / "items").string()}, dir_.path(), "watcher");
    EXPECT_TRUE(program_->wait_for_line("ready")) << program_->err();
  }

  ::brindle::testing::TempDir dir_;
  std::unique_ptr<::brindle::testing::BackgroundProgram> program_;
};

// Labels of the shown items, "-" for a separator, "(disabled)" appended.
inline std::vector<std::string> shown(const Json& layout) {
  std::vector<std::string> out;
  if (!layout.is_object()) return out;
  for (const auto& item : layout["items"]) {
    if (!item.value("visible", true)) continue;
    if (item.value("type", "") == "separator") {
      out.push_back("-");
    } else {
      out.push_back(item.value("label", "") + (item.value("enabled", true) ? "" : " (disabled)"));
    }
  }
  return out;
}

inline const std::vector<std::string> kEmbeddedShown = {
    "Mode: Embedded \xE2\x9A\xA1 (disabled)", "-", "Install as Service", "-", "Show Window", "Check for Updates", "-"};
inline const std::vector<std::string> kExternalShown = {"Mode: External \xF0\x9F\x94\x97 (disabled)",
                                                 "-",
                                                 "Start Service",
                                                 "Stop Service",
                                                 "Uninstall Service",
                                                 "-",
                                                 "Show Window",
                                                 "Check for Updates",
                                                 "-"};

// The menu the host reads once the indicator has registered, when it shows
// `expected` within the limit; null (the failure added) otherwise.
inline Json menu_shown(Watcher& watcher, const DesktopApp& app, const std::vector<std::string>& expected) {
  if (!watcher.wait_registered()) {
    ADD_FAILURE() << "no indicator registered\n" << app.err();
    return nullptr;
  }
  Json layout;
  if (!::brindle::testing::eventually([&] { return shown(layout = watcher.layout()) == expected; }, kMenuLimit)) {
    ADD_FAILURE() << layout.dump() << "\n" << app.out();
    return nullptr;
  }
  return layout;
}

// A click on the item of that label, as a tray host sends it.
inline bool click(const Json& layout, const std::string& label) {
  for (const auto& item : layout["items"]) {
    if (item.value("label", "") != label) continue;
    return run_tool(fmt::format("gdbus call --session --dest {} --object-path {} --method com.canonical.dbusmenu.Event "
                                "{} clicked '<int32 0>' 0",
                                layout["bus"].get<std::string>(), layout["menu"].get<std::string>(),
                                item["id"].get<int>()))
        .has_value();
  }
  return false;
}

}  // namespace brindle::desktop::testing
