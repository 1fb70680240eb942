#include "reconciler/state/store.hpp"

#include <mutex>
#include <set>

#include "reconciler/state/marker_files.hpp"
#include "reconciler/state/marker_watch.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "utils/log/log.hpp"
#include "utils/os/identity.hpp"
#include "utils/text/text.hpp"

namespace brindle::reconciler {
namespace {

using runtime::Task;

constexpr std::string_view kTarget = "brindle::reconciler::store";

// A marker the system could not read now is left where it is, and what
// needed it fails: set aside, it would look like a service that is not
// running, and that service would be started a second time.
constexpr std::string_view kMarkerKept = "Failed to read instance marker {}: {}. Keeping it where it is.";

std::string display(const std::filesystem::path& p) { return utils::utf8_lossy(p.native()); }

// Parse and validate; the path only names the file in messages.
Result<InstanceMarker> parse_marker_file(const std::filesystem::path& path, std::string_view text) {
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

Task<error::Expected<void, std::string>> remove_file_blocking(std::filesystem::path path) {
  auto call = [path] { return remove_file(path); };
  co_return co_await runtime::run_blocking(call);
}

// A marker that cannot be read may still be the only record of a running
// child: it is kept under another name, never deleted.
Task<void> set_aside(std::filesystem::path path) {
  auto call = [path] { return move_aside(path); };
  auto moved = co_await runtime::run_blocking(call);
  if (moved) {
    log::warn(kTarget, "Moved unreadable marker {} aside to {}", display(path), display(*moved));
  } else {
    log::warn(kTarget, "Failed to move unreadable marker {} aside: {}", display(path), moved.error());
  }
}

Task<Result<void>> make_services_dir(std::filesystem::path dir) {
  auto make_dir = [dir] { return create_directories(dir, "Failed to create services directory"); };
  co_return co_await runtime::run_blocking(make_dir);
}

}  // namespace

struct InstanceStore::State {
  struct CacheEntry {
    std::shared_ptr<MarkerMap> markers;
    std::chrono::steady_clock::time_point loaded_at;
    // Noted health not yet laid over `markers`, which someone held when it
    // was noted: laid over once, at the next listing, not copied per probe.
    bool notes_pending = false;

    // Copy on write: a map handed out by a listing never changes under its
    // holder. A count of one under the write lock means nobody else has it.
    MarkerMap& writable() {
      if (markers.use_count() > 1) markers = std::make_shared<MarkerMap>(*markers);
      return *markers;
    }
  };

  // What a listing of changes starts from. One listing at a time: each takes
  // the changes the kernel reported, and two at once would each see only a
  // part of them.
  struct Listing {
    // Shared with the listings' blocking scans: a scan whose listing gave
    // up its wait runs on, and may outlive the store.
    std::shared_ptr<MarkerWatch> watch;
    // The last listing read everything while every directory was watched:
    // the cache holds what is on disk, but for the changes reported since.
    bool watched = false;
  };

  State(std::filesystem::path base, MonotonicClock now)
      : base_dir(std::move(base)), services_dir(base_dir / kServicesDirName), clock(std::move(now)) {}

  struct ExitNote {
    std::string text;
    Timestamp at;
  };
  // By PID; one per PID, so bounded by the PID space.
  mutable std::mutex exits_mutex;
  std::unordered_map<std::uint32_t, ExitNote> exit_notes;

  struct HealthNote {
    Timestamp created_at{};
    HealthInfo health;
  };

  // The cache's lock; held for in-memory work only, never across a file
  // operation.
  runtime::AsyncRwLock<std::optional<CacheEntry>> cache;
  // Held across a listing's file work; loads and saves never wait for it.
  runtime::AsyncMutex<Listing> listing;
  const std::filesystem::path base_dir;
  const std::filesystem::path services_dir;
  const std::chrono::nanoseconds cache_ttl = kCacheTtl;
  const MonotonicClock clock;
  // Health records newer than their files (note_health), by service name.
  // A plain mutex: held for a map look-up only, never across a suspension.
  std::mutex notes_mutex;
  std::unordered_map<std::string, HealthNote> health_notes;

  // Lays the noted health over a marker read from disk: only the same
  // instance's, and only a record no older than the file's.
  void apply_note(const std::string& name, Timestamp created_at, HealthInfo& health) {
    std::lock_guard lock(notes_mutex);
    auto it = health_notes.find(name);
    if (it == health_notes.end() || it->second.created_at != created_at) return;
    const auto& on_file = health.last_check;
    const auto& noted = it->second.health.last_check;
    if (on_file && (!noted || *noted < *on_file)) return;
    health = it->second.health;
  }
  void apply_note(InstanceMarker& marker) { apply_note(marker.service_name, marker.created_at, marker.health); }

