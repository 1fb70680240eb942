#pragma once
// What still runs of a recorded instance: the one judgement that discovery,
// the stop and the operations on request share. A binary service's child
// leads a process group whose ID is its PID; a service that daemonizes ends
// its leader and leaves its work to other members of that group.
#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "utils/os/identity.hpp"
#include "utils/os/process_table.hpp"
#include "utils/os/system.hpp"
#include "utils/text/time.hpp"

namespace brindle::utils::os {

enum class InstanceLiveness {
  Alive,               // the recorded leader runs (Identity::Recorded)
  AliveWithoutLeader,  // the leader has ended; members of its group that are its own run on
  Ended,               // nothing of it runs, or what runs under its numbers is a stranger's
};

struct InstanceCheck {
  InstanceLiveness liveness = InstanceLiveness::Ended;
  IdentityCheck leader;
  std::vector<pid_t> members;   // AliveWithoutLeader: the live members of the group
  bool stranger_group = false;  // Ended, though a group under the PID lives: never signal it
};

// The leader by its identity (identify_process). When it has ended, its
// group's live members are its own only if the group ID is the recorded PID
// (members are found by it), the recorded start lies after this boot (the
// kernel does not give out a PID that is some group's ID, but only within a
// boot), and each member started no earlier than the recorded start (within
// kStartTimeTolerance). `table`: a process snapshot to find members in, else
// one is taken when the group answers. Blocks: reads /proc.
InstanceCheck check_instance(const System& system, std::int64_t pid, utils::Timestamp recorded_start,
                             const ProcessSnapshot* table = nullptr);

// Alive or AliveWithoutLeader: something of the instance runs.
inline bool runs(const InstanceCheck& check) { return check.liveness != InstanceLiveness::Ended; }

}  // namespace brindle::utils::os
