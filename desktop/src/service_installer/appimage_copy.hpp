#pragma once
// The daemon out of an AppImage: a mounted image ends with the application,
// so a unit must not name a program inside it. The daemon and its helpers
// (which the daemon looks for beside its own executable) are copied into
// the engine's data directory, whose reset removes only the database and
// the services, and the unit names the copy.
#include <filesystem>
#include <string_view>

#include "service_installer/service_manager.hpp"

namespace brindle::desktop::service_installer {

// Followed by the file and the system's reason.
inline constexpr std::string_view kDaemonCopyFailed = "cannot copy the daemon out of the AppImage: ";

// <data directory>/bin: $XDG_DATA_HOME/brindle/bin by default.
std::filesystem::path appimage_daemon_dir();

// `program` itself unless APPIMAGE is set and `program` lies below APPDIR;
// then `program` and the brindle-log-relay and brindle-fetch beside it are
// copied (0755, each written to a temporary file and renamed over the old
// copy) into appimage_daemon_dir() (made 0700), and the copy of `program` is
// answered. Every call refreshes the copies.
TextResult<std::filesystem::path> daemon_outside_appimage(const std::filesystem::path& program);

}  // namespace brindle::desktop::service_installer
