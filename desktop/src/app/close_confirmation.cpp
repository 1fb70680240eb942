/*
 * Asks the user whether to quit and, on Yes, collects what the shutdown needs from the
 * application's registered states before awaiting it. Any other answer ends the task with nothing
 * touched.
 */
#include "app/close_confirmation.hpp"

#include <optional>
#include <string>

#include "app/shutdown.hpp"
#include "app/states.hpp"
#include "shell/dialog.hpp"

namespace brindle::desktop::app {

runtime::Task<void> close_confirmation(shell::WindowHandle window) {
  shell::MessageDialog dialog{.title = std::string(kConfirmExitTitle),
                              .message = std::string(kConfirmExitMessage),
                              .kind = shell::MessageKind::Warning,
                              .buttons = shell::MessageButtons::YesNo};
  const bool yes = co_await shell::ask(std::move(dialog));
  if (!yes) co_return;
  const auto& states = window.app().states();
  // Either state may be unregistered when the window closes; its optional then stays empty and the
  // shutdown still runs.
  std::optional<EngineHandle> engine;
  if (auto* slot = states.try_state<OrchestratorSlot>()) engine = co_await engine_in(*slot);
  std::optional<ApiShutdownSlot> api_shutdown;
  if (auto* slot = states.try_state<ApiShutdownSlot>()) api_shutdown = *slot;
  co_await graceful_shutdown(std::string(kReasonUser), std::move(engine), std::move(api_shutdown));
}

}  // namespace brindle::desktop::app
