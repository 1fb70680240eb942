#pragma once
// The reconciler: owns the current rendered manifest and the loop that keeps
// the machine in its declared state (discover, one action per declared
// service, stop what is left over), and answers the service queries and the
// manual start, stop and restart of one service.
//
// A shared handle: copies share every piece of state, so the loop task works
// on its own copy. Lock order: the loop handle before the stopped-on-request
// set and the token; the manifest (read) before a service's lock, before the
// stopped-on-request set and the controller's download results. No operation
// waits for the manifest's read lock while it holds it (the lock is FIFO-fair:
// a queued writer would hold the second read back for good).
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "manifest/manifest.hpp"
#include "manifest/service.hpp"
#include "reconciler/controller/controller.hpp"
#include "reconciler/discovery/discovery.hpp"
#include "reconciler/health/health.hpp"
#include "reconciler/state/config.hpp"
#include "reconciler/state/marker.hpp"
#include "reconciler/state/store.hpp"
#include "reconciler/state/types.hpp"
#include "runtime/asio.hpp"
#include "utils/os/system.hpp"

namespace brindle::reconciler {

inline constexpr std::string_view kReconcilerTarget = "brindle::reconciler::reconciler";

// The two halves of a manual restart, for callers that word each failure.
struct ServiceRestartOutcome {
  Result<void> stopped;
  // Absent when the stop failed: no start is attempted then.
  std::optional<Result<void>> started;
  // This request found a restart of the service under way and has its
  // outcome: the service started after the request came, once.
  bool joined = false;

  bool ok() const { return stopped && started && *started; }
};

class Reconciler {
 public:
  static constexpr std::size_t kMaxPendingActions = 10;
  static constexpr std::chrono::seconds kActionTimeout{30};
  static constexpr std::chrono::seconds kLoopJoinLimit{10};
  static constexpr std::size_t kStopAllConcurrency = 10;
  static constexpr std::size_t kDefaultLogLines = 100;
  static constexpr std::chrono::milliseconds kRestartPause{100};

  // Validates the configuration (creating and probing both directories),
  // then builds the store, the controller and discovery over one `system`.
  // `secret`: the per-run secret, masked wherever a spawned command is logged.
  static runtime::Task<Result<Reconciler>> with_config(ReconcilerConfig config,
                                                       std::optional<std::string> secret = std::nullopt,
                                                       utils::os::System system = utils::os::System::linux_system());

  // The loop. start fails when a loop handle is held ("Reconciler is already
  // running"); stop cancels the loop (ending a cycle in flight), waits for it
  // up to 10 s, waits for the operations running as tasks of their own (the
  // cancelled health probes end at once), waits for starts that are past
  // their spawn, cancels the downloads, then stops every instance found from
  // the markers.
  runtime::Task<Result<void>> start() const;
  runtime::Task<Result<void>> stop() const;
  // The first half of stop: the loop ended and the work it started settled
  // (own tasks, starts past their spawn, downloads cancelled); every
  // instance keeps running, for another engine to adopt.
  runtime::Task<void> stop_loop() const;
  runtime::Task<Result<void>> stop_all_services() const;
  // A live loop task whose heartbeat is not older than three intervals.
  runtime::Task<bool> is_running() const;

  // One cycle; fails only when discovery fails.
  runtime::Task<Result<std::vector<ReconcileResult>>> reconcile() const;
  // One declared service's decision and action, under the service's lock.
  runtime::Task<ReconcileResult> reconcile_service(std::string name, manifest::Service service,
                                                   std::optional<ServiceInstance> instance) const;
  runtime::Task<ReconcileAction> determine_action(manifest::Service service,
                                                  std::optional<ServiceInstance> instance) const;

  // Waits for a running cycle (it holds the read lock) and replaces the
  // manifest; the next cycle uses it. The downloads of services it no longer
  // declares are cancelled before it returns (their helpers ended, their
  // caches removed).
  runtime::Task<void> set_manifest(manifest::Manifest manifest) const;
  runtime::Task<std::optional<manifest::Manifest>> get_manifest() const;

  // Queries: read from the markers (the list through the store's cache),
  // never probing processes.
  runtime::Task<std::optional<ServiceInstance>> get_service(std::string name) const;
  runtime::Task<std::vector<ServiceInstance>> list_services() const;
  // The last `lines` (100 when absent) of stdout.log, then of stderr.log.
  runtime::Task<Result<std::vector<LogEntry>>> list_service_logs(std::string name,
                                                                 std::optional<std::size_t> lines) const;
  runtime::Task<Result<HealthInfo>> check_health_service(std::string name) const;
  runtime::Task<ReconcilerStatus> get_status() const;
  // Why the data or cache directory takes no write (a full disk found at
  // the start or by a cycle's probe), or nothing. While set, no cycle starts
  // or restarts a service; running ones are adopted and checked as always.
  runtime::Task<std::optional<std::string>> unwritable() const;

  // Manual control, each under the service's lock. stop marks the service
  // stopped on request (the loop leaves it alone); a successful start clears
  // the mark. restart: the stop, `pause`, then the start, with no other
  // operation on that service in between. A stop and a restart run as tasks
  // of their own: a caller that is cancelled (the API's request limit) ends
  // only its wait, and the SIGKILL after the grace period still comes.
  runtime::Task<Result<void>> start_service(std::string name) const;
  runtime::Task<Result<void>> stop_service(std::string name) const;
  runtime::Task<ServiceRestartOutcome> restart_service(std::string name,
                                                       std::chrono::nanoseconds pause = kRestartPause) const;

  const ReconcilerConfig& config() const;
  const std::shared_ptr<InstanceStore>& store() const;
  const std::shared_ptr<ServiceController>& controller() const;
  const std::shared_ptr<InstanceDiscovery>& discovery() const;
  const std::optional<std::string>& secret() const;

  struct State;

 private:
  explicit Reconciler(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace brindle::reconciler
