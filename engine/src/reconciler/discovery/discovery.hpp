#pragma once
// Discovery: finds the instances that are still running from their markers,
// checks each against the process and socket tables, adopts the live ones
// and cleans up after the dead. Verification and cleanup never signal a
// process; the only signal sent is the signal-0 liveness probe.
// The folder is reached only through this header.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error/error.hpp"
#include "reconciler/state/marker.hpp"
#include "reconciler/state/service_locks.hpp"
#include "reconciler/state/store.hpp"
#include "reconciler/state/types.hpp"
#include "runtime/task.hpp"
#include "utils/text/time.hpp"
#include "utils/os/system.hpp"

namespace brindle::reconciler {

namespace detail {
class KnownInstances;
}

inline constexpr std::string_view kDiscoveryTarget = "brindle::reconciler::discovery";

using DiscoveredInstances = std::unordered_map<std::string, ServiceInstance>;

// A shared handle: copies share one state, and every task holds its own
// reference to it, so a pass may outlive the handle it was started from.
class InstanceDiscovery {
 public:
  // `cache_dir` bounds the cleanup: a static instance's content is removed
  // only below `<cache_dir>/services/<name>/`. `locks`: the engine's
  // per-service locks, which the cleanup of a dead instance holds. Reads
  // nothing from the system.
  InstanceDiscovery(std::shared_ptr<InstanceStore> store, std::filesystem::path cache_dir,
                    utils::os::System system = utils::os::System::linux_system(), ServiceLocks locks = {});

  // True while `pid` is the process recorded as started at `started_at`
  // (System::identify): alive by signal 0, or not probe-able (another
  // user's), and started then. A process that is gone or a zombie, one that
  // started at another time (the PID reused), and PIDs 0, 1, the engine's own
  // and those above 2147483647 count as not running.
  bool verify_process_identity(std::uint32_t pid, Timestamp started_at) const;
  // Direct children, from a fresh process table; empty when it cannot be read.
  std::vector<std::uint32_t> find_child_pids(std::uint32_t pid) const;
  // The owner by the one port rule (utils::os::port_owner_in). Runs on the
  // calling worker, without suspending.
  runtime::Task<Result<std::optional<std::uint32_t>>> port_owner(std::uint16_t port) const;

  // Yes, no, or a Manifest error for a marker that cannot be verified. Yes
  // too for an instance whose leader has ended while its own process group
  // runs on (utils::os::check_instance): adopted with state Failed and the
  // reason as its error message, so the restart policy treats the leader's
  // end as a failure and nothing starts beside the group. Changes nothing
  // but the collection of the engine's own exited child. Outside a pass,
  // owners and children are looked up live.
  runtime::Task<Result<bool>> verify_instance(InstanceMarker marker) const;
  // One pass over every marker on disk, in service-name order: all
  // verifications first, then the cleanups of everything not adopted, each
  // under its service's lock and only of the marker that was verified. The
  // socket and process tables are read once, after the markers, and every
  // verification of the pass reads owners and children from that copy;
  // liveness and start times are asked live. An instance an earlier pass of
  // this discovery verified, which the kernel shows unchanged since (see
  // known_instances.hpp), is adopted without being verified again, and
  // without the tables when no other needs them. Fails, removing no marker,
  // when the markers cannot be listed or the tables cannot be read.
  runtime::Task<Result<DiscoveredInstances>> discover_all() const;
  // Verifies once more, then builds the instance. Its health schedule is the
  // marker's: next_check as stored, or due now when the marker has none.
  runtime::Task<Result<ServiceInstance>> adopt_process(InstanceMarker marker) const;
  // Removes a static instance's content (inside the cache only), then the
  // marker. Fails only when the marker file cannot be removed.
  runtime::Task<Result<void>> cleanup_dead(std::string service_name) const;
  // The same for the instance `verified` records, under the service's lock:
  // a marker that no longer records that instance (a start since wrote its
  // own) is left alone.
  runtime::Task<Result<void>> cleanup_dead_instance(InstanceMarker verified) const;

  // The marker as an instance, unverified, with source "recovered" and the
  // stored health record; for readers that show what the markers say.
  static Result<ServiceInstance> marker_to_instance(const InstanceMarker& marker);

  const std::shared_ptr<InstanceStore>& store() const;
  const std::filesystem::path& cache_dir() const;
  const utils::os::System& system() const;
  const ServiceLocks& locks() const;
  // Internal to the folder: what earlier passes verified.
  detail::KnownInstances& known_instances() const;

 private:
  struct State;

  std::shared_ptr<const State> state_;
};

}  // namespace brindle::reconciler
