// A cycle's health probe of one running instance, as a task of its own: a
// slow probe holds neither the cycle nor its permits nor the service's lock,
// so it cannot keep the cycle from starting and restarting other services.
#include <utility>

#include "reconciler/reconciler_state.hpp"
#include "runtime/timeout.hpp"
#include "utils/log/log.hpp"

namespace brindle::reconciler {
namespace {

using runtime::Task;

constexpr std::string_view kNoMarker = "No marker found for service {} to update health info";

// The health a probe reads; nothing when the marker is missing or cannot be
// read now (the store logged why).
Task<std::optional<HealthRecord>> health_for_probe(std::shared_ptr<Reconciler::State> state, std::string name) {
  auto loaded = co_await state->store->load_health(name);
  if (!loaded) co_return std::nullopt;
  if (!*loaded) log::warn(kReconcilerTarget, kNoMarker, name);
  co_return std::move(*loaded);
}

// The whole marker, for a probe whose outcome goes to disk.
Task<std::optional<InstanceMarker>> marker_for_health(std::shared_ptr<Reconciler::State> state, std::string name) {
  auto loaded = co_await state->store->load(name);
  if (!loaded) co_return std::nullopt;
  if (!*loaded) log::warn(kReconcilerTarget, kNoMarker, name);
  co_return std::move(*loaded);
}

// The loop's stop aborts a probe that still runs (its final stop follows,
// nothing is recorded).
Task<void> probe(std::shared_ptr<Reconciler::State> state, std::string name, manifest::HealthCheckConfig check,
                 manifest::RestartConfig restart, ServiceInstance instance, Timestamp created_at) {
  auto checked = co_await state->health_checker.check(instance, check);
  if (!checked) {
    log::warn(kReconcilerTarget, "Health check failed for {}: {}", name, checked.error().to_string());
    co_return;
  }
  log::debug(kReconcilerTarget, "Health check result for {}: {}", name, *checked);
  auto guard = co_await state->service_locks.lock(name);
  auto record = co_await health_for_probe(state, name);
  if (!record) co_return;
  constexpr std::string_view kStartedAgain = "Service '{}' was started again during its health check, result dropped";
  // A restart during the probe: the outcome was the old instance's.
  if (record->created_at != created_at) {
    log::debug(kReconcilerTarget, kStartedAgain, name);
    co_return;
  }
  // Only what a reader of the file needs goes to disk (the first check of
  // an instance, a change of status); the times and the count of a probe
  // like the last one stay in memory, where the schedule and the queries
  // read them: at 10 probes a second a write with its two fsyncs each was
  // most of an idle engine's work.
  const bool on_record = record->health.last_check.has_value() && record->health.status == checked->status;
  if (on_record) {
    co_await state->store->note_health(name, created_at, std::move(checked).value());
    co_return;
  }
  auto marker = co_await marker_for_health(state, name);
  if (!marker) co_return;
  // Read from the file when the record came from the cache's absence.
  if (marker->created_at != created_at) {
    log::debug(kReconcilerTarget, kStartedAgain, name);
    co_return;
  }
  marker->health = std::move(checked).value();
  count_from_health_failure(*marker, record->health, restart);
  auto saved = co_await state->store->save(std::move(*marker));
  if (!saved) {
    log::warn(kReconcilerTarget, "Failed to save health check update for {}: {}", name, saved.error().to_string());
  }
}

}  // namespace

void count_from_health_failure(InstanceMarker& marker, const HealthInfo& was, const manifest::RestartConfig& restart) {
  if (!marker.health.status.is_unhealthy() || was.status.is_unhealthy() || !marker.health.last_check) return;
  marker.restart = restart_after_failure(restart, marker.restart, *marker.health.last_check);
}

Task<void> start_health_probe(std::shared_ptr<Reconciler::State> state, std::string name,
                              manifest::HealthCheckConfig check, manifest::RestartConfig restart,
                              ServiceInstance instance) {
  log::debug(kReconcilerTarget, "Checking health of service: {}", name);
  // Read again under the caller's lock: discovery may have read the marker
  // before the last probe recorded its outcome (failures counted from it).
  auto record = co_await health_for_probe(state, name);
  if (!record) co_return;
  if (!state->health_checker.should_check(record->health, check)) co_return;
  instance.status.health = std::move(record->health);
  runtime::CancelToken token;
  {
    auto cell = co_await state->cancel_token.read();
    token = *cell;
  }
  auto ex = co_await runtime::asio::this_coro::executor;
  auto task = probe(state, name, std::move(check), std::move(restart), std::move(instance), record->created_at);
  if (!state->own_tasks.start_probe(name, ex, std::move(task), token)) {
    if (!token.is_cancelled()) log::debug(kReconcilerTarget, "Health check of service '{}' is still running", name);
  }
}

}  // namespace brindle::reconciler
