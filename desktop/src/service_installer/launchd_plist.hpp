#pragma once
// The daemon's launchd property list, where launchd is the native manager
// (not on Linux, where nothing installs it).
#include <filesystem>
#include <string>
#include <string_view>

namespace brindle::desktop::service_installer {

inline constexpr std::string_view kBinaryPathPlaceholder = "BINARY_PATH_PLACEHOLDER";

// 24 lines joined by line feeds, none after the last; the program's display
// text (bytes that are not UTF-8 as U+FFFD) as XML character data in line 9.
std::string render_launchd_plist(const std::filesystem::path& program);

}  // namespace brindle::desktop::service_installer
