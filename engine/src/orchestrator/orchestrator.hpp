#pragma once
// The engine facade that the desktop shell and the HTTP API share: its
// settings, the manifest store, the reconciler, the manifest pipeline, start
// and stop of the whole engine, the service operations and the two loops of
// its own (manifest refresh, LAN address). Copies made by clone_for_task
// share every piece of state; config, platform and secret are per copy.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "manifest/manifest.hpp"
#include "manifest/overrides.hpp"
#include "orchestrator/config.hpp"
#include "orchestrator/pipeline.hpp"
#include "orchestrator/store.hpp"
#include "reconciler/state/marker.hpp"
#include "reconciler/state/types.hpp"
#include "runtime/asio.hpp"
#include "utils/os/platform.hpp"

namespace brindle::runtime {
class CancelToken;
}

namespace brindle::reconciler {
class Reconciler;
}

namespace brindle::orchestrator {

// The refusals that the engine's state makes (the API answers them 409).
// A service's start, stop or restart while the engine is stopped: nothing
// would supervise what it started, and a reset could then orphan it.
inline constexpr std::string_view kEngineStopped = "Engine is stopped; start it first";
// Every refused reset begins so: "Cannot reset data while orchestrator is
// running", "Cannot reset data while services are running: api, web".
inline constexpr std::string_view kResetRefused = "Cannot reset ";

class Orchestrator {
 public:
  // Platform, store, reconciler (which creates and probes the directories),
  // secret; the directories made absolute once. Logs nothing.
  static runtime::Task<Result<Orchestrator>> with_config(OrchestratorConfig config);

  Orchestrator(Orchestrator&&) noexcept = default;
  Orchestrator& operator=(Orchestrator&&) noexcept = default;
  ~Orchestrator();

  // A copy for a background task: the state cells, store and reconciler shared.
  Orchestrator clone_for_task() const;

  const OrchestratorConfig& config() const { return config_; }
  const utils::Platform& platform() const { return platform_; }
  // Offered to templates only; never logged or stored.
  const std::string& transient_secret() const { return transient_secret_; }
  const std::shared_ptr<Store>& store() const;
  const std::shared_ptr<reconciler::Reconciler>& reconciler() const;

  // --- record and status ---
  // The refresh loop's handle is present, or the reconciler's loop is alive.
  runtime::Task<bool> is_running() const;
  // Never fails: a missing LAN address reads "127.0.0.1".
  runtime::Task<Result<OrchestratorStatus>> get_status() const;
  Result<std::optional<manifest::ServiceOverrides>> get_service_overrides() const;

  // --- manifest ---
  ManifestPipeline create_pipeline() const;
  // Pipeline, hand-over to the reconciler, append of the resolved manifest;
  // returns the resolved manifest (its applied_at as given).
  runtime::Task<Result<manifest::Manifest>> set_manifest(manifest::Manifest manifest) const;
  runtime::Task<Result<manifest::Manifest>> set_manifest_from_url(std::string url) const;
  runtime::Task<Result<manifest::Manifest>> set_manifest_from_file(std::string path) const;
  runtime::Task<Result<std::optional<manifest::Manifest>>> get_manifest() const;
  // History order; only entries that carry applied_at.
  runtime::Task<Result<std::vector<manifest::Manifest>>> list_manifests() const;
  // Whether that listing holds `version`, without decoding the history.
  runtime::Task<Result<bool>> has_manifest(std::string version) const;
  // Re-reads the latest manifest's recorded source (URL or file) and applies it.
  runtime::Task<Result<manifest::Manifest>> refresh_manifest() const;

  // --- lifecycle ---
  // Restores the latest stored manifest once per record, starts the
  // reconciliation loop, then the refresh and LAN-address loops.
  runtime::Task<Result<void>> start() const;
  // Both loops (at most 5 s each), then the reconciler and every instance.
  runtime::Task<Result<void>> stop() const;
  // The first half of stop: both loops and the reconciliation loop end,
  // every service keeps running (for the engine daemon to adopt), so two
  // engines never reconcile one data directory at once.
  runtime::Task<void> stop_loops() const;
  runtime::Task<Result<void>> restart() const;
  // Refused while the engine runs.
  runtime::Task<Result<void>> reset_database() const;
  // brindle.db (with its side files) and services/ removed, then an empty
  // services/ made again; the directory stays. Refused while the engine runs
  // and while the process of any marker lives.
  runtime::Task<Result<void>> reset_data() const;
  // services/ removed; the directory stays. Refused as reset_data is.
  runtime::Task<Result<void>> reset_cache() const;

