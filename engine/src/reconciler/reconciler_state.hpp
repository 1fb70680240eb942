#pragma once
// The state that every copy of a Reconciler shares, and the helpers its
// files have in common. Private to this folder.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>

#include "reconciler/own_tasks.hpp"
#include "reconciler/reconciler.hpp"
#include "reconciler/state/policy.hpp"
#include "reconciler/state/service_locks.hpp"
#include "runtime/cancel_token.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"

namespace brindle::reconciler {

using CurrentManifest = std::optional<manifest::Manifest>;

// An instance the last discovery pass found running without its leader.
struct LeaderlessNote {
  std::uint32_t pid = 0;
  std::string reason;
};
using LeaderlessNotes = std::map<std::string, LeaderlessNote>;

struct Reconciler::State {
  ReconcilerConfig config;
  std::optional<std::string> secret;
  std::shared_ptr<InstanceStore> store;
  std::shared_ptr<ServiceController> controller;
  std::shared_ptr<InstanceDiscovery> discovery;
  runtime::AsyncRwLock<CurrentManifest> manifest;
  // The manifest as last set, for the queries: an action holds the lock
  // above across a stop and a start, and a set_manifest queued behind it
  // would hold every reader queued behind that.
  std::mutex published_mutex;
  std::shared_ptr<const CurrentManifest> published = std::make_shared<const CurrentManifest>();
  // Each declared service's runtime hash by name, written with the manifest
  // and read under its lock: a cycle compares every running service's.
  std::unordered_map<std::string, std::string> declared_hashes;
  runtime::AsyncMutex<std::optional<runtime::TaskHandle<void>>> loop_handle;
  // Read by every liveness probe without a lock: behind a queued lock each
  // probe would wait for the one before it to be scheduled. `live_loop` is
  // the number of the loop that runs (0: none), so that a loop that ends
  // late cannot clear the mark of the one started after it.
  std::uint64_t loops_started = 0;  // under loop_handle
  std::atomic<std::uint64_t> live_loop{0};
  static constexpr Timestamp kNoHeartbeat = Timestamp::min();
  std::atomic<Timestamp> heartbeat{kNoHeartbeat};
  // The earliest time a failed service's restart falls due, noted by the
  // cycle's decisions: the loop runs a cycle then rather than at its next
  // tick, up to an interval late. Timestamp::max(): none.
  mutable std::atomic<Timestamp> restart_due{Timestamp::max()};
  runtime::AsyncRwLock<runtime::CancelToken> cancel_token;
  runtime::AsyncRwLock<std::optional<Timestamp>> last_reconciliation_at;
  runtime::AsyncRwLock<std::set<std::string>> intentionally_stopped;
  // Markers alone show such an instance as running; the queries lay this
  // over them.
  runtime::AsyncRwLock<LeaderlessNotes> leaderless;
  // Why the data or cache directory takes no write now (a full disk), with
  // the system's text: the store's, which a failed marker save sets at once,
  // probed again on every cycle. While set, nothing is started: a start
  // whose marker cannot be saved ends its child again.
  std::shared_ptr<DiskWrites> unwritable;
  HealthChecker health_checker;
  PolicyEnforcer policy;
  ServiceLocks service_locks;
  OwnTasks own_tasks;
  // The manual restart under way of each service: a restart asked meanwhile
  // joins it instead of queueing a second stop and start behind it.
  struct RestartUnderWay {
    runtime::AsyncRwLock<std::optional<ServiceRestartOutcome>> outcome;
  };
  std::mutex restarts_mutex;
  // The services a stop on request (or a restart's) is ending now: their
  // process ends before their marker goes, which is no failure.
  std::mutex stopping_mutex;
  std::set<std::string> stopping;
  std::unordered_map<std::string, std::shared_ptr<RestartUnderWay>> restarts;
};

// Whether a stop on request is ending `name` now.
inline bool is_stopping(Reconciler::State& state, const std::string& name) {
  std::lock_guard lock(state.stopping_mutex);
  return state.stopping.contains(name);
}

// The manifest the queries read (see `published`).
inline std::shared_ptr<const CurrentManifest> published_manifest(Reconciler::State& state) {
  std::lock_guard lock(state.published_mutex);
  return state.published;
}

namespace detail {

template <class T, class... Held>
runtime::Task<void> run_and_answer(runtime::Task<T> operation, runtime::OneShotSender<T> answer, Held... held) {
  std::tuple<Held...> kept(std::move(held)...);
  T outcome = co_await std::move(operation);
  // Released before the answer: a caller that acts on it finds the lock free.
  { [[maybe_unused]] auto released = std::move(kept); }
  // The caller may have stopped waiting: the outcome is then dropped.
  (void)answer.send(std::move(outcome));
}

}  // namespace detail

// The failure of a wait whose task ended without an outcome (it failed, or
// the runtime shut down under it).
inline constexpr std::string_view kOwnTaskLost = "Task ended without an outcome";

// Runs `operation` as a task of its own that keeps `held` (the service's
// lock, a permit) to its end, and waits for its outcome. Nothing when it was
// refused (`until` cancelled) or ended without an outcome. Cancelling this
// wait leaves the operation running.
template <class T, class... Held>
runtime::Task<std::optional<T>> run_own_task(std::shared_ptr<Reconciler::State> state,
                                             std::optional<runtime::CancelToken> until, runtime::Task<T> operation,
                                             Held... held) {
  auto channel = runtime::oneshot<T>();
  auto ex = co_await runtime::asio::this_coro::executor;
  // The task keeps the state too: it may outlive every Reconciler handle.
  auto task = detail::run_and_answer(std::move(operation), std::move(channel.first), state, std::move(held)...);
  if (!state->own_tasks.start(ex, std::move(task), until)) co_return std::nullopt;
  auto answered = co_await channel.second.recv();
  if (!answered) co_return std::nullopt;
  co_return std::move(answered).value();
}

// Probes both directories and records the outcome (logged when it
// changes): a disk that fills while the engine runs is seen by the next
// cycle even when nothing else wrote. Returns what holds now.
runtime::Task<std::optional<std::string>> recheck_writes(std::shared_ptr<Reconciler::State> state);

// The forced-shutdown timeout, 30 s when its text does not parse.
std::chrono::nanoseconds forced_timeout_or_default(const ReconcilerConfig& config);

// A declared service that has no marker: state Downloading while its archive
// is being fetched, else Stopped; its configured port; nothing else.
ServiceInstance not_running_instance(manifest::Service service, bool downloading);

// The instance of `name` as the markers show it: a declared service's with
// the declaration as its record (not running when it has no marker), an
// undeclared one's as its marker says. Runs under the manifest the caller
// has locked, so that the lock is never taken twice.
runtime::Task<std::optional<ServiceInstance>> find_instance(std::shared_ptr<Reconciler::State> state,
                                                            const CurrentManifest* manifest, std::string name);

// Shows `instance` as its leaderless note says, when one names its PID.
void apply_leaderless(const LeaderlessNotes& notes, const std::string& name, ServiceInstance& instance);
// Records the leaderless instances of a discovery pass, replacing the last.
runtime::Task<void> note_leaderless(std::shared_ptr<Reconciler::State> state, const DiscoveredInstances& discovered);

// Whether something of the instance `marker` records still runs
// (utils::os::check_instance): a static marker always, a binary one by its
// process group. Reads /proc on the blocking pool.
runtime::Task<bool> marker_runs(std::shared_ptr<Reconciler::State> state, InstanceMarker marker);

// Starts the health probe of a running instance as a task of its own,
// outside the cycle's limit and its permits, unless the last probe of that
// service is still running. The probe records its outcome (under the
// service's lock, only if the marker is still that instance's): in the marker
// file when its status changed or it is the instance's first check, else in
// the store's memory (InstanceStore::note_health); a stop of the loop ends it
// without a record.
// `restart`: the declared service's policy, which the instance's record does
// not carry.
runtime::Task<void> start_health_probe(std::shared_ptr<Reconciler::State> state, std::string name,
                                       manifest::HealthCheckConfig check, manifest::RestartConfig restart,
                                       ServiceInstance instance);

// A check that found the instance unhealthy where it was not before (`was`)
// is its failure: the policy's wait before its restart counts from that
// check, as a crash's counts from the end (restart_after_failure), and is
// kept in the marker's `restart` with the check's outcome.
void count_from_health_failure(InstanceMarker& marker, const HealthInfo& was, const manifest::RestartConfig& restart);

// What a declared service's running instance, whose marker records
// `recorded_hash`, is due for this cycle: the decision of
// reconcile_service_locked, from what the caller already holds and without
// the service's lock. `declared_hash` is the service's runtime hash.
ReconcileAction due_action(const Reconciler::State& state, const manifest::Service& service,
                           const ServiceInstance& instance, const std::string& declared_hash,
                           const std::string& recorded_hash);

// Whether the instance's process ended by itself and its marker does not
// say how yet.
inline bool end_to_record(const ServiceInstance& instance, const InstanceMarker& marker) {
  const auto& status = instance.status;
  return status.state == ServiceState::Failed && status.stopped_at && status.error_message && marker.process &&
         !marker.process->ended && status.pid == marker.process->pid;
}

// One service's decision and action, for a caller that holds the service's
// lock.
runtime::Task<ReconcileResult> reconcile_service_locked(std::shared_ptr<Reconciler::State> state, std::string name,
                                                        manifest::Service service,
                                                        std::optional<ServiceInstance> instance);

}  // namespace brindle::reconciler
