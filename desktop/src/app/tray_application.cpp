#include "app/tray_application.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "app/console.hpp"
#include "app/states.hpp"
#include "app/update_check.hpp"
#include "tray/actions.hpp"
#include "orchestrator/orchestrator.hpp"
#include "runtime/runtime.hpp"
#include "shell/test_hooks.hpp"
#include "updater/check_for_updates.hpp"
#include "utils/formats/json_writer.hpp"

namespace brindle::desktop::app {
namespace {

using service_mode::ServiceMode;

ServiceMode mode_at_build(const shell::AppHandle& app) {
  auto* state = app.states().try_state<ServiceModeState>();
  if (state == nullptr) return ServiceMode::Embedded;
  auto read = [](ServiceModeState held) -> runtime::Task<ServiceMode> {
    auto guard = co_await held.value->lock();
    co_return *guard;
  };
  auto mode = app.runtime().block_on(read(*state));
  return mode ? *mode : ServiceMode::Embedded;
}

// The embedded engine's loops, not its services: two engines must never
// reconcile one data directory, and the daemon adopts what runs.
runtime::Task<void> stop_embedded_loops(shell::AppHandle app) {
  auto* slot = app.states().try_state<OrchestratorSlot>();
  if (slot == nullptr) co_return;
  std::optional<std::shared_ptr<orchestrator::Orchestrator>> engine;
  {
    auto held = co_await slot->value->lock();
    engine = *held;
  }
  if (!engine || !*engine) co_return;
  co_await (*engine)->stop_loops();
  const bool running = co_await (*engine)->is_running();
  tray::record_install_step("loops_stopped", running);
}

// The embedded API's listener closes at once, so that the daemon (started
// by the manager and waiting for the port) can take 7333.
runtime::Task<void> close_embedded_api(shell::AppHandle app) {
  auto* slot = app.states().try_state<ApiShutdownSlot>();
  if (slot == nullptr) co_return;
  std::optional<runtime::OneShotSender<std::monostate>> sender;
  {
    auto held = co_await slot->value->lock();
    sender = std::exchange(*held, std::nullopt);
  }
  if (!sender) co_return;
  (void)sender->send(std::monostate{});
  tray::record_install_step("api_shutdown_sent");
}

}  // namespace

tray::TrayApplication tray_application() {
  tray::TrayApplication application;
  application.run_mode = mode_at_build;
  application.stop_embedded_loops = stop_embedded_loops;
  application.close_embedded_api = close_embedded_api;
  application.restart = [] { print_err(updater::restart_failed_line(restart_application())); };
  application.update_check = run_update_check;
  return application;
}

}  // namespace brindle::desktop::app
