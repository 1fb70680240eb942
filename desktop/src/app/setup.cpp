#include "app/setup.hpp"

#include <fmt/format.h>

#include "app/shutdown.hpp"
#include "app/startup.hpp"
#include "app/tray_application.hpp"
#include "app/update_check.hpp"
#include "runtime/runtime.hpp"
#include "shell/test_hooks.hpp"
#include "tray/tray.hpp"
#include "updater/build_settings.hpp"
#include "utils/formats/json_writer.hpp"

namespace brindle::desktop::app {
namespace {

// Test build: which hook the setup step started (or left out).
void record_hook(std::string_view hook, bool spawned) {
  if (auto* hooks = shell::test_hooks()) {
    utils::JsonWriter line;
    line.begin_object().field("hook", hook).field("spawned", spawned).end_object();
    hooks->record("hooks", line.take());
  }
}

void record_states(const shell::StateRegistry& states) {
  if (auto* hooks = shell::test_hooks()) {
    utils::JsonWriter line;
    line.begin_object().key("states").begin_array();
    for (const auto& name : states.registration_order()) line.string(name);
    line.end_array().end_object();
    hooks->record("hooks", line.take());
  }
}

}  // namespace

SetupHooks application_setup_hooks() {
  // Filled by the start-up, updates and tray work; empty hooks do nothing.
  SetupHooks hooks;
  // A build without an update host has no updater: no check, and no
  // failure line at every start.
  if (updater::build_update_settings().endpoint) hooks.update_check = run_update_check;
  hooks.tray = [](const shell::AppHandle& app) { return tray::setup_system_tray(app, tray_application()); };
  hooks.mode_stored = tray::rebuild_tray_for_mode;
  hooks.signals = signal_task;
  // Last: it captures the mode-stored hook as the lines above leave it.
  hooks.startup = [mode_stored = hooks.mode_stored](shell::AppHandle app, OrchestratorSlot engine,
                                                    ApiShutdownSlot api_shutdown, ServiceModeState mode) {
    return startup_task(std::move(app), std::move(engine), std::move(api_shutdown), std::move(mode), mode_stored);
  };
  return hooks;
}

shell::ShellResult<void> setup_step(const shell::AppHandle& app, const SetupHooks& hooks) {
  OrchestratorSlot orchestrator;
  ApiShutdownSlot api_shutdown;
  ServiceModeState service_mode;
  app.states().manage(orchestrator);
  app.states().manage(api_shutdown);
  app.states().manage(service_mode);
  record_states(app.states());

  auto* test = shell::test_hooks();
  // Test build: BRINDLE_TEST_NO_STARTUP=1 leaves the start-up hook empty, so
  // that no test but the start-up's runs an engine or binds 7333.
  const bool startup = hooks.startup && !(test != nullptr && test->no_startup());
  if (startup) app.runtime().spawn(hooks.startup(app, orchestrator, api_shutdown, service_mode));
  record_hook("startup", startup);
  if (hooks.signals) app.runtime().spawn(hooks.signals(orchestrator, api_shutdown));
  record_hook("signals", static_cast<bool>(hooks.signals));

  if (test != nullptr && test->injected(shell::kInjectTrayBuild)) {
    return error::unexpected(std::string("the tray could not be built (injected failure)"));
  }
  if (hooks.tray) {
    if (auto tray = hooks.tray(app); !tray) return tray;
  }
  record_hook("tray", static_cast<bool>(hooks.tray));

  if (hooks.update_check) app.runtime().spawn(hooks.update_check(app, false));
  record_hook("update_check", static_cast<bool>(hooks.update_check));
  return {};
}

}  // namespace brindle::desktop::app
