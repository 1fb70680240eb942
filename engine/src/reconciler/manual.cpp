// The start, stop and restart of one service on request.
#include <utility>

#include "reconciler/reconciler_state.hpp"
#include "runtime/timeout.hpp"
#include "utils/log/log.hpp"

namespace brindle::reconciler {
namespace {

using runtime::Task;

constexpr std::string_view kAlreadyRunning = "Service is already running";

// The start half, under the manifest the caller has locked and the
// service's lock the caller holds.
Task<Result<void>> start_locked(std::shared_ptr<Reconciler::State> state, manifest::Service service, std::string name) {
  auto loaded = co_await state->store->load(service.name);
  if (!loaded) co_return unexpected(std::move(loaded).error());
  if (auto& marker = *loaded; marker && marker->service_type == "binary" && marker->process) {
    // A group that runs on without its leader is still this service's copy.
    const bool runs = co_await marker_runs(state, std::move(*marker));
    if (runs) co_return unexpected(BrindleError::service(name, std::string(kAlreadyRunning)));
  }
  auto started = co_await state->controller->start(std::move(service), state->secret);
  if (!started) co_return unexpected(std::move(started).error());
  {
    auto stopped = co_await state->intentionally_stopped.write();
    stopped->erase(name);
  }
  log::info(kReconcilerTarget, "Service '{}' started", name);
  co_return Result<void>{};
}

// The stop half, under the service's lock the caller holds.
Task<Result<void>> stop_locked(std::shared_ptr<Reconciler::State> state, ServiceInstance instance, std::string name) {
  const auto timeout = forced_timeout_or_default(state->config);
  {
    auto stopped = co_await state->intentionally_stopped.write();
    stopped->insert(name);
  }
  auto result = co_await state->controller->stop(std::move(instance.service), timeout);
  log::info(kReconcilerTarget, "Service '{}' stopped", name);
  co_return result;
}

const manifest::Service* declared_in(const CurrentManifest& manifest, const std::string& name) {
  if (!manifest) return nullptr;
  auto it = manifest->services.find(name);
  return it == manifest->services.end() ? nullptr : &it->second;
}

// A stop and a restart run as tasks of their own (run_own_task), which take
// the service's lock themselves: a caller that gives up waiting never ends
// one between its SIGTERM and its SIGKILL, nor between its two halves.
Task<Result<void>> stop_task(Reconciler self, std::shared_ptr<Reconciler::State> state, std::string name) {
  // The manifest's lock is released before the service's lock is waited for.
  auto instance = co_await self.get_service(name);
  if (!instance) co_return unexpected(BrindleError::service_not_found(name));
  auto guard = co_await state->service_locks.lock(instance->service.name);
  auto stopped = co_await stop_locked(state, std::move(*instance), std::move(name));
  co_return stopped;
}

Task<ServiceRestartOutcome> restart_task(std::shared_ptr<Reconciler::State> state, std::string name,
                                         std::chrono::nanoseconds pause) {
  // Held across both halves, and taken before the service's lock as
  // everywhere else: a set_manifest waits for the restart.
  auto manifest = co_await state->manifest.read();
  auto instance = co_await find_instance(state, &*manifest, name);
  if (!instance) co_return ServiceRestartOutcome{unexpected(BrindleError::service_not_found(name)), std::nullopt};
  auto guard = co_await state->service_locks.lock(instance->service.name);
  auto stopped = co_await stop_locked(state, std::move(*instance), name);
  if (!stopped) co_return ServiceRestartOutcome{std::move(stopped), std::nullopt};
  co_await runtime::sleep_for(pause);
  const manifest::Service* declared = declared_in(*manifest, name);
  if (!declared) co_return ServiceRestartOutcome{Result<void>{}, unexpected(BrindleError::service_not_found(name))};
  auto started = co_await start_locked(state, *declared, name);
  co_return ServiceRestartOutcome{Result<void>{}, std::move(started)};
}

}  // namespace

Task<Result<void>> Reconciler::start_service(std::string name) const {
  auto manifest = co_await state_->manifest.read();
  const manifest::Service* declared = declared_in(*manifest, name);
  if (!declared) co_return unexpected(BrindleError::service_not_found(name));
  manifest::Service service = *declared;
  auto guard = co_await state_->service_locks.lock(service.name);
  auto started = co_await start_locked(state_, std::move(service), std::move(name));
  co_return started;
}

Task<Result<void>> Reconciler::stop_service(std::string name) const {
  auto stopped = co_await run_own_task(state_, std::nullopt, stop_task(*this, state_, name));
  if (!stopped) co_return unexpected(BrindleError::service(name, std::string(kOwnTaskLost)));
  co_return std::move(*stopped);
}

Task<ServiceRestartOutcome> Reconciler::restart_service(std::string name, std::chrono::nanoseconds pause) const {
  auto restarted = co_await run_own_task(state_, std::nullopt, restart_task(state_, name, pause));
  if (!restarted) {
    co_return ServiceRestartOutcome{unexpected(BrindleError::service(name, std::string(kOwnTaskLost))), std::nullopt};
  }
  co_return std::move(*restarted);
}

}  // namespace brindle::reconciler
