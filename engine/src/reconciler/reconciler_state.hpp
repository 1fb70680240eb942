#pragma once
// The state that every copy of a Reconciler shares, and the helpers its
// files have in common. Private to this folder.
#include <optional>
#include <set>
#include <string>

#include "reconciler/reconciler.hpp"
#include "reconciler/service_locks.hpp"
#include "reconciler/state/policy.hpp"
#include "runtime/cancel_token.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"

namespace brindle::reconciler {

using CurrentManifest = std::optional<manifest::Manifest>;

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

}  // namespace brindle::reconciler