  void drop_note(const std::string& name) {
    std::lock_guard lock(notes_mutex);
    health_notes.erase(name);
  }

  // Under the cache's write lock.
  void settle_notes(CacheEntry& entry) {
    if (!entry.notes_pending) return;
    entry.notes_pending = false;
    auto& map = entry.writable();
    for (auto& [name, marker] : map) apply_note(marker);
  }

  Result<void> require_plain_name(std::string_view name) const {
    if (is_plain_component(name)) return {};
    return unexpected(BrindleError::file_system(services_dir, manifest::invalid_service_name_text(name)));
  }

  std::filesystem::path marker_path(std::string_view name) const { return services_dir / name / kMarkerFileName; }

  static Task<Result<InstanceMarker>> load_marker_from_file(std::filesystem::path path) {
    auto read = [path] { return read_marker_text(path); };
    auto text = co_await runtime::run_blocking(read);
    if (!text) co_return unexpected(std::move(text).error().error);
    co_return parse_marker_file(path, *text);
  }

  // A listing fails, touching nothing, while any marker cannot be read now.
  static Result<void> require_readable(const std::vector<ScannedDir>& scanned) {
    for (const auto& dir : scanned) {
      if (dir.text || dir.text.error().fault != MarkerFault::System) continue;
      const auto& failure = dir.text.error().error;
      log::error(kTarget, fmt::runtime(kMarkerKept), display(dir.marker_path), failure.to_string());
      return unexpected(failure);
    }
    return {};
  }

  // The marker a listing found in `dir`, or nothing when it is not usable
  // (an unreadable one set aside, a misplaced one removed).
  static Task<std::optional<InstanceMarker>> accept(ScannedDir dir) {
    if (!dir.valid_name) {
      log::warn(kTarget, "Skipping directory with invalid name: {}", display(dir.path));
      co_return std::nullopt;
    }
    const auto file = display(dir.marker_path);
    auto marker = dir.text ? parse_marker_file(dir.marker_path, *dir.text)
                           : Result<InstanceMarker>(unexpected(std::move(dir.text).error().error));
    if (!marker) {
      log::error(kTarget, "Failed to load instance marker from {}: {}. Skipping.", file, marker.error().to_string());
      co_await set_aside(dir.marker_path);
      co_return std::nullopt;
    }
    if (marker->service_name != dir.name) {
      log::warn(kTarget, "Service name mismatch in {}: expected '{}', found '{}'. Removing mismatched marker.", file,
                dir.name, marker->service_name);
      auto removed = co_await remove_file_blocking(dir.marker_path);
      if (!removed) log::debug(kTarget, "Failed to remove mismatched marker file {}: {}", file, removed.error());
      co_return std::nullopt;
    }
    log::info(kTarget, "Loaded instance marker for service: {}", dir.name);
    co_return std::optional<InstanceMarker>(std::move(marker).value());
  }

  // Every marker from disk; the cache is replaced by them.
  static Task<Result<SharedMarkers>> read_everything(std::shared_ptr<State> self, Listing& listing) {
    listing.watched = false;
    struct Scan {
      bool watched = false;
      Result<std::vector<ScannedDir>> dirs;
    };
    // The watches first: a change made while the directory is read is
    // reported, never lost between the read and the watch.
    auto scan = [dir = self->services_dir, watch = listing.watch] {
      const bool watched = watch != nullptr && watch->watch_everything();
      return Scan{watched, scan_services_dir(dir)};
    };
    auto scanned = co_await runtime::run_blocking(scan);
    if (!scanned.dirs) co_return unexpected(std::move(scanned.dirs).error());
    // Before anything is repaired: a listing that fails touches nothing.
    if (auto readable = require_readable(*scanned.dirs); !readable) co_return unexpected(std::move(readable).error());
    auto markers = std::make_shared<MarkerMap>();
    for (auto& dir : *scanned.dirs) {
      std::string name = dir.name;
      auto marker = co_await accept(std::move(dir));
      if (!marker) continue;
      self->apply_note(*marker);
      markers->insert_or_assign(std::move(name), std::move(*marker));
    }

    {
      auto cache = co_await self->cache.write();
      *cache = CacheEntry{markers, self->clock(), false};
    }
    listing.watched = scanned.watched;
    log::debug(kTarget, "Loaded {} instance markers from disk", markers->size());
    co_return SharedMarkers(std::move(markers));
  }

