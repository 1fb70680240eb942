// The per-service operations, handed to the reconciler; start and stop
// failures worded for the API, which sorts them by their words.
#include "orchestrator/shared.hpp"

namespace brindle::orchestrator {
namespace {

BrindleError failed_to(std::string_view what, const std::string& name, const BrindleError& cause) {
  return BrindleError::service(name, fmt::format("{}{}", what, cause.to_string()));
}

constexpr std::string_view kFailedToStart = "Failed to start: ";
constexpr std::string_view kFailedToStop = "Failed to stop: ";

}  // namespace

runtime::Task<Result<std::vector<reconciler::ServiceInstance>>> Orchestrator::list_services() const {
  co_return co_await shared_->reconciler->list_services();
}

runtime::Task<Result<std::optional<reconciler::ServiceInstance>>> Orchestrator::get_service(std::string name) const {
  co_return co_await shared_->reconciler->get_service(std::move(name));
}

runtime::Task<Result<void>> Orchestrator::start_service(std::string name) const {
  if (!co_await is_running()) co_return unexpected(BrindleError::state(std::string(kEngineStopped)));
  auto started = co_await shared_->reconciler->start_service(name);
  if (!started) co_return unexpected(failed_to(kFailedToStart, name, started.error()));
  co_return Result<void>();
}

runtime::Task<Result<void>> Orchestrator::stop_service(std::string name) const {
  if (!co_await is_running()) co_return unexpected(BrindleError::state(std::string(kEngineStopped)));
  auto stopped = co_await shared_->reconciler->stop_service(name);
  if (!stopped) co_return unexpected(failed_to(kFailedToStop, name, stopped.error()));
  co_return Result<void>();
}

runtime::Task<Result<Orchestrator::RestartDone>> Orchestrator::restart_service_done(std::string name) const {
  if (!co_await is_running()) co_return unexpected(BrindleError::state(std::string(kEngineStopped)));
  // One reconciler call holds the service's lock across stop, pause and
  // start, so concurrent restarts cannot leave two copies running.
  auto outcome = co_await shared_->reconciler->restart_service(name);
  if (!outcome.stopped) co_return unexpected(failed_to(kFailedToStop, name, outcome.stopped.error()));
  if (outcome.started && !*outcome.started) {
    co_return unexpected(failed_to(kFailedToStart, name, outcome.started->error()));
  }
  co_return outcome.joined ? RestartDone::Joined : RestartDone::Restarted;
}

runtime::Task<Result<void>> Orchestrator::restart_service(std::string name) const {
  auto done = co_await restart_service_done(std::move(name));
  if (!done) co_return unexpected(std::move(done).error());
  co_return Result<void>();
}

runtime::Task<Result<std::vector<reconciler::LogEntry>>> Orchestrator::list_service_logs(
    std::string name, std::optional<std::size_t> lines) const {
  co_return co_await shared_->reconciler->list_service_logs(std::move(name), lines);
}

runtime::Task<Result<reconciler::HealthInfo>> Orchestrator::check_health_service(std::string name) const {
  co_return co_await shared_->reconciler->check_health_service(std::move(name));
}

}  // namespace brindle::orchestrator
