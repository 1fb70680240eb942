#pragma once
// The updater kind: the page checks, downloads (into the update root's
// staging directory, verified), installs and then restarts through the
// process kind. The updater's own refusals apply, the build tree's
// "cannot update this installation in place: <path>" among them.
#include <string_view>

#include "shell/commands.hpp"

namespace brindle::desktop::lib {

inline constexpr std::string_view kNoDownloadedUpdate = "no downloaded update to install";

shell::CommandTable updater_commands();

}  // namespace brindle::desktop::lib
