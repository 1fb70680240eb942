#pragma once
// The setup step: the shell's own start-up hook, run once on the main
// thread after the window "main" exists. It registers the three shared
// states and starts the rest through four hooks, each filled by the work
// that builds it (an empty hook does nothing).
#include <functional>

#include "app/states.hpp"
#include "runtime/task.hpp"
#include "shell/app.hpp"

namespace brindle::desktop::app {

struct SetupHooks {
  // The start-up task: mode choice, the embedded engine and API.
  std::function<runtime::Task<void>(shell::AppHandle, OrchestratorSlot, ApiShutdownSlot, ServiceModeState)> startup;
  // The signal task: SIGINT and SIGTERM start the graceful shutdown.
  std::function<runtime::Task<void>(OrchestratorSlot, ApiShutdownSlot)> signals;
  // The tray icon and its menu, built on the main thread.
  std::function<shell::ShellResult<void>(const shell::AppHandle&)> tray;
  // The update check; at start-up not interactive.
  std::function<runtime::Task<void>(shell::AppHandle, bool interactive)> update_check;
  // Called by the start-up task once the mode is stored, before the mode is
  // printed: the tray rebuilds its menu from it. Runs once per start.
  std::function<void(const shell::AppHandle&, service_mode::ServiceMode)> mode_stored;
};

// The hooks of this build: the one place each is connected.
SetupHooks application_setup_hooks();

// In this order: the three states made and registered (OrchestratorSlot,
// ApiShutdownSlot, ServiceModeState), the start-up task and the signal task
// spawned, the tray built (its failure returned at once), the update check
// spawned. Spawned tasks are detached.
shell::ShellResult<void> setup_step(const shell::AppHandle& app, const SetupHooks& hooks);

}  // namespace brindle::desktop::app
