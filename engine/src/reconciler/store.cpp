#include "reconciler/store.hpp"

#include <mutex>
#include <shared_mutex>

#include "reconciler/marker_files.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace brindle::reconciler {
namespace {

constexpr std::string_view kTarget = "brindle::reconciler::store";

std::string display(const std::filesystem::path& p) { return utils::utf8_lossy(p.native()); }

}  // namespace

// The lock guards in-memory work only; no file operation runs under it.
struct InstanceStore::Cache {
  struct Entry {
    std::shared_ptr<MarkerMap> markers;
    std::chrono::steady_clock::time_point loaded_at;
  };

  std::shared_mutex lock;
  std::optional<Entry> entry;

  // Copy on write: a map handed out by a listing never changes under its
  // holder. A count of one under the write lock means nobody else has it.
  MarkerMap& writable_markers() {
    if (entry->markers.use_count() > 1) entry->markers = std::make_shared<MarkerMap>(*entry->markers);
    return *entry->markers;
  }
};

InstanceStore::InstanceStore(std::filesystem::path base_dir, MonotonicClock clock)
    : base_dir_(std::move(base_dir)), cache_(std::make_shared<Cache>()), clock_(std::move(clock)) {}

Result<InstanceStore> InstanceStore::create(std::filesystem::path base_dir, MonotonicClock clock) {
  InstanceStore store(std::move(base_dir), std::move(clock));
  BRINDLE_TRY_VOID(create_directories(store.services_dir(), "Failed to create services directory"));
  log::debug(kTarget, "Initialized InstanceStore at: {}", display(store.base_dir_));
  return store;
}

std::filesystem::path InstanceStore::services_dir() const { return base_dir_ / kServicesDirName; }

std::filesystem::path InstanceStore::marker_path(std::string_view service_name) const {
  return services_dir() / service_name / kMarkerFileName;
}

Result<void> InstanceStore::require_plain_name(std::string_view service_name) const {
  if (is_plain_component(service_name)) return {};
  return unexpected(BrindleError::file_system(
      services_dir(),
      fmt::format("Invalid service name {}: must be a single path component", debug_quote(service_name))));
}

Result<SharedMarkers> InstanceStore::load_all() { return load_all_internal(true); }

Result<SharedMarkers> InstanceStore::load_all_fresh() { return load_all_internal(false); }

Result<SharedMarkers> InstanceStore::load_all_internal(bool use_cache) {
  if (use_cache) {
    std::shared_lock lock(cache_->lock);
    const auto& entry = cache_->entry;
    if (entry && clock_() - entry->loaded_at < cache_ttl_) {
      log::debug(kTarget, "Returning cached instance markers ({} services)", entry->markers->size());
      return SharedMarkers(entry->markers);
    }
  }

  BRINDLE_TRY(scanned, scan_services_dir(services_dir()));
  auto markers = std::make_shared<MarkerMap>();
  for (auto& dir : scanned) {
    if (!dir.valid_name) {
      log::warn(kTarget, "Skipping directory with invalid name: {}", display(dir.path));
      continue;
    }
    const auto file = display(dir.marker_path);
    auto marker = [&]() -> Result<InstanceMarker> {
      if (!dir.text) return unexpected(std::move(dir.text).error());
      return load_marker_text(dir.marker_path, *dir.text);
    }();
    if (!marker) {
      log::error(kTarget, "Failed to load instance marker from {}: {}. Skipping.", file, marker.error().to_string());
      if (auto removed = remove_file(dir.marker_path); !removed) {
        log::debug(kTarget, "Failed to remove corrupt marker file {}: {}", file, removed.error());
      }
      continue;
    }
    if (marker->service_name != dir.name) {
      log::warn(kTarget, "Service name mismatch in {}: expected '{}', found '{}'. Removing mismatched marker.", file,
                dir.name, marker->service_name);
      if (auto removed = remove_file(dir.marker_path); !removed) {
        log::debug(kTarget, "Failed to remove mismatched marker file {}: {}", file, removed.error());
      }
      continue;
    }
    log::info(kTarget, "Loaded instance marker for service: {}", dir.name);
    markers->insert_or_assign(std::move(dir.name), std::move(marker).value());
  }

  {
    std::unique_lock lock(cache_->lock);
    cache_->entry = Cache::Entry{markers, clock_()};
  }
  log::debug(kTarget, "Loaded {} instance markers from disk", markers->size());
  return SharedMarkers(std::move(markers));
}

