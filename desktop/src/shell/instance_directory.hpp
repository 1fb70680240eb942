#pragma once
// The directory of the single-instance guard: its lock and socket, and the
// files that other programs of the user look for beside them (devtools.json).
// GTK-free, so that brindle-inspect finds the same directory.
#include <filesystem>
#include <optional>
#include <string_view>

namespace brindle::desktop::shell {

// $XDG_RUNTIME_DIR/<identifier> when that variable names an absolute path,
// else <temporary directory>/<identifier>-<uid> while that is absent or the
// user's own with mode 0700; else (another user may make that one first)
// <cache directory>/<identifier>-instance, below the user's own home.
std::filesystem::path instance_directory(std::string_view identifier);

// The temporary directory's instance directory when instance_directory
// leaves it alone as unsafe, for the one warning that names it.
std::optional<std::filesystem::path> avoided_instance_directory(std::string_view identifier);

// "unsafe runtime directory left alone: <path>; using <path>"
inline constexpr std::string_view kAvoidedInstanceDirectory = "unsafe runtime directory left alone: {}; using {}";

}  // namespace brindle::desktop::shell
