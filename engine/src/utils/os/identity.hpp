#pragma once
// Whether the process behind a recorded PID is still the one that was
// recorded. A PID alone proves nothing once the process has ended: after a
// reboot or a wrap of the PID counter it names whatever got it next. The
// process's start time tells the two apart.
#include <chrono>
#include <cstdint>
#include <optional>
#include <system_error>

#include "utils/os/process_table.hpp"
#include "utils/os/signals.hpp"
#include "utils/text/time.hpp"

namespace brindle::utils::os {

// How far a process's start may lie from the recorded one. The record is
// written just after the spawn, and btime has whole seconds only.
inline constexpr std::chrono::seconds kStartTimeTolerance{5};

enum class Identity {
  Recorded,  // alive (or not probe-able) and started when the record says
  Gone,      // no process has the PID, or it has exited and waits to be reaped
  Other,     // another process: started at another time, its start unparsable,
             // or a PID that no child of the engine can have
  Unknown,   // the system refused a read that the judgement needs (`failure`)
};

// Whether a failed read of /proc says nothing about the process: the engine
// ran out of descriptors or memory, or the read was refused or interrupted.
// Such a failure is neither an ended process nor another's.
bool is_system_refusal(const std::error_code& code);

struct IdentityCheck {
  Identity identity = Identity::Gone;
  Liveness liveness = Liveness::Gone;          // the signal-0 probe; Gone when none was sent
  std::optional<utils::Timestamp> started_at;  // the process's own start, when read
  bool zombie = false;                         // Gone: exited, not reaped yet
  pid_t parent = 0;                            // zombie: who is to reap it
  std::optional<error::IoError> failure;       // Unknown: what the system answered
};

bool start_times_match(utils::Timestamp actual, utils::Timestamp recorded,
                       std::chrono::nanoseconds tolerance = kStartTimeTolerance);

// Protected PIDs (0, 1, out of range, the engine's own) are Other without a
// probe. Otherwise signal 0 decides between Gone and a live process, and the
// live one's start time between Recorded and Other. A zombie answers signal 0
// but runs nothing: Gone. A start time the system refused to give
// (is_system_refusal) leaves it Unknown.
IdentityCheck identify_process(Signaller& signaller, ProcessTable& processes, EngineIdentity engine,
                               std::int64_t pid, utils::Timestamp recorded_start);

}  // namespace brindle::utils::os
