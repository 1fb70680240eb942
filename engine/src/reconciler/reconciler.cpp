// Construction, the shared state's accessors and the manifest cell.
#include "reconciler/reconciler.hpp"

#include "reconciler/reconciler_state.hpp"
#include "runtime/runtime.hpp"
#include "utils/log/log.hpp"

namespace brindle::reconciler {

using namespace std::chrono_literals;

std::chrono::nanoseconds forced_timeout_or_default(const ReconcilerConfig& config) {
  return config.forced_shutdown_timeout_duration().value_or(30s);
}

ServiceInstance not_running_instance(manifest::Service service, bool downloading) {
  ServiceInstance instance{std::move(service), {}};
  instance.status.state = downloading ? ServiceState::Downloading : ServiceState::Stopped;
  instance.status.port = instance.service.config.port();
  return instance;
}

runtime::Task<Result<Reconciler>> Reconciler::with_config(ReconcilerConfig config, std::optional<std::string> secret,
                                                          utils::os::System system) {
  auto valid = co_await config.validate_allowing_full_disk();
  if (!valid) co_return unexpected(std::move(valid).error());
  auto created = co_await InstanceStore::create(config.data_dir);
  if (!created) co_return unexpected(std::move(created).error());

  auto state = std::make_shared<State>();
  state->store = std::make_shared<InstanceStore>(std::move(created).value());
  state->controller = std::make_shared<ServiceController>(state->store, config.data_dir, config.cache_dir, system,
                                                          state->service_locks);
  state->discovery = std::make_shared<InstanceDiscovery>(state->store, config.cache_dir, system, state->service_locks);
  state->unwritable = state->store->writes();
  if (*valid) state->unwritable->refuse(std::move(**valid));
  log::info(kReconcilerTarget, "Initialized Reconciler with config: {}", config);
  state->config = std::move(config);
  state->secret = std::move(secret);
  co_return Reconciler(std::move(state));
}

runtime::Task<std::optional<std::string>> recheck_writes(std::shared_ptr<Reconciler::State> state) {
  auto now = co_await state->config.probe_writes();
  state->unwritable->probed(now);
  // The notices of ended relays, once their logs may take them.
  if (!now && !state->controller->log_notices()->empty()) {
    auto write_out = [notices = state->controller->log_notices()] { notices->write_out(); };
    co_await runtime::run_blocking(write_out);
  }
  co_return now;
}

runtime::Task<std::optional<std::string>> Reconciler::unwritable() const { co_return state_->unwritable->refused(); }

void Reconciler::note_full_disk(int err) const { state_->unwritable->refuse(DiskWrites::data_dir_text(err)); }

const ReconcilerConfig& Reconciler::config() const { return state_->config; }
const std::shared_ptr<InstanceStore>& Reconciler::store() const { return state_->store; }
const std::shared_ptr<ServiceController>& Reconciler::controller() const { return state_->controller; }
const std::shared_ptr<InstanceDiscovery>& Reconciler::discovery() const { return state_->discovery; }
const std::optional<std::string>& Reconciler::secret() const { return state_->secret; }

namespace {

// The services keyed by their names: the cycle, the queries, the manual
// operations, the locks and the markers all know a service by its name, and
// a key that differs from it would make the cycle stop what it started.
manifest::ServiceMap keyed_by_name(manifest::ServiceMap services) {
  manifest::ServiceMap out;
  out.reserve(services.size());
  for (auto& [key, service] : services) {
    if (service.name.empty()) service.name = key;
    // The orchestrator refuses such a manifest; one handed over directly
    // keeps one of the two.
    if (out.contains(service.name)) {
      log::error(kReconcilerTarget, "Duplicate service name '{}': one of them is ignored", service.name);
      continue;
    }
    std::string name = service.name;
    out.emplace(std::move(name), std::move(service));
  }
  return out;
}

}  // namespace

runtime::Task<void> Reconciler::set_manifest(manifest::Manifest manifest) const {
  log::info(kReconcilerTarget, "Setting new manifest with {} services", manifest.services.size());
  manifest.services = keyed_by_name(std::move(manifest.services));
  std::unordered_map<std::string, std::string> hashes;
  for (const auto& [name, service] : manifest.services) hashes.emplace(name, service.calculate_runtime_hash());
  std::vector<std::string> removed;
  {
    auto current = co_await state_->manifest.write();
    if (*current) {
      for (const auto& [name, service] : (*current)->services) {
        if (!manifest.services.contains(name)) removed.push_back(name);
      }
    }
    *current = std::move(manifest);
    state_->declared_hashes = std::move(hashes);
    auto published = std::make_shared<const CurrentManifest>(*current);
    std::lock_guard lock(state_->published_mutex);
    state_->published = std::move(published);
  }
  // A removed service's archive would otherwise download and unpack to the
  // end for nothing. Outside the lock: a helper may take its grace to end.
  if (!removed.empty()) co_await state_->controller->cancel_downloads_of(std::move(removed));
}

runtime::Task<std::optional<manifest::Manifest>> Reconciler::get_manifest() const {
  co_return *published_manifest(*state_);
}

}  // namespace brindle::reconciler