  // The cache, with the markers of `names` read again; nothing when there
  // is no cache to start from.
  static Task<Result<std::optional<SharedMarkers>>> read_changes(std::shared_ptr<State> self, Listing& listing,
                                                                 std::set<std::string> names) {
    struct Scan {
      bool watched = true;
      std::vector<std::string> gone;
      std::vector<ScannedDir> dirs;
      std::optional<BrindleError> failure;
    };
    // Until this listing has ended well, the changes it took live only in it.
    listing.watched = false;
    Scan scanned;
    if (!names.empty()) {
      auto scan = [dir = self->services_dir, watch = listing.watch, names] {
        Scan out;
        for (const auto& name : names) {
          if (!watch->watch_service(name)) out.watched = false;
          auto entry = scan_service_dir(dir, name);
          if (!entry) {
            out.failure = std::move(entry).error();
            break;
          }
          if (*entry) {
            out.dirs.push_back(std::move(**entry));
          } else {
            out.gone.push_back(name);
          }
        }
        return out;
      };
      scanned = co_await runtime::run_blocking(scan);
    }
    if (scanned.failure) co_return unexpected(std::move(*scanned.failure));
    if (auto readable = require_readable(scanned.dirs); !readable) co_return unexpected(std::move(readable).error());
    std::vector<std::pair<std::string, std::optional<InstanceMarker>>> found;
    for (auto& name : scanned.gone) found.emplace_back(std::move(name), std::nullopt);
    for (auto& dir : scanned.dirs) {
      std::string name = dir.name;
      auto marker = co_await accept(std::move(dir));
      if (marker) self->apply_note(*marker);
      found.emplace_back(std::move(name), std::move(marker));
    }

    SharedMarkers markers;
    {
      auto cache = co_await self->cache.write();
      if (!*cache) co_return std::optional<SharedMarkers>();
      if (!found.empty()) {
        auto& map = (*cache)->writable();
        for (auto& [name, marker] : found) {
          if (marker) {
            map.insert_or_assign(name, std::move(*marker));
          } else {
            map.erase(name);
          }
        }
      }
      self->settle_notes(**cache);
      (*cache)->loaded_at = self->clock();
      markers = (*cache)->markers;
    }
    listing.watched = scanned.watched;
    log::debug(kTarget, "Read {} changed instance markers again ({} in all)", found.size(), markers->size());
    co_return std::optional<SharedMarkers>(std::move(markers));
  }

  static Task<Result<SharedMarkers>> load_all(std::shared_ptr<State> self, bool use_cache) {
    if (use_cache) {
      bool pending = false;
      {
        auto cached = co_await self->cache.read();
        if (*cached && self->clock() - (*cached)->loaded_at < self->cache_ttl) {
          pending = (*cached)->notes_pending;
          if (!pending) {
            log::debug(kTarget, "Returning cached instance markers ({} services)", (*cached)->markers->size());
            co_return SharedMarkers((*cached)->markers);
          }
        }
      }
      if (pending) {
        auto cached = co_await self->cache.write();
        if (*cached && self->clock() - (*cached)->loaded_at < self->cache_ttl) {
          self->settle_notes(**cached);
          log::debug(kTarget, "Returning cached instance markers ({} services)", (*cached)->markers->size());
          co_return SharedMarkers((*cached)->markers);
        }
      }
    }

    auto listing = co_await self->listing.lock();
    if (listing->watch && listing->watched) {
      auto changes = listing->watch->take_changes();
      // A listing that fails or is given up loses what it took: the next
      // one reads everything.
      listing->watched = false;
      if (!changes.everything) {
        auto changed = co_await read_changes(self, *listing, std::move(changes.names));
        if (!changed) co_return unexpected(std::move(changed).error());
        if (*changed) co_return std::move(**changed);
      }
    }
    co_return co_await read_everything(self, *listing);
  }

