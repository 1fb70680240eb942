// One reconciliation cycle: discovery, one action per declared service
// under the manifest's read lock, then the stop of what is left over.
#include <string_view>
#include <unordered_set>
#include <utility>

#include "reconciler/reconciler_state.hpp"
#include "runtime/bounded.hpp"
#include "runtime/timeout.hpp"
#include "utils/log/log.hpp"
#include "utils/text/time.hpp"

namespace brindle::reconciler {
namespace {

using runtime::Task;

constexpr std::string_view kCancelled = "Reconciliation cancelled";

struct WorkItem {
  std::string name;
  manifest::Service service;
  std::optional<ServiceInstance> instance;
};

struct Orphan {
  std::string name;
  ServiceInstance instance;
  // The declaration of a declared service whose action failed: its own
  // shutdown timeout, not the default of the record rebuilt from the marker.
  std::optional<manifest::Service> declared;
};

// A cycle's result for a service whose state it left as it was.
ReconcileResult unchanged_result(const std::string& name, ServiceState state, bool success,
                                 std::optional<std::string> error = std::nullopt) {
  ReconcileResult r;
  r.service_name = name;
  r.action = ReconcileAction::Nothing;
  r.success = success;
  r.error = std::move(error);
  r.previous_state = state;
  r.new_state = state;
  return r;
}

ReconcileResult unfinished_result(const std::string& name, ServiceState state, std::string error) {
  return unchanged_result(name, state, false, std::move(error));
}

// A running service with nothing due: what its action would report.
ReconcileResult idle_result(const std::string& name, ServiceState state) {
  log::debug(kReconcilerTarget, "No action needed for service: {}", name);
  return unchanged_result(name, state, true);
}

// A service left alone in this cycle: not a failure, and not an orphan.
ReconcileResult busy_result(const std::string& name, ServiceState state) {
  log::debug(kReconcilerTarget, "Service '{}' has an operation in progress, left to it in this cycle", name);
  return unchanged_result(name, state, true);
}

// The action runs as a task of its own (run_own_task) that holds the
// service's lock and the permit: a cycle that hits its limit, or an action
// that outlasts its own, ends only the wait. A start or a restart in
// progress finishes, and no stop is left between its SIGTERM and its SIGKILL.
using Names = std::unordered_set<std::string>;

Task<ReconcileResult> run_action(std::shared_ptr<Reconciler::State> shared, std::shared_ptr<runtime::AsyncSemaphore> permits,
                                 runtime::CancelToken token, std::shared_ptr<Names> still_acting, WorkItem item) {
  const ServiceState state = item.instance ? item.instance->status.state : ServiceState::Stopped;
  // After a stop began, nothing new begins: not the wait, not the action.
  if (token.is_cancelled()) co_return unfinished_result(item.name, state, std::string(kCancelled));
  // An operation in progress on this service (a manual one, or an action
  // that outlived an earlier cycle) is left to finish: waiting for it would
  // hold this cycle up to its limit, and what it leaves is the next cycle's
  // to judge.
  auto guard = shared->service_locks.try_lock(item.service.name);
  if (!guard) co_return busy_result(item.name, state);
  auto permit = co_await permits->acquire();
  const std::string name = item.name;
  auto action =
      reconcile_service_locked(shared, std::move(item.name), std::move(item.service), std::move(item.instance));
  auto acting = run_own_task(shared, token, std::move(action), std::move(*guard), std::move(permit));
  auto outcome = co_await runtime::with_timeout(Reconciler::kActionTimeout, std::move(acting));
  if (outcome && *outcome) co_return std::move(**outcome);
  if (outcome) co_return unfinished_result(name, state, std::string(token.is_cancelled() ? kCancelled : kOwnTaskLost));
  const auto seconds = Reconciler::kActionTimeout.count();
  if (outcome.error().timed_out()) {
    // Runs on the cycle's strand, as every action's wait does.
    still_acting->insert(name);
    log::error(kReconcilerTarget, "Service '{}' reconciliation TIMED OUT after {}s", name, seconds);
    co_return unfinished_result(name, state, fmt::format("Reconciliation timed out after {}s", seconds));
  }
  co_return unfinished_result(name, state, outcome.error().to_string());
}

// A running service whose only due work is its health check: the probe is
// started under the service's lock, as the action would start it.
Task<ReconcileResult> start_due_probe(std::shared_ptr<Reconciler::State> state, std::string name,
                                      manifest::HealthCheckConfig check, manifest::RestartConfig restart,
                                      ServiceInstance instance) {
  const ServiceState current = instance.status.state;
  auto guard = state->service_locks.try_lock(name);
  if (!guard) co_return busy_result(name, current);
  co_await start_health_probe(state, name, std::move(check), std::move(restart), std::move(instance));
  ReconcileResult r;
  r.service_name = name;
  r.action = ReconcileAction::HealthCheck;
  r.success = true;
  r.previous_state = current;
  r.new_state = current;
  co_return r;
}

Task<ReconcileResult> stop_orphan(Reconciler self, std::shared_ptr<Reconciler::State> state,
                                  std::shared_ptr<runtime::AsyncSemaphore> permits, runtime::CancelToken token,
                                  Orphan orphan) {
  const auto timeout = forced_timeout_or_default(self.config());
  log::info(kReconcilerTarget, "Stopping orphaned service: {}", orphan.name);
  ReconcileResult r;
  r.service_name = orphan.name;
  r.action = ReconcileAction::Stop;
  r.previous_state = orphan.instance.status.state;
  r.new_state = r.previous_state;
  manifest::Service service = orphan.declared ? std::move(*orphan.declared) : orphan.instance.service;
  auto guard = state->service_locks.try_lock(service.name);
  if (!guard) co_return busy_result(orphan.name, r.previous_state);
  auto permit = co_await permits->acquire();
  auto stopping = self.controller()->stop(std::move(service), timeout);
  auto stopped = co_await run_own_task(state, token, std::move(stopping), std::move(*guard), std::move(permit));
  if (!stopped) {
    r.error = std::string(token.is_cancelled() ? kCancelled : kOwnTaskLost);
  } else if (*stopped) {
    r.success = true;
    r.new_state = ServiceState::Stopped;
  } else {
    r.error = stopped->error().to_string();
  }
  co_return r;
}

}  // namespace

Task<Result<std::vector<ReconcileResult>>> Reconciler::reconcile() const {
  log::info(kReconcilerTarget, "Manual reconciliation triggered");
  {
    const Timestamp now = utils::now_utc();
    auto last = co_await state_->last_reconciliation_at.write();
    *last = now;
  }
  runtime::CancelToken token;
  {
    auto cell = co_await state_->cancel_token.read();
    token = *cell;
  }
  co_await recheck_writes(state_);
  auto found = co_await state_->discovery->discover_all();
  if (!found) co_return unexpected(std::move(found).error());
  DiscoveredInstances discovered = std::move(found).value();
  log::info(kReconcilerTarget, "Discovered {} running instances", discovered.size());
  co_await note_leaderless(state_, discovered);

  auto manifest = co_await state_->manifest.read();
  if (!*manifest) {
    log::info(kReconcilerTarget, "No manifest set, skipping reconciliation");
    co_return std::vector<ReconcileResult>{};
  }
  auto permits = std::make_shared<runtime::AsyncSemaphore>(state_->config.max_parallel_downloads);

  // The markers the pass has just read (the store's listing cache): most
  // running services need nothing on most cycles, and those are told apart
  // here without a task, a timer or a lock of their own.
  SharedMarkers markers;
  if (!discovered.empty() && !token.is_cancelled()) {
    auto listed = co_await state_->store->load_all();
    if (listed) markers = std::move(listed).value();
  }
  std::vector<ReconcileResult> results;
  std::vector<WorkItem> work;
  work.reserve((*manifest)->services.size());
  // By the service's name, as the markers and so `discovered` know it (the
  // map is keyed by it too; see set_manifest).
  for (const auto& [key, service] : (*manifest)->services) {
    auto found_instance = discovered.find(service.name);
    if (found_instance == discovered.end()) {
      work.push_back(WorkItem{service.name, service, std::nullopt});
      continue;
    }
    const ServiceInstance& instance = found_instance->second;
    if (markers) {
      auto marker = markers->find(service.name);
      auto declared = state_->declared_hashes.find(key);
      const auto due = marker == markers->end() || declared == state_->declared_hashes.end()
                           ? std::nullopt
                           : std::optional(due_action(*state_, service, instance, declared->second,
                                                      marker->second.service_runtime_hash));
      if (due == ReconcileAction::Nothing && !end_to_record(instance, marker->second)) {
        results.push_back(idle_result(service.name, instance.status.state));
        continue;
      }
      if (due == ReconcileAction::HealthCheck) {
        // The probe runs on its own either way: started from here it needs
        // no action task, permit or time limit around its start.
        auto started = start_due_probe(state_, service.name, service.health_check, service.restart, instance);
        results.push_back(co_await std::move(started));
        continue;
      }
    }
    work.push_back(WorkItem{service.name, service, instance});
  }
  auto still_acting = std::make_shared<Names>();
  auto act = [state = state_, permits, token, still_acting](WorkItem item) {
    return run_action(state, permits, token, still_acting, std::move(item));
  };
  if (!work.empty()) {
    auto acted = co_await runtime::bounded_for_each(std::move(work), kMaxPendingActions, act);
    for (auto& r : acted) results.push_back(std::move(r));
  }

  // A cancelled cycle stops nothing: the shutdown's own stop follows.
  if (token.is_cancelled()) co_return results;

  // Views of the results' names (the vector no longer changes) and of the
  // still acting set: every running service's name each cycle.
  std::unordered_set<std::string_view> succeeded;
  succeeded.reserve(results.size() + still_acting->size());
  for (const auto& r : results) {
    if (r.success) succeeded.insert(r.service_name);
  }
  // An action that outlasted its limit goes on by itself: what it leaves is
  // the next cycle's to judge, not an orphan.
  succeeded.insert(still_acting->begin(), still_acting->end());
  std::vector<Orphan> orphans;
  for (auto& [name, instance] : discovered) {
    if (succeeded.contains(name)) continue;
    std::optional<manifest::Service> declared;
    if (auto it = (*manifest)->services.find(name); it != (*manifest)->services.end()) declared = it->second;
    orphans.push_back(Orphan{name, std::move(instance), std::move(declared)});
  }
  if (!orphans.empty()) {
    auto stop = [self = *this, state = state_, permits, token](Orphan orphan) {
      return stop_orphan(self, state, permits, token, std::move(orphan));
    };
    auto stops = co_await runtime::bounded_for_each(std::move(orphans), kMaxPendingActions, stop);
    for (auto& r : stops) results.push_back(std::move(r));
  }
  co_return results;
}

}  // namespace brindle::reconciler
