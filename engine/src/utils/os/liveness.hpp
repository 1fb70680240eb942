#pragma once
// What still runs of a recorded instance: the one judgement that discovery,
// the stop and the operations on request share. A binary service's child
// leads a process group whose ID is its PID; a service that daemonizes ends
// its leader and leaves its work to other members of that group.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "utils/os/identity.hpp"
#include "utils/os/process_table.hpp"
#include "utils/os/system.hpp"
#include "utils/os/unique_fd.hpp"
#include "utils/text/time.hpp"

namespace brindle::utils::os {

enum class InstanceLiveness {
  Alive,               // the recorded leader runs (Identity::Recorded)
  AliveWithoutLeader,  // the leader has ended; members of its group that are its own run on
  Ended,               // nothing of it runs, or what runs under its numbers is a stranger's
  Unknown,             // the system refused a read the judgement needs (`failure`): it may run
};

struct InstanceCheck {
  InstanceLiveness liveness = InstanceLiveness::Ended;
  IdentityCheck leader;
  std::vector<pid_t> members;   // AliveWithoutLeader: the live members of the group
  bool stranger_group = false;  // Ended, though a group under the PID lives: never signal it
  std::optional<error::IoError> failure;  // Unknown: what the system answered
};

// The leader by its identity (identify_process). When it has ended, its
// group's live members are its own only if the group ID is the recorded PID
// (members are found by it), the recorded start lies after this boot (the
// kernel does not give out a PID that is some group's ID, but only within a
// boot), and each member started no earlier than the recorded start (within
// kStartTimeTolerance). `table`: a process snapshot to find members in, else
// one is taken when the group answers. A read of the leader, the table or a
// member that the system refuses (is_system_refusal) makes it Unknown: only
// what the kernel showed counts as ended. Blocks: reads /proc.
InstanceCheck check_instance(const System& system, std::int64_t pid, utils::Timestamp recorded_start,
                             const ProcessSnapshot* table = nullptr);

// Alive, AliveWithoutLeader or Unknown: something of the instance runs, or may.
inline bool runs(const InstanceCheck& check) { return check.liveness != InstanceLiveness::Ended; }

// A leader that check_instance found Alive, watched for its exit (a pidfd of
// the process table): while it has not exited and the wall clock has not
// been stepped (start times are read against it), check_instance would find
// it Alive again, so a caller that asks on every cycle need not read /proc
// each time. The judgement stays check_instance's; the watch only tells when
// it must be asked again.
class ExitWatch {
 public:
  // The largest move of the wall clock against the boot clock that still
  // counts as steady.
  static constexpr std::chrono::seconds kClockSlack{1};

  // Opened, then confirmed by check_instance (the PID may have been given to
  // another process before the watch was had): a leader that answers
  // signal 0 and is the recorded one. Nothing when the table watches no
  // exits or the leader is not, or no longer, that. Blocks: reads /proc.
  static std::optional<ExitWatch> open(const System& system, std::int64_t pid, utils::Timestamp recorded_start);

  // No step of the wall clock beyond kClockSlack since the watch was opened.
  bool clock_steady() const;
  int fd() const { return fd_.get(); }

 private:
  ExitWatch(UniqueFd fd, std::chrono::nanoseconds wall_minus_boot)
      : fd_(std::move(fd)), wall_minus_boot_(wall_minus_boot) {}

  UniqueFd fd_;
  std::chrono::nanoseconds wall_minus_boot_;
};

// For each of `watches`, whether its process has exited since; one poll(2)
// for all, which never waits. A watch that cannot be polled counts as exited.
std::vector<bool> exited(const std::vector<const ExitWatch*>& watches);

}  // namespace brindle::utils::os
