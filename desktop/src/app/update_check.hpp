#pragma once
// The update check over the window shell: its dialogs, the console, the
// events to the page and the restart.
#include <memory>
#include <string>

#include "runtime/task.hpp"
#include "shell/app.hpp"
#include "updater/check_for_updates.hpp"

namespace brindle::desktop::app {

// The UpdateShell of a running application.
std::shared_ptr<updater::UpdateShell> application_update_shell(shell::AppHandle app);

// Restarts the application in the same process (restart::restart over the
// start path and the saved arguments) with the console lock held, so that
// no line is half written as the image goes. Returns only on failure, with
// the reason.
std::string restart_application();

// The setup step's update-check hook (and the test build's interactive
// check): check_for_updates over application_update_shell(app).
runtime::Task<void> run_update_check(shell::AppHandle app, bool interactive);

}  // namespace brindle::desktop::app
