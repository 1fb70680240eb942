#include "utils/os/liveness.hpp"

#include <cerrno>
#include <chrono>
#include <optional>

namespace brindle::utils::os {

InstanceCheck check_instance(const System& system, std::int64_t pid, utils::Timestamp recorded_start,
                             const ProcessSnapshot* table) {
  InstanceCheck check;
  check.leader = system.identify(pid, recorded_start);
  if (check.leader.identity == Identity::Recorded) {
    check.liveness = InstanceLiveness::Alive;
    return check;
  }
  // Another process under the PID (or a protected PID): the whole group had
  // ended before the PID could be given out again.
  if (check.leader.identity == Identity::Other) return check;
  if (system.signaller->probe_group(pid).liveness == Liveness::Gone) return check;

  std::optional<ProcessSnapshot> fresh;
  if (!table) {
    auto taken = system.processes->snapshot();
    // Without the table the members cannot be shown to be ours.
    if (!taken) {
      check.stranger_group = true;
      return check;
    }
    fresh = std::move(taken).value();
    table = &*fresh;
  }
  std::vector<pid_t> members;
  for (const auto& entry : table->entries()) {
    if (entry.pgrp == pid && entry.pid != pid && !entry.is_zombie()) members.push_back(entry.pid);
  }
  if (members.empty()) return check;

  const auto boot = system.processes->boot_time();
  bool own = boot && recorded_start >= utils::Timestamp(std::chrono::seconds(*boot));
  std::vector<pid_t> live;
  for (pid_t member : members) {
    if (!own) break;
    auto started = system.processes->start_time(member);
    if (!started) {
      if (started.error().code == std::errc::no_such_process) continue;  // ended meanwhile
      own = false;
      break;
    }
    if (*started + kStartTimeTolerance < recorded_start) own = false;
    live.push_back(member);
  }
  if (!own) {
    check.stranger_group = true;
    return check;
  }
  if (live.empty()) return check;
  check.liveness = InstanceLiveness::AliveWithoutLeader;
  check.members = std::move(live);
  return check;
}

}  // namespace brindle::utils::os
