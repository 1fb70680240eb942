// The record, its construction, its copies and its status report.
#include <cerrno>
#include <chrono>
#include <system_error>

#include "orchestrator/shared.hpp"
#include "utils/log/log.hpp"
#include "utils/network/lan_ip.hpp"

namespace brindle::orchestrator {
namespace {

using namespace std::chrono_literals;

constexpr auto kRefreshFallback = std::chrono::seconds(300);

std::filesystem::path absolute_or_same(const std::filesystem::path& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  return ec ? path : absolute.lexically_normal();
}

}  // namespace

Orchestrator::Orchestrator(OrchestratorConfig config, utils::Platform platform, std::string secret,
                           std::shared_ptr<Shared> shared)
    : config_(std::move(config)),
      platform_(std::move(platform)),
      transient_secret_(std::move(secret)),
      shared_(std::move(shared)) {}

Orchestrator::~Orchestrator() = default;

runtime::Task<Result<Orchestrator>> Orchestrator::with_config(OrchestratorConfig config) {
  // Made absolute once: a later change of the working directory must not
  // move the engine's files, and a reset must remove what was created.
  config.data_dir = absolute_or_same(config.data_dir);
  config.cache_dir = absolute_or_same(config.cache_dir);
  utils::Platform platform = utils::Platform::detect();
  reconciler::ReconcilerConfig reconciler_config{config.reconcile_interval, config.data_dir, config.cache_dir,
                                                 config.max_parallel_downloads, config.forced_shutdown_timeout};
  auto store = Store::with_config(config.data_dir);
  if (!store) co_return unexpected(std::move(store).error());
  // Made before the reconciler, which masks it wherever it logs a command.
  std::string secret = generate_transient_secret();
  auto reconciler = co_await reconciler::Reconciler::with_config(std::move(reconciler_config), secret);
  if (!reconciler) co_return unexpected(std::move(reconciler).error());

  auto shared = std::make_shared<Shared>();
  shared->store = std::make_shared<Store>(std::move(store).value());
  shared->reconciler = std::make_shared<reconciler::Reconciler>(std::move(reconciler).value());
  // The database lives in the data directory: a write it cannot take puts
  // the engine in the full-disk state as a failed marker does.
  shared->store->on_disk_full([reconciler = shared->reconciler] { reconciler->note_full_disk(ENOSPC); });
  co_return Orchestrator(std::move(config), std::move(platform), std::move(secret), std::move(shared));
}

Orchestrator Orchestrator::clone_for_task() const { return Orchestrator(config_, platform_, transient_secret_, shared_); }

const std::shared_ptr<Store>& Orchestrator::store() const { return shared_->store; }
const std::shared_ptr<reconciler::Reconciler>& Orchestrator::reconciler() const { return shared_->reconciler; }

runtime::Task<bool> Orchestrator::is_running() const {
  if (shared_->refresh_task.present.load()) co_return true;
  co_return co_await shared_->reconciler->is_running();
}

Result<std::optional<manifest::ServiceOverrides>> Orchestrator::get_service_overrides() const {
  return shared_->store->get_service_overrides();
}

runtime::Task<Result<OrchestratorStatus>> Orchestrator::get_status() const {
  OrchestratorStatus status;
  status.status = co_await is_running() ? OrchestratorStatusEnum::Running : OrchestratorStatusEnum::Stopped;
  {
    auto started = co_await shared_->started_at.lock();
    status.started_at = *started;
  }
  status.reconciler = co_await shared_->reconciler->get_status();
  const auto parsed = config_.manifest_refresh_interval_duration();
  const std::chrono::nanoseconds interval = parsed ? *parsed : std::chrono::nanoseconds(kRefreshFallback);
  status.manifest_refresh_enabled = std::chrono::duration_cast<std::chrono::seconds>(interval).count() > 0;
  {
    auto last = co_await shared_->last_manifest_refresh_at.lock();
    status.last_manifest_refresh_at = *last;
  }
  if (status.manifest_refresh_enabled && status.last_manifest_refresh_at) {
    // Past the date range the next time is left out rather than wrapped.
    if (*status.last_manifest_refresh_at <= utils::Timestamp::max() - interval) {
      status.next_manifest_refresh_at = *status.last_manifest_refresh_at + interval;
    }
  }
  status.version = std::string(kEngineVersion);
  status.host.platform = platform_.os;
  status.host.arch = platform_.arch;
  status.host.lan_ip = utils::get_lan_ip().value_or(std::string(kLoopbackAddress));
  co_return status;
}

}  // namespace brindle::orchestrator
