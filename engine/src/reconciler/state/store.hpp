#pragma once
// The instance markers on disk, one `services/<name>/instance.json` per
// service below the data directory, with a short-lived cache of the full set
// for the callers that poll. File work runs on the runtime's blocking pool.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "error/error.hpp"
#include "reconciler/state/marker.hpp"
#include "runtime/asio.hpp"

namespace brindle::reconciler {

using MarkerMap = std::unordered_map<std::string, InstanceMarker>;
// Handed out by the listings: shared and never changed afterwards (the store
// copies before it writes to a map someone still holds).
using SharedMarkers = std::shared_ptr<const MarkerMap>;

// What a health probe reads of a marker: the instance it belongs to and its
// health, noted records laid over.
struct HealthRecord {
  Timestamp created_at{};
  HealthInfo health;
};

// The texts an ended process's instance shows: "Exited with status 3 at
// <time>", "Killed by signal 9 at <time>", or, for a process the engine did
// not collect itself (started by an engine before it), the time it was
// first seen ended.
inline constexpr std::string_view kExitedWithStatus = "Exited with status {} at {}";
inline constexpr std::string_view kKilledBySignal = "Killed by signal {} at {}";
inline constexpr std::string_view kEndedUnseen = "Ended by itself (exit status unknown), seen at {}";
std::string exit_text(bool signaled, int code_or_signal, Timestamp at);

// A shared handle: copies are cheap and share one cache. Each operation
// holds its own reference to the store's state, so a task may outlive the
// handle it was started from.
class InstanceStore {
 public:
  using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kCacheTtl{2};

  // Creates `services` below the base directory.
  static runtime::Task<Result<InstanceStore>> create(std::filesystem::path base_dir,
                                                     MonotonicClock clock = std::chrono::steady_clock::now);

  const std::filesystem::path& base_dir() const;
  // Touches nothing; the name must be one plain path component.
  std::filesystem::path marker_path(std::string_view service_name) const;

  // From the cache while it is younger than kCacheTtl, else from disk. A
  // marker whose text does not parse or validate is set aside; one that the
  // system cannot read now fails the listing and stays.
  runtime::Task<Result<SharedMarkers>> load_all() const;
  // Always from disk; refills the cache.
  runtime::Task<Result<SharedMarkers>> load_all_fresh() const;
  runtime::Task<Result<SharedMarkers>> load_all_internal(bool use_cache) const;
  // Read, parse and validate one file; no cache, no repair.
  runtime::Task<Result<InstanceMarker>> load_marker_from_file(std::filesystem::path path) const;
  // The cached copy whatever its age, else the file; nothing when there is
  // no usable marker (a corrupt one is set aside, a misplaced one removed).
  // Fails, keeping the file, when the system cannot read it now.
  runtime::Task<Result<std::optional<InstanceMarker>>> load(std::string service_name) const;
  // load()'s health and instance, copied from the cache without the rest
  // of the marker.
  runtime::Task<Result<std::optional<HealthRecord>>> load_health(std::string service_name) const;
  // Writes a touched copy atomically; the caller's marker is unchanged. The
  // saved health replaces any noted one.
  runtime::Task<Result<void>> save(InstanceMarker marker) const;
  // A health record kept in memory only, for the marker of the instance
  // created at `created_at`: every load and listing shows it in place of the
  // file's until that service's marker is saved or removed. A probe whose
  // outcome changes nothing a later reader of the file needs (the status is
  // the same, the first check is on record) costs no write and no fsync; a
  // daemon started later reads the file's older schedule, whose check is due
  // at once.
  runtime::Task<void> note_health(std::string service_name, Timestamp created_at, HealthInfo health) const;
  // How the process under `pid` ended by itself (exit_text), in memory only:
  // what the status of an instance whose marker stays after its process
  // ended shows. The first note after a process's start holds; a later one
  // for the same PID replaces a note older than that start.
  void note_exit(std::uint32_t pid, std::string text, Timestamp at = utils::now_utc()) const;
  // The note of `pid` made since `started_at`, if any, and when it was made.
  struct ExitNote {
    std::string text;
    Timestamp at;
  };
  std::optional<ExitNote> exit_note(std::uint32_t pid, Timestamp started_at) const;
  // Removes the marker and, when nothing else is left in it, the service
  // directory. A missing marker is no failure.
  runtime::Task<Result<void>> remove(std::string service_name) const;
  // After a reset removed the directory below the store: the cache is
  // dropped (it would answer with markers that are gone) and `services`
  // created again.
  runtime::Task<Result<void>> recreate() const;

 private:
  struct State;

  explicit InstanceStore(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace brindle::reconciler
