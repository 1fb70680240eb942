// The manifest operations: the pipeline's inputs, setting a manifest (posted,
// from a URL, from a file), the history and the refresh from the source.
#include "orchestrator/shared.hpp"
#include "utils/log/log.hpp"
#include "utils/net/redact.hpp"
#include "utils/network/lan_ip.hpp"
#include "utils/os/memory.hpp"
#include "utils/text/text.hpp"

namespace brindle::orchestrator {
namespace {

constexpr std::string_view kHomeFallback = "/tmp";
constexpr std::string_view kNoManifest = "No manifest currently loaded";
constexpr std::string_view kNoSource = "Cannot refresh manifest: no source URL available";

bool is_url(const std::string& source) { return source.starts_with("http://") || source.starts_with("https://"); }

}  // namespace

ManifestPipeline Orchestrator::create_pipeline() const {
  std::string lan_ip;
  if (auto found = utils::get_lan_ip()) {
    lan_ip = std::move(*found);
  } else {
    log::warn(kManifestTarget, "Failed to detect LAN IP, using 127.0.0.1 as fallback");
    lan_ip = std::string(kLoopbackAddress);
  }
  std::string home;
  auto dir = home_dir();
  if (dir && utils::is_valid_utf8(dir->native())) {
    home = dir->native();
  } else {
    log::warn(kManifestTarget, "Failed to detect home directory, using /tmp as fallback");
    home = std::string(kHomeFallback);
  }
  ManifestPipeline pipeline;
  pipeline.platform = platform_;
  pipeline.host_vars = manifest::HostVars{platform_.os, platform_.arch, std::move(lan_ip), std::move(home),
                                          transient_secret_};
  pipeline.orchestrator_vars = manifest::OrchestratorVars{std::string(kEngineVersion), config_.data_dir,
                                                          config_.cache_dir};
  // An unreadable overrides value counts as none here: the manifest still runs.
  auto overrides = get_service_overrides();
  if (overrides && *overrides) pipeline.overrides = std::move(**overrides);
  return pipeline;
}

runtime::Task<Result<manifest::Manifest>> Orchestrator::apply_locked(manifest::Manifest manifest, bool record) const {
  auto applied = co_await process_and_store_locked(std::move(manifest), record);
  // Once its frame is gone: a manifest of megabytes leaves its copies' memory
  // free in the allocator, which would keep it.
  utils::os::release_free_memory();
  co_return applied;
}

runtime::Task<Result<manifest::Manifest>> Orchestrator::process_and_store_locked(manifest::Manifest manifest,
                                                                                 bool record) const {
  // On the blocking pool: the overrides come from the database, and the LAN
  // lookup and the rendering block as well.
  auto process = [self = std::make_shared<Orchestrator>(clone_for_task()), manifest = std::move(manifest)] {
    return self->create_pipeline().process(manifest);
  };
  auto processed = co_await runtime::run_blocking(std::move(process));
  if (!processed) co_return unexpected(std::move(processed).error());
  auto [resolved, final_manifest] = std::move(processed).value();
  // The history before the hand-over: a manifest whose append fails (the
  // database locked by another writer past its busy timeout) is refused, so
  // it must not run either, nor come back after a restart as the old one.
  if (record) {
    auto appended = co_await store_call(shared_->store, &Store::append_manifest, resolved);
    if (!appended) co_return unexpected(std::move(appended).error());
  }
  co_await shared_->reconciler->set_manifest(std::move(final_manifest));
  co_return resolved;
}

runtime::Task<Result<manifest::Manifest>> Orchestrator::set_manifest(manifest::Manifest manifest) const {
  auto apply = co_await shared_->apply.lock();
  co_return co_await apply_locked(std::move(manifest));
}

runtime::Task<Result<std::optional<manifest::Manifest>>> Orchestrator::reapply_latest_locked() const {
  using Out = std::optional<manifest::Manifest>;
  auto latest = co_await store_call(shared_->store, &Store::get_latest_manifest);
  if (!latest) co_return unexpected(std::move(latest).error());
  if (!*latest) co_return Out();
  auto applied = co_await apply_locked(std::move(**latest));
  if (!applied) co_return unexpected(std::move(applied).error());
  co_return Out(std::move(applied).value());
}

runtime::Task<Result<manifest::Manifest>> Orchestrator::set_manifest_from_url(std::string url) const {
  auto loaded = co_await manifest::Manifest::from_url(url);
  if (!loaded) co_return unexpected(std::move(loaded).error());
  loaded->source = std::move(url);
  co_return co_await set_manifest(std::move(loaded).value());
}

runtime::Task<Result<manifest::Manifest>> Orchestrator::set_manifest_from_file(std::string path) const {
  auto loaded = co_await manifest::Manifest::from_file(path);
  if (!loaded) co_return unexpected(std::move(loaded).error());
  loaded->source = std::move(path);
  co_return co_await set_manifest(std::move(loaded).value());
}

runtime::Task<Result<std::optional<manifest::Manifest>>> Orchestrator::get_manifest() const {
  co_return co_await store_call(shared_->store, &Store::get_latest_manifest);
}

runtime::Task<Result<std::vector<manifest::Manifest>>> Orchestrator::list_manifests() const {
  auto listed = co_await store_call(shared_->store, &Store::list_manifests);
  if (!listed) co_return unexpected(std::move(listed).error());
  std::vector<manifest::Manifest> out;
  for (auto& m : *listed) {
    if (m.applied_at) out.push_back(std::move(m));
  }
  co_return out;
}

runtime::Task<Result<bool>> Orchestrator::has_manifest(std::string version) const {
  co_return co_await store_call(shared_->store, &Store::has_manifest, std::move(version));
}

runtime::Task<Result<manifest::Manifest>> Orchestrator::refresh_manifest() const {
  {
    auto last = co_await shared_->last_manifest_refresh_at.lock();
    *last = utils::now_utc();
  }
  // The fetch runs under the apply lock too: a manifest posted meanwhile
  // then lands after the refreshed one instead of being overwritten by it.
  auto apply = co_await shared_->apply.lock();
  auto latest = co_await store_call(shared_->store, &Store::get_latest_manifest);
  if (!latest) co_return unexpected(std::move(latest).error());
  if (!*latest) {
    log::debug(kManifestTarget, "No manifest currently loaded");
    co_return unexpected(BrindleError::configuration(std::string(kNoManifest)));
  }
  if (!(*latest)->source) {
    log::debug(kManifestTarget, "No manifest source tracked, cannot refresh");
    co_return unexpected(BrindleError::configuration(std::string(kNoSource)));
  }
  std::string source = *(*latest)->source;
  Result<manifest::Manifest> loaded = unexpected(BrindleError::configuration(std::string(kNoSource)));
  if (is_url(source)) {
    log::debug(kManifestTarget, "Refreshing manifest from URL: {}", utils::redact_url(source));
    loaded = co_await manifest::Manifest::from_url(source);
  } else {
    log::debug(kManifestTarget, "Refreshing manifest from file: {}", source);
    loaded = co_await manifest::Manifest::from_file(source);
  }
  if (!loaded) co_return unexpected(std::move(loaded).error());
  loaded->source = std::move(source);
  co_return co_await apply_locked(std::move(loaded).value());
}

}  // namespace brindle::orchestrator