Result<InstanceMarker> InstanceStore::load_marker_text(const std::filesystem::path& path, std::string_view text) {
  auto marker = marker_from_json(text);
  if (!marker) {
    return unexpected(BrindleError::serialization(
        fmt::format("Failed to parse marker file {}: {}", display(path), marker.error().to_string())));
  }
  if (auto valid = marker->validate(); !valid) {
    return unexpected(BrindleError::manifest(fmt::format("Invalid marker in {}: {}", display(path), valid.error())));
  }
  return std::move(marker).value();
}

Result<InstanceMarker> InstanceStore::load_marker_from_file(const std::filesystem::path& path) const {
  BRINDLE_TRY(text, read_marker_text(path));
  return load_marker_text(path, text);
}

std::optional<InstanceMarker> InstanceStore::load(std::string_view service_name) {
  const std::string name(service_name);
  if (!is_plain_component(name)) {
    log::debug(kTarget, "No instance marker found for: {}", name);
    return std::nullopt;
  }
  {
    std::shared_lock lock(cache_->lock);
    const auto& entry = cache_->entry;
    if (entry) {
      if (auto it = entry->markers->find(name); it != entry->markers->end()) {
        log::debug(kTarget, "Returning cached instance marker for: {}", name);
        return it->second;
      }
    }
  }

  const auto path = marker_path(name);
  if (!path_exists(path)) {
    log::debug(kTarget, "No instance marker found for: {}", name);
    return std::nullopt;
  }
  auto marker = load_marker_from_file(path);
  if (!marker) {
    log::error(kTarget, "Failed to load marker for {}: {}. Removing corrupt marker.", name, marker.error().to_string());
    if (auto removed = remove_file(path); !removed) {
      log::debug(kTarget, "Failed to remove corrupt marker: {}", removed.error());
    }
    return std::nullopt;
  }
  if (marker->service_name != name) {
    log::warn(kTarget, "Service name mismatch in marker: expected '{}', found '{}'. Removing marker.", name,
              marker->service_name);
    if (auto removed = remove_file(path); !removed) {
      log::debug(kTarget, "Failed to remove mismatched marker: {}", removed.error());
    }
    return std::nullopt;
  }

  {
    // An empty cache stays empty: a cache that answers a listing must hold
    // every marker on disk, and one load does not know them all.
    std::unique_lock lock(cache_->lock);
    if (cache_->entry) cache_->writable_markers().insert_or_assign(name, *marker);
  }
  log::info(kTarget, "Loaded instance marker for service: {}", name);
  return std::move(marker).value();
}

Result<void> InstanceStore::save(const InstanceMarker& marker) {
  InstanceMarker copy = marker;
  copy.touch();
  if (auto valid = copy.validate(); !valid) {
    return unexpected(BrindleError::manifest(fmt::format("Invalid instance marker: {}", valid.error())));
  }
  BRINDLE_TRY_VOID(require_plain_name(copy.service_name));

  const auto service_dir = services_dir() / copy.service_name;
  BRINDLE_TRY_VOID(create_directories(service_dir, "Failed to create service directory"));
  auto text = marker_to_json(copy);
  if (!text) {
    return unexpected(BrindleError::serialization(fmt::format("Failed to serialize instance marker: {}", text.error())));
  }
  BRINDLE_TRY_VOID(write_marker_atomically(service_dir / kMarkerFileName, *text));

  {
    // Only after the rename: the cache never holds a marker that is not on
    // disk yet.
    std::unique_lock lock(cache_->lock);
    if (cache_->entry) cache_->writable_markers().insert_or_assign(copy.service_name, copy);
  }
  log::debug(kTarget, "Saved instance marker for service: {}", copy.service_name);
  return {};
}

Result<void> InstanceStore::remove(std::string_view service_name) {
  const std::string name(service_name);
  BRINDLE_TRY_VOID(require_plain_name(name));
  {
    // Before the file: even a failed removal below leaves no stale entry.
    std::unique_lock lock(cache_->lock);
    if (cache_->entry) cache_->writable_markers().erase(name);
  }

  const auto path = marker_path(name);
  if (path_exists(path)) {
    if (auto removed = remove_file(path); !removed) {
      return unexpected(BrindleError::file_system(path, fmt::format("Failed to delete marker file: {}", removed.error())));
    }
  }
  const auto service_dir = services_dir() / name;
  if (path_exists(service_dir)) remove_dir_if_empty(service_dir);
  log::info(kTarget, "Deleted instance marker for service: {}", name);
  return {};
}

}  // namespace brindle::reconciler
