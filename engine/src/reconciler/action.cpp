// One declared service in one cycle: the decision and its action.
#include <utility>

#include "reconciler/reconciler_state.hpp"
#include "utils/log/log.hpp"
#include "utils/text/duration.hpp"
#include "utils/text/time.hpp"

namespace brindle::reconciler {
namespace {

using namespace std::chrono_literals;
using runtime::Task;

struct Decision {
  ReconcileAction action = ReconcileAction::Nothing;
  // A restart the policy allowed (failed or unhealthy), which counts.
  bool by_policy = false;
};

Timestamp later_by(Timestamp t, std::chrono::nanoseconds d) { return d > Timestamp::max() - t ? Timestamp::max() : t + d; }

// The record the policy judges a failed instance by: counted from its end.
RestartInfo judged_after_failure(const manifest::RestartConfig& config, const ServiceStatus& status) {
  if (!status.stopped_at) return status.restart;
  return restart_after_failure(config, status.restart, *status.stopped_at);
}

// The loop runs a cycle at `due` when it comes before its next tick. A due
// time already past wakes nothing: had the policy allowed the restart, the
// decision would have made it; woken for it, the loop ran cycle after cycle.
void note_restart_due(const Reconciler::State& state, Timestamp due) {
  if (due <= utils::now_utc()) return;
  Timestamp current = state.restart_due.load();
  while (due < current && !state.restart_due.compare_exchange_weak(current, due)) {
  }
}

// The decision for a declared service that has an instance, from the runtime
// hash its marker records (none: no marker).
Decision decide_running(const Reconciler::State& state, const manifest::Service& service,
                        const ServiceInstance& instance, const std::string& declared_hash,
                        const std::string* recorded_hash) {
  if (recorded_hash && *recorded_hash != declared_hash) return Decision{ReconcileAction::Restart};
  const auto& status = instance.status;
  if (status.state == ServiceState::Failed) {
    const RestartInfo judged = judged_after_failure(service.restart, status);
    if (state.policy.should_restart(service.restart, judged)) return Decision{ReconcileAction::Restart, true};
    if (judged.next_eligible && restarts_remain(service.restart, judged)) note_restart_due(state, *judged.next_eligible);
  }
  // A process that is not running has no health to check.
  if (status.state != ServiceState::Running) return Decision{};
  if (state.health_checker.should_check(status.health, service.health_check)) {
    return Decision{ReconcileAction::HealthCheck};
  }
  // Its wait counts from the check that found it unhealthy (the probe
  // recorded that in next_eligible), as a crash's counts from the end.
  if (status.health.status.is_unhealthy()) {
    if (state.policy.should_restart(service.restart, status.restart)) return Decision{ReconcileAction::Restart, true};
    if (status.restart.next_eligible && restarts_remain(service.restart, status.restart)) {
      note_restart_due(state, *status.restart.next_eligible);
    }
  }
  return Decision{};
}

Task<Decision> decide(std::shared_ptr<Reconciler::State> state, manifest::Service service,
                      std::optional<ServiceInstance> instance) {
  const std::string& name = service.name;
  if (!instance) {
    bool stopped_on_request = false;
    {
      auto stopped = co_await state->intentionally_stopped.read();
      stopped_on_request = stopped->contains(name);
    }
    if (stopped_on_request) {
      log::debug(kReconcilerTarget, "Service '{}' was intentionally stopped, not auto-restarting", name);
      co_return Decision{};
    }
    if (co_await state->controller->is_downloading(name)) {
      log::debug(kReconcilerTarget, "Service '{}' is currently downloading, skipping start", name);
      co_return Decision{};
    }
    // Discovery ran before this service's lock was taken: a manual start in
    // between has left a live marker, and a second start would make a
    // second copy. A marker that cannot be read now (the store logged why)
    // may be a live one: nothing is started on this cycle.
    auto marker = co_await state->store->load(name);
    if (!marker) co_return Decision{};
    if (*marker) {
      const bool runs = co_await marker_runs(state, std::move(**marker));
      if (runs) {
        log::debug(kReconcilerTarget, "Service '{}' was started meanwhile, skipping start", name);
        co_return Decision{};
      }
    }
    co_return Decision{ReconcileAction::Start};
  }

  const std::string declared_hash = service.calculate_runtime_hash();
  auto marker = co_await state->store->load(name);
  if (!marker) co_return Decision{};
  // Started again since the pass saw it (a restart on request in between):
  // judged by the old instance, the new one would be stopped while what it
  // left may not be followed yet. The next cycle judges the new one.
  if (*marker && (*marker)->process && instance->status.pid && *instance->status.pid != (*marker)->process->pid) {
    log::debug(kReconcilerTarget, "Service '{}' was started again meanwhile, judged at the next cycle", name);
    co_return Decision{};
  }
  if (*marker && end_to_record(*instance, **marker)) {
    // Kept in the marker: an engine that adopts it later still shows the
    // exit status, and its policy counts from the same end.
    InstanceMarker ended = **marker;
    ended.process->ended = instance->status.error_message;
    ended.process->ended_at = instance->status.stopped_at;
    if (auto saved = co_await state->store->save(ended); !saved) {
      log::warn(kReconcilerTarget, "Failed to record the end of service '{}': {}", name, saved.error().to_string());
    } else {
      **marker = std::move(ended);
    }
  }
  const std::string* recorded_hash = *marker ? &(*marker)->service_runtime_hash : nullptr;
  const Decision decision = decide_running(*state, service, *instance, declared_hash, recorded_hash);
  if (decision.action == ReconcileAction::Restart && !decision.by_policy) {
    log::info(kReconcilerTarget, "Service '{}' configuration changed (hash: {} -> {}), needs restart", name,
              *recorded_hash, declared_hash);
  }
  co_return decision;
}

}  // namespace

ReconcileAction due_action(const Reconciler::State& state, const manifest::Service& service,
                           const ServiceInstance& instance, const std::string& declared_hash,
                           const std::string& recorded_hash) {
  return decide_running(state, service, instance, declared_hash, &recorded_hash).action;
}

namespace {

// The record a policy restart leaves in the new marker: one more restart,
// and a back-off that doubles from `delay` up to `max_delay`.
RestartInfo counted_restart(const manifest::RestartConfig& config, const RestartInfo& old, Timestamp now) {
  RestartInfo next = old;
  next.count = old.count + 1;
  next.last_restart = now;
  next.next_eligible = later_by(now, restart_backoff(config, old.count));
  return next;
}

}  // namespace

Task<ReconcileAction> Reconciler::determine_action(manifest::Service service,
                                                   std::optional<ServiceInstance> instance) const {
  auto decision = co_await decide(state_, std::move(service), std::move(instance));
  co_return decision.action;
}

Task<ReconcileResult> Reconciler::reconcile_service(std::string name, manifest::Service service,
                                                    std::optional<ServiceInstance> instance) const {
  auto guard = co_await state_->service_locks.lock(service.name);
  auto result = co_await reconcile_service_locked(state_, std::move(name), std::move(service), std::move(instance));
  co_return result;
}

Task<ReconcileResult> reconcile_service_locked(std::shared_ptr<Reconciler::State> state, std::string name,
                                               manifest::Service service, std::optional<ServiceInstance> instance) {
  log::debug(kReconcilerTarget, "Reconciling service: {}", name);
  auto decision = co_await decide(state, service, instance);
  if (decision.action == ReconcileAction::Start || decision.action == ReconcileAction::Restart) {
    if (auto unwritable = state->unwritable->refused()) {
      log::warn(kReconcilerTarget, "Not starting service '{}': {}", name, *unwritable);
      decision = Decision{};
    }
  }

  ReconcileResult r;
  r.service_name = name;
  r.action = decision.action;
  r.previous_state = instance ? instance->status.state : ServiceState::Stopped;
  r.new_state = r.previous_state;
  r.success = true;

  switch (decision.action) {
    case ReconcileAction::Start: {
      const std::string runtime_hash = service.calculate_runtime_hash();
      auto started = co_await state->controller->start(std::move(service), state->secret);
      if (started) {
        r.new_state = started->status.state;
      } else if (const auto& message = started.error().message();
                 message == kDownloadStarted || message == kDownloadInProgress) {
        r.new_state = ServiceState::Downloading;
        if (auto failed = state->controller->last_failed_start(name, runtime_hash)) {
          // A retry after a failed download: the failure is the start's, and
          // the service stays Failed while its archive is fetched again.
          r.success = false;
          r.error = std::move(failed);
          r.new_state = ServiceState::Failed;
        } else {
          // A first start's normal step: the archive comes first.
          log::info(kReconcilerTarget, "Service '{}' waits for its archive: {}", name, message);
        }
      } else {
        r.success = false;
        r.error = started.error().to_string();
        r.new_state = ServiceState::Failed;
      }
      break;
    }
    case ReconcileAction::Restart: {
      // The declared service is what starts again: the record rebuilt from
      // the marker has no archive address.
      const RestartInfo& old = instance->status.restart;
      RestartInfo record = decision.by_policy ? counted_restart(service.restart, old, utils::now_utc()) : old;
      auto restarted = co_await state->controller->restart(std::move(service), forced_timeout_or_default(state->config),
                                                            state->secret, std::move(record));
      if (restarted) {
        r.new_state = restarted->status.state;
      } else {
        r.success = false;
        r.error = restarted.error().to_string();
        r.new_state = ServiceState::Failed;
      }
      break;
    }
    case ReconcileAction::HealthCheck:
      // The probe runs on its own: the cycle never waits for it.
      co_await start_health_probe(state, service.name, service.health_check, service.restart, std::move(*instance));
      break;
    case ReconcileAction::Stop:
    case ReconcileAction::Nothing:
      log::debug(kReconcilerTarget, "No action needed for service: {}", name);
      break;
  }
  co_return r;
}

}  // namespace brindle::reconciler
