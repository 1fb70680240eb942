// One reconciliation cycle: discovery, one action per declared service
// under the manifest's read lock, then the stop of what is left over.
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

ReconcileResult unfinished_result(const std::string& name, ServiceState state, std::string error) {
  ReconcileResult r;
  r.service_name = name;
  r.action = ReconcileAction::Nothing;
  r.success = false;
  r.error = std::move(error);
  r.previous_state = state;
  r.new_state = state;
  return r;
}

Task<ReconcileResult> run_action(std::shared_ptr<Reconciler::State> shared, std::shared_ptr<runtime::AsyncSemaphore> permits,
                                 runtime::CancelToken token, WorkItem item) {
  const ServiceState state = item.instance ? item.instance->status.state : ServiceState::Stopped;
  // After a stop began, nothing new begins: not the wait, not the action.
  if (token.is_cancelled()) co_return unfinished_result(item.name, state, std::string(kCancelled));
  auto permit = co_await permits->acquire();
  // Like the permit, a manual operation in progress on this service is
  // waited for outside the action's limit: timing out on it would make the
  // cycle stop the instance that operation just started.
  auto guard = co_await shared->service_locks.lock(item.service.name);
  if (token.is_cancelled()) co_return unfinished_result(item.name, state, std::string(kCancelled));
  const std::string name = item.name;
  auto action =
      reconcile_service_locked(shared, std::move(item.name), std::move(item.service), std::move(item.instance));
  auto outcome = co_await runtime::with_timeout(Reconciler::kActionTimeout, std::move(action));
  if (outcome) co_return std::move(*outcome);
  const auto seconds = Reconciler::kActionTimeout.count();
  if (outcome.error().timed_out()) {
    log::error(kReconcilerTarget, "Service '{}' reconciliation TIMED OUT after {}s", name, seconds);
    co_return unfinished_result(name, state, fmt::format("Reconciliation timed out after {}s", seconds));
  }
  co_return unfinished_result(name, state, outcome.error().to_string());
}

Task<ReconcileResult> stop_orphan(Reconciler self, std::shared_ptr<Reconciler::State> state,
                                  std::shared_ptr<runtime::AsyncSemaphore> permits, Orphan orphan) {
  const auto timeout = forced_timeout_or_default(self.config());
  log::info(kReconcilerTarget, "Stopping orphaned service: {}", orphan.name);
  ReconcileResult r;
  r.service_name = orphan.name;
  r.action = ReconcileAction::Stop;
  r.previous_state = orphan.instance.status.state;
  r.new_state = r.previous_state;
  auto permit = co_await permits->acquire();
  manifest::Service service = orphan.declared ? std::move(*orphan.declared) : orphan.instance.service;
  auto guard = co_await state->service_locks.lock(service.name);
  auto stopped = co_await self.controller()->stop(std::move(service), timeout);
  if (stopped) {
    r.success = true;
    r.new_state = ServiceState::Stopped;
  } else {
    r.error = stopped.error().to_string();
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

  std::vector<WorkItem> work;
  work.reserve((*manifest)->services.size());
  // By the service's name, as the markers and so `discovered` know it (the
  // map is keyed by it too; see set_manifest).
  for (const auto& [key, service] : (*manifest)->services) {
    std::optional<ServiceInstance> instance;
    if (auto it = discovered.find(service.name); it != discovered.end()) instance = it->second;
    work.push_back(WorkItem{service.name, service, std::move(instance)});
  }
  auto act = [state = state_, permits, token](WorkItem item) {
    return run_action(state, permits, token, std::move(item));
  };
  std::vector<ReconcileResult> results = co_await runtime::bounded_for_each(std::move(work), kMaxPendingActions, act);

  // A cancelled cycle stops nothing: the shutdown's own stop follows.
  if (token.is_cancelled()) co_return results;

  std::unordered_set<std::string> succeeded;
  for (const auto& r : results) {
    if (r.success) succeeded.insert(r.service_name);
  }
  std::vector<Orphan> orphans;
  for (auto& [name, instance] : discovered) {
    if (succeeded.contains(name)) continue;
    std::optional<manifest::Service> declared;
    if (auto it = (*manifest)->services.find(name); it != (*manifest)->services.end()) declared = it->second;
    orphans.push_back(Orphan{name, std::move(instance), std::move(declared)});
  }
  if (!orphans.empty()) {
    auto stop = [self = *this, state = state_, permits](Orphan orphan) {
      return stop_orphan(self, state, permits, std::move(orphan));
    };
    auto stops = co_await runtime::bounded_for_each(std::move(orphans), kMaxPendingActions, stop);
    for (auto& r : stops) results.push_back(std::move(r));
  }
  co_return results;
}

}  // namespace brindle::reconciler
