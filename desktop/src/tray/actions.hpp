#pragma once
// The tray's four actions on the engine daemon's user service, each a task
// of its own that talks to the user through blocking dialogs only and ends
// when its last dialog is closed; a successful install ends in the restart.
#include <optional>
#include <string>
#include <string_view>

#include "runtime/task.hpp"
#include "shell/app.hpp"
#include "tray/tray.hpp"

namespace brindle::desktop::tray {

inline constexpr std::string_view kInstallTitle = "Install Service";
inline constexpr std::string_view kInstallQuestion =
    "Install Brindle as a system service?\n\nThis will allow Brindle to run automatically at login and continue "
    "running even when this app is closed.";
inline constexpr std::string_view kInstalledTitle = "Installation Complete";
inline constexpr std::string_view kInstalledMessage =
    "Brindle service installed and started successfully!\n\nThe application will now restart to switch to external "
    "service mode.";
inline constexpr std::string_view kInstallFailedTitle = "Installation Failed";
inline constexpr std::string_view kUninstallTitle = "Uninstall Service";
inline constexpr std::string_view kUninstallQuestion =
    "Uninstall Brindle service?\n\nThis will stop and remove the service from your system.";
inline constexpr std::string_view kUninstalledMessage = "Brindle service uninstalled successfully!";
inline constexpr std::string_view kUninstallFailedTitle = "Uninstall Failed";
inline constexpr std::string_view kStopTitle = "Stop Service";
inline constexpr std::string_view kStopQuestion = "Stop Brindle service?\n\nAll managed services will be stopped.";
inline constexpr std::string_view kStoppedMessage = "Brindle service stopped successfully!";
inline constexpr std::string_view kStopFailedTitle = "Stop Failed";
inline constexpr std::string_view kStartedMessage = "Brindle service started successfully!";
inline constexpr std::string_view kStartFailedTitle = "Start Failed";
inline constexpr std::string_view kSuccessTitle = "Success";

// Test build: each step of the hand-over to the daemon, as it is passed.
void record_install_step(std::string_view step, std::optional<bool> engine_running = std::nullopt);

// "Failed to install service: {error}\n\nPlease check the logs for more details."
std::string install_failed_message(std::string_view error);
// "Failed to uninstall service: {error}", "Failed to stop service: {error}",
// "Failed to start service: {error}": the operations' own texts begin with
// the same prefix, which then shows twice.
std::string uninstall_failed_message(std::string_view error);
std::string stop_failed_message(std::string_view error);
std::string start_failed_message(std::string_view error);

// Confirmation, the daemon setup flow, then "Installation Complete" and the
// hand-over to the daemon: the embedded engine's loops stopped (its
// services run on, for the daemon to adopt), the embedded API's listener
// closed, the service started and waited for, and the restart.
runtime::Task<void> install_action(shell::AppHandle app, TrayApplication application);
// Confirmation, the stop (its failure dropped), the uninstall.
runtime::Task<void> uninstall_action(shell::AppHandle app);
runtime::Task<void> stop_action(shell::AppHandle app);
// No confirmation; the daemon is not waited for.
runtime::Task<void> start_action(shell::AppHandle app);

}  // namespace brindle::desktop::tray