  static Task<Result<std::optional<InstanceMarker>>> load(std::shared_ptr<State> self, std::string name) {
    if (!is_plain_component(name)) {
      log::debug(kTarget, "No instance marker found for: {}", name);
      co_return std::nullopt;
    }
    {
      auto cached = co_await self->cache.read();
      if (*cached) {
        const auto& markers = *(*cached)->markers;
        if (auto it = markers.find(name); it != markers.end()) {
          log::debug(kTarget, "Returning cached instance marker for: {}", name);
          InstanceMarker found = it->second;
          if ((*cached)->notes_pending) self->apply_note(found);
          co_return found;
        }
      }
    }

    const auto path = self->marker_path(name);
    auto read = [path] { return read_marker_text(path); };
    auto text = co_await runtime::run_blocking(read);
    if (!text && text.error().fault == MarkerFault::Missing) {
      log::debug(kTarget, "No instance marker found for: {}", name);
      co_return std::nullopt;
    }
    if (!text && text.error().fault == MarkerFault::System) {
      log::error(kTarget, fmt::runtime(kMarkerKept), display(path), text.error().error.to_string());
      co_return unexpected(std::move(text).error().error);
    }
    auto marker = text ? parse_marker_file(path, *text) : Result<InstanceMarker>(unexpected(text.error().error));
    if (!marker) {
      log::error(kTarget, "Failed to load marker for {}: {}. Moving corrupt marker aside.", name,
                 marker.error().to_string());
      co_await set_aside(path);
      co_return std::nullopt;
    }
    if (marker->service_name != name) {
      log::warn(kTarget, "Service name mismatch in marker: expected '{}', found '{}'. Removing marker.", name,
                marker->service_name);
      auto removed = co_await remove_file_blocking(path);
      if (!removed) log::debug(kTarget, "Failed to remove mismatched marker: {}", removed.error());
      co_return std::nullopt;
    }
    self->apply_note(*marker);

    {
      // An empty cache stays empty: a cache that answers a listing must hold
      // every marker on disk, and one load does not know them all.
      auto cache = co_await self->cache.write();
      if (*cache) (*cache)->writable().insert_or_assign(name, *marker);
    }
    log::info(kTarget, "Loaded instance marker for service: {}", name);
    co_return std::optional<InstanceMarker>(std::move(marker).value());
  }

  // The cached health of a marker without a copy of the whole marker (its
  // environment, arguments and paths): a probe reads it twice.
  static Task<Result<std::optional<HealthRecord>>> load_health(std::shared_ptr<State> self, std::string name) {
    if (is_plain_component(name)) {
      auto cached = co_await self->cache.read();
      if (*cached) {
        const auto& markers = *(*cached)->markers;
        if (auto it = markers.find(name); it != markers.end()) {
          HealthRecord record{it->second.created_at, it->second.health};
          if ((*cached)->notes_pending) self->apply_note(name, record.created_at, record.health);
          co_return std::optional(std::move(record));
        }
      }
    }
    auto loaded = co_await load(self, std::move(name));
    if (!loaded) co_return unexpected(std::move(loaded).error());
    if (!*loaded) co_return std::optional<HealthRecord>();
    co_return std::optional(HealthRecord{(*loaded)->created_at, std::move((*loaded)->health)});
  }

  static Task<Result<void>> save(std::shared_ptr<State> self, InstanceMarker marker) {
    marker.touch();
    if (auto valid = marker.validate(); !valid) {
      co_return unexpected(BrindleError::manifest(fmt::format("Invalid instance marker: {}", valid.error())));
    }
    if (auto plain = self->require_plain_name(marker.service_name); !plain) co_return plain;

    auto text = marker_to_json(marker);
    if (!text) {
      co_return unexpected(
          BrindleError::serialization(fmt::format("Failed to serialize instance marker: {}", text.error())));
    }
    // One job for the directory and the file: each hop to the blocking pool
    // and back wakes two threads, and a save follows every health check.
    const auto service_dir = self->services_dir / marker.service_name;
    auto write = [service_dir, text = std::move(text).value()]() -> Result<void> {
      auto made = create_directories(service_dir, "Failed to create service directory");
      if (!made) return made;
      return write_marker_atomically(service_dir / kMarkerFileName, text);
    };
    auto written = co_await runtime::run_blocking(write);
    if (!written) co_return written;
    self->drop_note(marker.service_name);

    {
      // Only after the rename: the cache never holds a marker that is not on
      // disk yet.
      auto cache = co_await self->cache.write();
      if (*cache) (*cache)->writable().insert_or_assign(marker.service_name, marker);
    }
    log::debug(kTarget, "Saved instance marker for service: {}", marker.service_name);
    co_return Result<void>{};
  }

  static Task<void> note_health(std::shared_ptr<State> self, std::string name, Timestamp created_at,
                                HealthInfo health) {
    {
      std::lock_guard lock(self->notes_mutex);
      self->health_notes.insert_or_assign(name, HealthNote{created_at, health});
    }
    auto cache = co_await self->cache.write();
    if (!*cache) co_return;
    auto& entry = **cache;
    auto it = entry.markers->find(name);
    if (it == entry.markers->end() || it->second.created_at != created_at) co_return;
    // A probe ends while a cycle still holds the listing it started from:
    // copying every marker for each probe cost more than the probe.
    if (entry.markers.use_count() > 1) {
      entry.notes_pending = true;
      co_return;
    }
    it->second.health = std::move(health);
  }

