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

#include "support/desktop_app.hpp"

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

inline std::vector<Json> service_events(const DesktopApp& app) {
  std::vector<Json> out;
  for (const auto& record : app.records("events")) {
    if (record.value("event", "").starts_with("service:")) out.push_back(record);
  }
  return out;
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

}  // namespace brindle::desktop::testing
