/*
 * Carries out install, uninstall, start and stop of the daemon's user service, each as one closure
 * handed to the blocking pool. Every closure first calls user_service for a fresh manager and
 * label, then makes its one manager call and puts the operation's prefix before a failure. No
 * manager is kept between operations, so they share no state here.
 */
#include "service_installer/operations.hpp"

#include "runtime/runtime.hpp"
#include "service_installer/appimage_copy.hpp"
#include "service_installer/launchd_plist.hpp"

namespace brindle::desktop::service_installer {
namespace {

error::Unexpected<std::string> prefixed(std::string_view prefix, std::string text) {
  return error::unexpected(std::string(prefix) + text);
}

OperationResult with_prefix(std::string_view prefix, OperationResult outcome) {
  if (!outcome) return prefixed(prefix, std::move(outcome).error());
  return {};
}

// The property list must be rendered before `program` is moved into the request, which leaves the
// local path unspecified. Managers of another kind get no contents and work from the other fields.
ServiceInstallRequest install_request(const UserService& service, std::filesystem::path program) {
  ServiceInstallRequest request;
  request.label = service.label;
  if (service.manager->kind() == ManagerKind::Launchd) request.contents = render_launchd_plist(program);
  request.program = std::move(program);
  request.args = daemon_arguments();
  request.autostart = true;
  request.disable_restart_on_failure = false;
  return request;
}

}  // namespace

// Port 7333 also stands in kHealthUrl and in the launchd template; the three must agree, or the
// probes ask at a port the daemon does not serve.
std::vector<std::string> daemon_arguments() { return {"run", "--api-enabled", "--api-port", "7333"}; }

// The level is set before the label is parsed, so a manager without user services ends the
// operation with its own reason. The manager is moved out only once all steps have succeeded.
TextResult<UserService> user_service(const ManagerDetector& detect) {
  auto manager = detect();
  if (!manager) return prefixed(kDetectFailed, std::move(manager).error());
  if (auto level = (*manager)->set_level(ServiceLevel::User); !level) {
    return prefixed(kLevelFailed, std::move(level).error());
  }
  auto label = parse_service_label(kServiceLabel);
  if (!label) return prefixed(kLabelInvalid, std::move(label).error());
  return UserService{std::move(*manager), std::move(*label)};
}

runtime::Task<OperationResult> install_daemon_service(std::filesystem::path program, ManagerDetector detect) {
  // The closure owns the path and the detector, so the work on the pool refers to nothing of the
  // caller's.
  auto call = [program = std::move(program), detect = std::move(detect)]() -> OperationResult {
    auto service = user_service(detect);
    if (!service) return error::unexpected(std::move(service).error());
    // Runs only after user_service has succeeded, so a refused manager leaves no copied files
    // behind.
    auto named = daemon_outside_appimage(program);
    if (!named) return prefixed(kInstallFailed, std::move(named).error());
    return with_prefix(kInstallFailed, service->manager->install(install_request(*service, std::move(*named))));
  };
  co_return co_await runtime::run_blocking(std::move(call));
}

runtime::Task<OperationResult> uninstall_daemon_service(ManagerDetector detect) {
  auto call = [detect = std::move(detect)]() -> OperationResult {
    auto service = user_service(detect);
    // user_service has already put its prefix on this text, so it passes through without
    // kUninstallFailed.
    if (!service) return error::unexpected(std::move(service).error());
    return with_prefix(kUninstallFailed, service->manager->uninstall(service->label));
  };
  co_return co_await runtime::run_blocking(std::move(call));
}

runtime::Task<OperationResult> start_daemon_service(ManagerDetector detect) {
  auto call = [detect = std::move(detect)]() -> OperationResult {
    auto service = user_service(detect);
    if (!service) return error::unexpected(std::move(service).error());
    return with_prefix(kStartFailed, service->manager->start(service->label));
  };
  co_return co_await runtime::run_blocking(std::move(call));
}

runtime::Task<OperationResult> stop_daemon_service(ManagerDetector detect) {
  auto call = [detect = std::move(detect)]() -> OperationResult {
    auto service = user_service(detect);
    if (!service) return error::unexpected(std::move(service).error());
    return with_prefix(kStopFailed, service->manager->stop(service->label));
  };
  co_return co_await runtime::run_blocking(std::move(call));
}

}  // namespace brindle::desktop::service_installer