  // --- services ---
  runtime::Task<Result<std::vector<reconciler::ServiceInstance>>> list_services() const;
  runtime::Task<Result<std::optional<reconciler::ServiceInstance>>> get_service(std::string name) const;
  // Failures as BrindleError::Service "Failed to start: ..." / "Failed to stop: ...";
  // refused with kEngineStopped (BrindleError::State) while the engine is stopped.
  runtime::Task<Result<void>> start_service(std::string name) const;
  runtime::Task<Result<void>> stop_service(std::string name) const;
  // Stop, 100 ms, start; or the outcome of the restart of the service
  // already under way, which this one joined.
  enum class RestartDone { Restarted, Joined };
  runtime::Task<Result<RestartDone>> restart_service_done(std::string name) const;
  runtime::Task<Result<void>> restart_service(std::string name) const;
  runtime::Task<Result<std::vector<reconciler::LogEntry>>> list_service_logs(
      std::string name, std::optional<std::size_t> lines) const;
  runtime::Task<Result<reconciler::HealthInfo>> check_health_service(std::string name) const;

  // --- overrides ---
  // Stored, then the latest manifest applied again while the loop runs.
  runtime::Task<Result<void>> set_service_overrides(manifest::ServiceOverrides overrides) const;
  runtime::Task<Result<void>> clear_service_overrides() const;

  struct Shared;  // the state every copy shares (core.cpp)

 private:
  Orchestrator(OrchestratorConfig config, utils::Platform platform, std::string secret,
               std::shared_ptr<Shared> shared);

  // Under the apply lock, held by the caller: the pipeline, the hand-over,
  // the append, then the memory they freed given back.
  // `record`: the append; without it (a restored manifest while the data
  // directory takes no write) the manifest is handed over unrecorded.
  runtime::Task<Result<manifest::Manifest>> apply_locked(manifest::Manifest manifest, bool record = true) const;
  runtime::Task<Result<manifest::Manifest>> process_and_store_locked(manifest::Manifest manifest, bool record) const;
  // The latest stored manifest applied again (LAN change, overrides).
  runtime::Task<Result<std::optional<manifest::Manifest>>> reapply_latest_locked() const;
  runtime::Task<Result<void>> reapply_after_overrides_locked() const;
  // Under the lifecycle lock, held by the caller.
  runtime::Task<Result<void>> start_locked() const;
  runtime::Task<Result<void>> stop_locked() const;
  // The refresh and LAN-address loops, each joined for at most 5 s.
  runtime::Task<void> stop_own_loops_locked() const;
  runtime::Task<void> restore_once() const;

  friend runtime::Task<void> manifest_refresh_loop(std::chrono::nanoseconds interval, runtime::CancelToken token,
                                                   std::shared_ptr<Orchestrator> orchestrator);
  friend runtime::Task<void> ip_monitor_loop(std::chrono::nanoseconds interval, runtime::CancelToken token,
                                             std::shared_ptr<Orchestrator> orchestrator);

  OrchestratorConfig config_;
  utils::Platform platform_;
  std::string transient_secret_;
  std::shared_ptr<Shared> shared_;
};

// The two loops that start spawns; each ends only when its token is cancelled.
runtime::Task<void> manifest_refresh_loop(std::chrono::nanoseconds interval, runtime::CancelToken token,
                                          std::shared_ptr<Orchestrator> orchestrator);
runtime::Task<void> ip_monitor_loop(std::chrono::nanoseconds interval, runtime::CancelToken token,
                                    std::shared_ptr<Orchestrator> orchestrator);

// The refresh back-off after f consecutive failures: min(interval * 2^f, 1 h),
// saturating instead of overflowing.
std::chrono::nanoseconds refresh_backoff(std::chrono::nanoseconds interval, std::uint32_t failures);

}  // namespace brindle::orchestrator
