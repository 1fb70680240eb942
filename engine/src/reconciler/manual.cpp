// The start, stop and restart of one service on request.
#include <utility>

#include "reconciler/reconciler_state.hpp"
#include "runtime/timeout.hpp"
#include "utils/log/log.hpp"

namespace brindle::reconciler {
namespace {

using runtime::Task;

constexpr std::string_view kAlreadyRunning = "Service is already running";

// How long a start on request waits for its archive: below the API's
// request limit, so that its answer, not the limit's, says what happened.
constexpr auto kStartWaitsForDownload = std::chrono::seconds(20);

bool fetches_first(const BrindleError& e) {
  return e.message() == kDownloadStarted || e.message() == kDownloadInProgress;
}

// A start on request that found its archive missing waits for the download
// and then starts, or refuses with the download's own failure (an address
// that answers 404, say): "Download started in background" says nothing a
// user can act on. A download that takes longer is left to the loop.
Task<Result<ServiceInstance>> start_after_download(std::shared_ptr<Reconciler::State> state,
                                                   manifest::Service service) {
  const std::string name = service.name;
  auto waited = co_await runtime::with_timeout(kStartWaitsForDownload, state->controller->wait_for_download(name));
  if (!waited) co_return unexpected(BrindleError::service(name, std::string(kDownloadInProgress)));
  auto result = co_await state->controller->download_result(name);
  if (result && result->kind == DownloadResult::Kind::Failed) {
    co_return unexpected(BrindleError::service(name, result->error));
  }
  co_return co_await state->controller->start(std::move(service), state->secret);
}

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
  auto started = co_await state->controller->start(service, state->secret);
  if (!started && fetches_first(started.error())) started = co_await start_after_download(state, std::move(service));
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
  struct Stopping {
    Reconciler::State& state;
    const std::string& name;
    Stopping(Reconciler::State& s, const std::string& n) : state(s), name(n) {
      std::lock_guard lock(state.stopping_mutex);
      state.stopping.insert(name);
    }
    ~Stopping() {
      std::lock_guard lock(state.stopping_mutex);
      state.stopping.erase(name);
    }
  };
  Result<void> result;
  {
    Stopping stopping(*state, name);
    result = co_await state->controller->stop(std::move(instance.service), timeout);
  }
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

using RestartUnderWay = Reconciler::State::RestartUnderWay;

// The leading restart's hold on its entry: the entry leaves the map before
// the outcome is released to those who joined, however the task ends.
struct LeadingRestart {
  std::shared_ptr<Reconciler::State> state;
  std::string name;
  std::shared_ptr<RestartUnderWay> under_way;
  std::optional<runtime::WriteGuard<std::optional<ServiceRestartOutcome>>> outcome;

  LeadingRestart(LeadingRestart&&) = default;
  LeadingRestart(std::shared_ptr<Reconciler::State> s, std::string n, std::shared_ptr<RestartUnderWay> u,
                 runtime::WriteGuard<std::optional<ServiceRestartOutcome>> guard)
      : state(std::move(s)), name(std::move(n)), under_way(std::move(u)), outcome(std::move(guard)) {}
  ~LeadingRestart() {
    if (!state) return;
    {
      std::lock_guard lock(state->restarts_mutex);
      if (auto it = state->restarts.find(name); it != state->restarts.end() && it->second == under_way) {
        state->restarts.erase(it);
      }
    }
    outcome.reset();
  }
};

Task<ServiceRestartOutcome> leading_restart(std::shared_ptr<Reconciler::State> state, std::string name,
                                            std::chrono::nanoseconds pause, LeadingRestart lead) {
  auto outcome = co_await restart_task(std::move(state), std::move(name), pause);
  **lead.outcome = outcome;
  co_return outcome;
}

ServiceRestartOutcome lost_restart(const std::string& name) {
  return ServiceRestartOutcome{unexpected(BrindleError::service(name, std::string(kOwnTaskLost))), std::nullopt};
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
  std::shared_ptr<RestartUnderWay> under_way;
  std::optional<runtime::WriteGuard<std::optional<ServiceRestartOutcome>>> lead;
  {
    std::lock_guard lock(state_->restarts_mutex);
    auto& entry = state_->restarts[name];
    if (!entry) {
      entry = std::make_shared<RestartUnderWay>();
      lead = entry->outcome.try_write();
    }
    under_way = entry;
  }
  if (!lead) {
    // A second stop and start queued behind this one would only stop again
    // what it has just started.
    log::info(kReconcilerTarget, "Service '{}' restart joins the restart under way", name);
    auto done = co_await under_way->outcome.read();
    ServiceRestartOutcome joined = *done ? **done : lost_restart(name);
    joined.joined = true;
    co_return joined;
  }
  LeadingRestart leading(state_, name, under_way, std::move(*lead));
  auto restarted =
      co_await run_own_task(state_, std::nullopt, leading_restart(state_, name, pause, std::move(leading)));
  if (!restarted) co_return lost_restart(name);
  co_return std::move(*restarted);
}

}  // namespace brindle::reconciler
