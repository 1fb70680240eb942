#pragma once
// The updater kind: the page checks, downloads (into the update root's
// staging directory, verified), installs and then restarts through the
// process kind. The updater's own refusals apply, the build tree's
// "cannot update this installation in place: <path>" among them.
#include <functional>
#include <memory>
#include <string_view>

#include "shell/app.hpp"
#include "shell/commands.hpp"
#include "updater/check_for_updates.hpp"

namespace brindle::desktop::shell {

inline constexpr std::string_view kNoDownloadedUpdate = "no downloaded update to install";

// The UpdateShell of a running application (app/update_check.hpp).
using ApplicationUpdateShell = std::function<std::shared_ptr<updater::UpdateShell>(shell::AppHandle app)>;

shell::CommandTable updater_commands(ApplicationUpdateShell application_update_shell);

}  // namespace brindle::desktop::shell
