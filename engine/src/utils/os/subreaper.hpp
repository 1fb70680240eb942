#pragma once
// What a service leaves when it daemonizes: its program forks, the child
// calls setsid and the parent exits. Such a child has left the service's
// process group, so nothing the group tells leads to it. With the engine as
// the child subreaper of its descendants, the kernel hands every such
// orphan to the engine instead of init: the engine then finds it among its
// own children, in a session the engine never starts anything in, and is
// the one that reaps it when it ends.
#include <sys/types.h>

#include <cstddef>
#include <vector>

#include "utils/os/errno.hpp"
#include "utils/os/process_table.hpp"
#include "utils/os/signals.hpp"
#include "utils/text/time.hpp"

namespace brindle::utils::os {

// When `entry` started, to the clock tick: the boot clock's distance from the
// wall clock taken now, not btime's whole seconds, so that two starts compare
// as closely as the kernel counts them.
utils::Timestamp precise_start(const ProcessEntry& entry);

// PR_SET_CHILD_SUBREAPER for this process; its children do not inherit it.
IoResult<void> become_subreaper();
bool is_subreaper();

// Whether `entry` came to the engine as an orphan: a child of the engine in
// another session (it or an ancestor called setsid), or a member of a group
// that it does not lead and that is not the engine's (what a leader left).
// The engine spawns only group leaders in its own session, or helpers in its
// own group.
bool is_orphan_of(const ProcessEntry& entry, EngineIdentity engine);

// The live orphans of the engine in `table`, in PID order.
std::vector<ProcessEntry> orphans_in(const ProcessSnapshot& table, EngineIdentity engine);

// `roots` and every live descendant of them in `table` (by parent, any
// depth), each once, in the order found. Zombies count as ended: they are
// neither listed nor followed further.
std::vector<pid_t> lineage_in(const ProcessSnapshot& table, const std::vector<pid_t>& roots);

// Collects every orphan of the engine in `table` that has ended (a zombie
// no spawn of the engine waits on, since it never spawned it). Returns how
// many were collected.
std::size_t reap_ended_orphans(const ProcessSnapshot& table, EngineIdentity engine);

}  // namespace brindle::utils::os
