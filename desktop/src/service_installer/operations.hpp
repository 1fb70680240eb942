#pragma once
// The engine daemon's user service: install, uninstall, start and stop
// through the service manager front end. Each does one thing (an install
// does not start, an uninstall does not stop first, none waits for the
// daemon) and ends at its first failure with a fixed prefix and the front
// end's text; nothing is rolled back. The manager's work (systemctl) runs on
// the runtime's blocking pool; operations asked for at once are not
// serialised.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/asio.hpp"
#include "service_installer/service_manager.hpp"

namespace brindle::desktop::service_installer {

inline constexpr std::string_view kServiceLabel = "com.qdx.brindle";

// Each followed by the front end's text.
inline constexpr std::string_view kDetectFailed = "Failed to detect service manager: ";
inline constexpr std::string_view kLevelFailed = "Failed to set service level: ";
inline constexpr std::string_view kLabelInvalid = "Invalid service label: ";
inline constexpr std::string_view kInstallFailed = "Failed to install service: ";
inline constexpr std::string_view kUninstallFailed = "Failed to uninstall service: ";
inline constexpr std::string_view kStartFailed = "Failed to start service: ";
inline constexpr std::string_view kStopFailed = "Failed to stop service: ";

// What the service runs after its program.
std::vector<std::string> daemon_arguments();

using OperationResult = TextResult<void>;

// `program`: the daemon's program file as the setup flow found it; the unit
// names its real path (see unit_program_path), or its copy outside a
// running AppImage (see daemon_outside_appimage).
runtime::Task<OperationResult> install_daemon_service(std::filesystem::path program,
                                                      ManagerDetector detect = native_service_manager());
runtime::Task<OperationResult> uninstall_daemon_service(ManagerDetector detect = native_service_manager());
runtime::Task<OperationResult> start_daemon_service(ManagerDetector detect = native_service_manager());
runtime::Task<OperationResult> stop_daemon_service(ManagerDetector detect = native_service_manager());

// Steps 1 to 3 of every operation and of the installation check: the
// manager, set to the user level, and the parsed label; or the failure with
// its prefix. Blocks (for the blocking pool).
struct UserService {
  std::unique_ptr<ServiceManager> manager;
  ServiceLabel label;
};
TextResult<UserService> user_service(const ManagerDetector& detect);

}  // namespace brindle::desktop::service_installer
