#pragma once
// The directory of the single-instance guard: its lock and socket, and the
// files that other programs of the user look for beside them (devtools.json).
// GTK-free, so that brindle-inspect finds the same directory.
#include <filesystem>
#include <string_view>

namespace brindle::desktop::shell {

// $XDG_RUNTIME_DIR/<identifier> when that variable names an absolute path,
// else <temporary directory>/<identifier>-<uid>.
std::filesystem::path instance_directory(std::string_view identifier);

}  // namespace brindle::desktop::shell
