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

constexpr auto kFallbackRestartDelay = 15s;
constexpr auto kFallbackRestartMaxDelay = 5min;

struct Decision {
  ReconcileAction action = ReconcileAction::Nothing;
  // A restart the policy allowed (failed or unhealthy), which counts.
  bool by_policy = false;
};

// The decision for a declared service that has an instance, from the runtime
// hash its marker records (none: no marker).
Decision decide_running(const Reconciler::State& state, const manifest::Service& service,
                        const ServiceInstance& instance, const std::string& declared_hash,
                        const std::string* recorded_hash) {
  if (recorded_hash && *recorded_hash != declared_hash) return Decision{ReconcileAction::Restart};
  const auto& status = instance.status;
  if (status.state == ServiceState::Failed && state.policy.should_restart(service.restart, status.restart)) {
    return Decision{ReconcileAction::Restart, true};
  }
  if (state.health_checker.should_check(status.health, service.health_check)) {
    return Decision{ReconcileAction::HealthCheck};
  }
  if (status.health.status.is_unhealthy() && state.policy.should_restart(service.restart, status.restart)) {
    return Decision{ReconcileAction::Restart, true};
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
  const auto delay = utils::parse_duration(config.delay).value_or(kFallbackRestartDelay);
  const auto max_delay = utils::parse_duration(config.max_delay).value_or(kFallbackRestartMaxDelay);
  auto backoff = delay;
  for (std::uint32_t i = 0; i < old.count && backoff < max_delay; ++i) {
    backoff = backoff > std::chrono::nanoseconds::max() / 2 ? max_delay : backoff * 2;
  }
  backoff = std::min(backoff, max_delay);
  RestartInfo next = old;
  next.count = old.count + 1;
  next.last_restart = now;
  next.next_eligible = backoff > Timestamp::max() - now ? Timestamp::max() : now + backoff;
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
      auto started = co_await state->controller->start(std::move(service), state->secret);
      if (started) {
        r.new_state = started->status.state;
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
      co_await start_health_probe(state, service.name, service.health_check, std::move(*instance));
      break;
    case ReconcileAction::Stop:
    case ReconcileAction::Nothing:
      log::debug(kReconcilerTarget, "No action needed for service: {}", name);
      break;
  }
  co_return r;
}

}  // namespace brindle::reconciler
