#pragma once
// The state that every copy of a Reconciler shares, and the helpers its
// files have in common. Private to this folder.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "reconciler/reconciler.hpp"
#include "reconciler/state/policy.hpp"
#include "reconciler/state/service_locks.hpp"
#include "runtime/cancel_token.hpp"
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
  runtime::AsyncMutex<std::optional<runtime::TaskHandle<void>>> loop_handle;
  runtime::AsyncRwLock<runtime::CancelToken> cancel_token;
  runtime::AsyncRwLock<std::optional<Timestamp>> last_reconciliation_at;
  runtime::AsyncRwLock<std::optional<Timestamp>> heartbeat;
  runtime::AsyncRwLock<std::set<std::string>> intentionally_stopped;
  // Markers alone show such an instance as running; the queries lay this
  // over them.
  runtime::AsyncRwLock<LeaderlessNotes> leaderless;
  HealthChecker health_checker;
  PolicyEnforcer policy;
  ServiceLocks service_locks;
};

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

// One service's decision and action, for a caller that holds the service's
// lock.
runtime::Task<ReconcileResult> reconcile_service_locked(std::shared_ptr<Reconciler::State> state, std::string name,
                                                        manifest::Service service,
                                                        std::optional<ServiceInstance> instance);

}  // namespace brindle::reconciler
