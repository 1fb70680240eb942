/*
 * Adapts the service installer's operations to commands called from the web view. Each coroutine
 * awaits an operation and turns its outcome into JSON text or an error. Only the setup uses its
 * call, from which it takes the application handle.
 */
#include "service_installer/app/commands.hpp"

#include "service_installer/app/service_events.hpp"
#include "service_installer/operations.hpp"
#include "service_installer/probes.hpp"

namespace brindle::desktop::service_installer::commands {
namespace {

constexpr std::string_view kNull = "null";

// For operations without a value of their own: success becomes the JSON text null, and an error is
// moved on unchanged.
shell::CommandAnswer answer_of(OperationResult outcome) {
  if (!outcome) return error::unexpected(std::move(outcome).error());
  return std::string(kNull);
}

}  // namespace

runtime::Task<shell::CommandAnswer> setup_daemon_service(shell::CommandCall call) {
  // Tested before the handle is moved into an AppHandle, so the flow never starts without an
  // application.
  if (!call.app) co_return error::unexpected(std::string(kNoApplication));
  auto flow = service_installer::setup_daemon_service_internal(shell::AppHandle(std::move(call.app)));
  co_return answer_of(co_await std::move(flow));
}

runtime::Task<shell::CommandAnswer> check_service_status(shell::CommandCall) {
  auto status = co_await service_installer::check_service_status();
  if (!status) co_return error::unexpected(std::move(status).error());
  co_return to_json(*status);
}

runtime::Task<shell::CommandAnswer> cleanup_daemon_service(shell::CommandCall) {
  // Dropped: an uninstall of a service that would not stop still removes it.
  (void)co_await stop_daemon_service();
  // Runs only after the stop has finished, and alone decides the answer.
  co_return answer_of(co_await uninstall_daemon_service());
}

runtime::Task<shell::CommandAnswer> stop_daemon_service_cmd(shell::CommandCall) {
  co_return answer_of(co_await stop_daemon_service());
}

runtime::Task<shell::CommandAnswer> start_daemon_service_cmd(shell::CommandCall) {
  co_return answer_of(co_await start_daemon_service());
}

}  // namespace brindle::desktop::service_installer::commands
