#pragma once
// The update check over the window shell: its dialogs, the console, the
// events to the page and the restart.
#include <memory>

#include "runtime/task.hpp"
#include "shell/app.hpp"
#include "updater/check_for_updates.hpp"

namespace brindle::desktop::lib {

// The UpdateShell of a running application.
std::shared_ptr<updater::UpdateShell> application_update_shell(shell::AppHandle app);

// The setup step's update-check hook (and the test build's interactive
// check): check_for_updates over application_update_shell(app).
runtime::Task<void> run_update_check(shell::AppHandle app, bool interactive);

}  // namespace brindle::desktop::lib
