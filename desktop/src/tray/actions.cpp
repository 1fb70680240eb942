/*
 * Carries out the tray's install, uninstall, stop and start choices for the background service as
 * coroutines. Each but start asks a yes/no question first; then the service operation is awaited
 * and one dialog tells how it went. Install goes on after its success dialog: it shuts down this
 * process's own engine loops and API, starts the service, waits for it and restarts the
 * application, passing its steps to the test hooks if there are any.
 */
#include "tray/actions.hpp"

#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "service_installer/app/service_events.hpp"
#include "service_installer/operations.hpp"
#include "service_installer/probes.hpp"
#include "shell/dialog.hpp"
#include "shell/test_hooks.hpp"
#include "utils/formats/json_writer.hpp"

namespace brindle::desktop::tray {
namespace {

using shell::MessageButtons;
using shell::MessageDialog;
using shell::MessageKind;

// Both texts are copied into the dialog, which therefore owns them while it is open and the
// coroutine is suspended.
runtime::Task<bool> confirm(std::string_view title, std::string_view question, MessageKind kind) {
  MessageDialog dialog{.title = std::string(title),
                       .message = std::string(question),
                       .kind = kind,
                       .buttons = MessageButtons::YesNo};
  co_return co_await shell::ask(std::move(dialog));
}

// Awaiting the dialog holds the calling action until the user closes it. The answer is dropped, as
// there is nothing to choose.
runtime::Task<void> tell(std::string_view title, std::string message, MessageKind kind) {
  MessageDialog dialog{.title = std::string(title), .message = std::move(message), .kind = kind};
  (void)co_await shell::ask(std::move(dialog));
}

}  // namespace

void record_install_step(std::string_view step, std::optional<bool> engine_running) {
  auto* hooks = shell::test_hooks();
  if (hooks == nullptr) return;
  utils::JsonWriter line;
  line.begin_object().field("install_step", step);
  // Tests whether a value was given, not whether it is true: false is written as false, and the
  // key is missing only for nullopt.
  if (engine_running) line.field("engine_running", *engine_running);
  line.end_object();
  hooks->record("tray", line.take());
}

std::string install_failed_message(std::string_view error) {
  return fmt::format("Failed to install service: {}\n\nPlease check the logs for more details.", error);
}
std::string uninstall_failed_message(std::string_view error) {
  return fmt::format("Failed to uninstall service: {}", error);
}
std::string stop_failed_message(std::string_view error) { return fmt::format("Failed to stop service: {}", error); }
std::string start_failed_message(std::string_view error) { return fmt::format("Failed to start service: {}", error); }

runtime::Task<void> install_action(shell::AppHandle app, TrayApplication application) {
  // A "no" ends the task before anything has been changed.
  if (!co_await confirm(kInstallTitle, kInstallQuestion, MessageKind::Info)) co_return;
  auto flow = service_installer::setup_daemon_service_internal(app);
  auto installed = co_await std::move(flow);
  // Returns while the embedded engine and its API are still untouched, so after a failed setup the
  // application works on as before.
  if (!installed) {
    co_await tell(kInstallFailedTitle, install_failed_message(installed.error()), MessageKind::Error);
    co_return;
  }
  co_await tell(kInstalledTitle, std::string(kInstalledMessage), MessageKind::Info);

  // The setup flow's wait may have been answered by this process's own
  // API: the daemon gets the port before the restart, or the new process
  // would find this one's API, choose embedded again and hold 7333.
  co_await application.stop_embedded_loops(app);
  co_await application.close_embedded_api(app);
  // A no-op for an active unit; needed when the flow found "Service already
  // running" in this process's own API.
  auto start = service_installer::start_daemon_service();
  (void)co_await std::move(start);
  // Marks that the start call has returned. Its result is dropped, and the wait below finds out
  // whether the service answers.
  record_install_step("daemon_started");
  auto wait = service_installer::wait_for_daemon_healthy();
  auto healthy = co_await std::move(wait);
  // An unhealthy service changes only the record. The restart follows either way, since this
  // process has already given up its own loops and API.
  record_install_step(healthy ? "daemon_healthy" : "daemon_not_healthy");
  record_install_step("restarting");
  application.restart();
}

runtime::Task<void> uninstall_action(shell::AppHandle) {
  if (!co_await confirm(kUninstallTitle, kUninstallQuestion, MessageKind::Warning)) co_return;
  // Dropped: a service that would not stop is still removed.
  (void)co_await service_installer::stop_daemon_service();
  auto removed = co_await service_installer::uninstall_daemon_service();
  if (removed) {
    co_await tell(kSuccessTitle, std::string(kUninstalledMessage), MessageKind::Info);
  } else {
    co_await tell(kUninstallFailedTitle, uninstall_failed_message(removed.error()), MessageKind::Error);
  }
}

// A failed stop is the outcome the user asked about, so it is shown here, whereas the uninstall
// drops it and goes on.
runtime::Task<void> stop_action(shell::AppHandle) {
  if (!co_await confirm(kStopTitle, kStopQuestion, MessageKind::Warning)) co_return;
  auto stopped = co_await service_installer::stop_daemon_service();
  if (stopped) {
    co_await tell(kSuccessTitle, std::string(kStoppedMessage), MessageKind::Info);
  } else {
    co_await tell(kStopFailedTitle, stop_failed_message(stopped.error()), MessageKind::Error);
  }
}

// A failure ends in its dialog; nothing is retried, and choosing the entry again starts a new
// task.
runtime::Task<void> start_action(shell::AppHandle) {
  auto started = co_await service_installer::start_daemon_service();
  if (started) {
    co_await tell(kSuccessTitle, std::string(kStartedMessage), MessageKind::Info);
  } else {
    co_await tell(kStartFailedTitle, start_failed_message(started.error()), MessageKind::Error);
  }
}

}  // namespace brindle::desktop::tray
