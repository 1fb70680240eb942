#pragma once
// The processes that a service left outside its process group when it
// daemonized. The engine is the child subreaper of its services, so each
// such orphan becomes a child of the engine in a session of its own
// (utils/os/subreaper.hpp); a pass gives it to the one service it can only
// have come from, and records it in that service's marker, so that a later
// engine, whose child it no longer is, still knows it. The stop asks too,
// for an instance that ended before any pass could (controller/stop.cpp).
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "reconciler/state/marker.hpp"
#include "utils/os/process_table.hpp"
#include "utils/os/system.hpp"

namespace brindle::reconciler {

// Each binary instance starts with this variable in its environment, set to
// the marker's `mark` (a fresh UUID). Whatever the program leaves keeps it
// wherever it goes, so an engine that is not its ancestor (a later engine,
// once the one that started it died) can still tell it. A program that
// clears its environment, or writes its process title over it, cannot be
// told this way.
inline constexpr std::string_view kInstanceMarkVariable = "BRINDLE_INSTANCE";

}  // namespace brindle::reconciler

namespace brindle::reconciler::detail {

struct OrphanClaims {
  // Service name: the orphans (and their descendants) now its own.
  std::unordered_map<std::string, std::vector<FollowedProcess>> claimed;
  // Services that may have left orphans that no pass could give to one of them.
  std::unordered_set<std::string> unproven;
};

// The engine's live orphans that no marker follows yet, given to a service
// only when exactly one could have left them: a binary service that this
// engine started (its recorded start lies after the engine's own), whose
// leader has ended, started no later than the orphan. With two or more such
// services nothing is given, and each is named unproven. Ended orphans are
// reaped. `table`: the pass's process table; without it one is read, and
// only when some service could have left orphans. Blocks: reads /proc.
// `ended_at`: when this engine saw each service's leader end, by name; an
// orphan is that service's only if it started during the leader's life.
OrphanClaims claim_orphans(const utils::os::System& system, const std::vector<const InstanceMarker*>& markers,
                           const std::unordered_map<std::string, Timestamp>& ended_at,
                           const utils::os::ProcessSnapshot* table);

// What still runs of `followed`: each recorded process that is still the one
// recorded, with every live descendant, as the marker keeps them; empty when
// none runs. Blocks: reads /proc for start times.
std::vector<FollowedProcess> followed_alive(const utils::os::System& system,
                                            const std::vector<FollowedProcess>& followed,
                                            const utils::os::ProcessSnapshot& table);

// What runs of `process` outside its own group by its mark: each live
// process whose environment holds the marker's mark, that started no
// earlier than the instance and runs as the engine's own user, with every
// live descendant; empty without a mark. Members of the recorded group are
// the group's (utils::os::check_instance), never listed. Blocks: reads
// /proc of every process started since the instance.
std::vector<FollowedProcess> marked_alive(const utils::os::System& system, const ProcessInfo& process,
                                          const utils::os::ProcessSnapshot& table);

}  // namespace brindle::reconciler::detail