  static Task<Result<void>> remove(std::shared_ptr<State> self, std::string name) {
    if (auto plain = self->require_plain_name(name); !plain) co_return plain;
    {
      // Before the file: even a failed removal below leaves no stale entry.
      auto cache = co_await self->cache.write();
      if (*cache) (*cache)->writable().erase(name);
    }
    self->drop_note(name);

    const auto path = self->marker_path(name);
    if (path_exists(path)) {
      auto removed = co_await remove_file_blocking(path);
      if (!removed) {
        co_return unexpected(
            BrindleError::file_system(path, fmt::format("Failed to delete marker file: {}", removed.error())));
      }
    }
    const auto service_dir = self->services_dir / name;
    if (path_exists(service_dir)) {
      auto prune = [service_dir] { remove_dir_if_empty(service_dir); };
      co_await runtime::run_blocking(prune);
    }
    log::info(kTarget, "Deleted instance marker for service: {}", name);
    co_return Result<void>{};
  }
};

Task<Result<InstanceStore>> InstanceStore::create(std::filesystem::path base_dir, MonotonicClock clock) {
  auto state = std::make_shared<State>(std::move(base_dir), std::move(clock));
  auto made = co_await make_services_dir(state->services_dir);
  if (!made) co_return unexpected(std::move(made).error());
  {
    // Now, not at the first listing: a listing must not be the one to find
    // the descriptors used up.
    auto listing = co_await state->listing.lock();
    listing->watch = MarkerWatch::open(state->services_dir);
  }
  log::debug(kTarget, "Initialized InstanceStore at: {}", display(state->base_dir));
  co_return InstanceStore(std::move(state));
}

Task<Result<void>> InstanceStore::recreate() const {
  {
    auto cache = co_await state_->cache.write();
    cache->reset();
  }
  {
    auto listing = co_await state_->listing.lock();
    listing->watched = false;
  }
  co_return co_await make_services_dir(state_->services_dir);
}

const std::filesystem::path& InstanceStore::base_dir() const { return state_->base_dir; }

std::filesystem::path InstanceStore::marker_path(std::string_view service_name) const {
  return state_->marker_path(service_name);
}

Task<Result<SharedMarkers>> InstanceStore::load_all() const { return State::load_all(state_, true); }

Task<Result<SharedMarkers>> InstanceStore::load_all_fresh() const { return State::load_all(state_, false); }

Task<Result<SharedMarkers>> InstanceStore::load_all_internal(bool use_cache) const {
  return State::load_all(state_, use_cache);
}

Task<Result<InstanceMarker>> InstanceStore::load_marker_from_file(std::filesystem::path path) const {
  return State::load_marker_from_file(std::move(path));
}

Task<Result<std::optional<InstanceMarker>>> InstanceStore::load(std::string service_name) const {
  return State::load(state_, std::move(service_name));
}

Task<Result<std::optional<HealthRecord>>> InstanceStore::load_health(std::string service_name) const {
  return State::load_health(state_, std::move(service_name));
}

Task<Result<void>> InstanceStore::save(InstanceMarker marker) const { return State::save(state_, std::move(marker)); }

Task<void> InstanceStore::note_health(std::string service_name, Timestamp created_at, HealthInfo health) const {
  return State::note_health(state_, std::move(service_name), created_at, std::move(health));
}

std::string exit_text(bool signaled, int code_or_signal, Timestamp at) {
  return fmt::format(fmt::runtime(signaled ? kKilledBySignal : kExitedWithStatus), code_or_signal,
                     utils::format_rfc3339(at));
}

void InstanceStore::note_exit(std::uint32_t pid, std::string text, Timestamp at) const {
  std::lock_guard lock(state_->exits_mutex);
  auto [it, added] = state_->exit_notes.try_emplace(pid, State::ExitNote{text, at});
  // A note of an earlier process under the same PID gives way; the first of
  // this one (the reaper's, with its status) holds.
  if (!added && it->second.at < at - utils::os::kStartTimeTolerance - std::chrono::seconds(1)) {
    it->second = State::ExitNote{std::move(text), at};
  }
}

std::optional<InstanceStore::ExitNote> InstanceStore::exit_note(std::uint32_t pid, Timestamp started_at) const {
  std::lock_guard lock(state_->exits_mutex);
  auto it = state_->exit_notes.find(pid);
  if (it == state_->exit_notes.end() || it->second.at + utils::os::kStartTimeTolerance < started_at) return std::nullopt;
  return ExitNote{it->second.text, it->second.at};
}

Task<Result<void>> InstanceStore::remove(std::string service_name) const {
  return State::remove(state_, std::move(service_name));
}

}  // namespace brindle::reconciler
