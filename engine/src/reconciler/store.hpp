#pragma once
// The instance markers on disk, one `services/<name>/instance.json` per
// service below the data directory, with a short-lived cache of the full set
// for the callers that poll.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "error/error.hpp"
#include "reconciler/marker.hpp"

namespace brindle::reconciler {

using MarkerMap = std::unordered_map<std::string, InstanceMarker>;
// Handed out by the listings: shared and never changed afterwards (the store
// copies before it writes to a map someone still holds).
using SharedMarkers = std::shared_ptr<const MarkerMap>;

// A handle: copies share one cache.
class InstanceStore {
 public:
  using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kCacheTtl{2};

  // Creates `services` below the base directory.
  static Result<InstanceStore> create(std::filesystem::path base_dir,
                                      MonotonicClock clock = std::chrono::steady_clock::now);

  const std::filesystem::path& base_dir() const { return base_dir_; }
  // Touches nothing; the name must be one plain path component.
  std::filesystem::path marker_path(std::string_view service_name) const;

  // TODO(runtime): the operations below become Task<...> on the blocking
  // pool once the runtime lands; until then they block the caller.

  // From the cache while it is younger than kCacheTtl, else from disk.
  Result<SharedMarkers> load_all();
  // Always from disk; refills the cache.
  Result<SharedMarkers> load_all_fresh();
  Result<SharedMarkers> load_all_internal(bool use_cache);
  // Read, parse and validate one file; no cache, no repair.
  Result<InstanceMarker> load_marker_from_file(const std::filesystem::path& path) const;
  // The cached copy whatever its age, else the file; nothing when there is
  // no usable marker (an unreadable or misplaced one is removed).
  std::optional<InstanceMarker> load(std::string_view service_name);
  // Writes a touched copy atomically; the caller's marker is unchanged.
  Result<void> save(const InstanceMarker& marker);
  // Removes the marker and, when nothing else is left in it, the service
  // directory. A missing marker is no failure.
  Result<void> remove(std::string_view service_name);

 private:
  struct Cache;

  InstanceStore(std::filesystem::path base_dir, MonotonicClock clock);

  // Parse and validate; the path only names the file in messages.
  static Result<InstanceMarker> load_marker_text(const std::filesystem::path& path, std::string_view text);

  std::filesystem::path services_dir() const;
  Result<void> require_plain_name(std::string_view service_name) const;

  std::filesystem::path base_dir_;
  std::shared_ptr<Cache> cache_;
  std::chrono::nanoseconds cache_ttl_ = kCacheTtl;
  MonotonicClock clock_;
};

}  // namespace brindle::reconciler
