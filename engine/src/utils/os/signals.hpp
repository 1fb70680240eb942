#pragma once
// Signals to processes and process groups, and the signal-0 liveness probe.
//
// PIDs cross this interface as 64-bit values: a PID recorded as an unsigned
// 32-bit number (4294967295, say) would turn into -1 as a pid_t, and kill(2)
// reads -1 as "every process we may signal".
#include <sys/types.h>

#include <cstdint>

#include "utils/os/errno.hpp"

namespace brindle::utils::os {

inline constexpr std::int64_t kMaxPid = 2147483647;

// The engine process itself, which no stop may reach.
struct EngineIdentity {
  pid_t pid = 0;
  pid_t pgrp = 0;
  // The engine starts nothing in another session: a child of the engine in
  // one came to it as their subreaper (utils/os/subreaper.hpp).
  pid_t session = 0;

  static EngineIdentity current();
};

// True for every PID that must never be signalled: anything outside
// 1..2147483647, 1 (init; as a group, -1 means every process), and the
// engine's own PID and process group (a group signal to either reaches the
// engine). The caller logs the refusal.
bool is_protected_pid(std::int64_t pid, EngineIdentity engine);
bool is_protected_pid(std::int64_t pid);

enum class Liveness {
  Alive,        // signal 0 succeeded; a zombie is alive here
  Gone,         // ESRCH
  Unverifiable  // another errno (EPERM: a process of another user), or a PID out of range
};

struct ProbeResult {
  Liveness liveness = Liveness::Gone;
  Errno error;  // set when Unverifiable
};

using SignalResult = error::Expected<void, Errno>;

class Signaller {
 public:
  virtual ~Signaller() = default;
  // kill(pid, signal).
  virtual SignalResult signal_process(std::int64_t pid, int signal) = 0;
  // kill(-pgid, signal): every member of the group.
  virtual SignalResult signal_group(std::int64_t pgid, int signal) = 0;
  // kill(pid, 0): existence and permission, nothing delivered.
  virtual ProbeResult probe(std::int64_t pid) = 0;
  // kill(-pgid, 0): whether any member of the group is left.
  virtual ProbeResult probe_group(std::int64_t pgid) = 0;
};

// Refuses protected PIDs itself as a second line behind the stop logic's own
// check: EINVAL for a PID out of range, EPERM for 1 and the engine's own PID
// or group. probe() answers PID 0 as Gone (no process has that ID; kill(0, 0)
// would probe the engine's own group) and other PIDs out of range as
// Unverifiable, all without a system call; 1 and the engine are probed, since
// signal 0 delivers nothing. probe_group() answers a protected group as
// Unverifiable without a system call: kill(-1, 0) would probe every process.
class LinuxSignaller final : public Signaller {
 public:
  SignalResult signal_process(std::int64_t pid, int signal) override;
  SignalResult signal_group(std::int64_t pgid, int signal) override;
  ProbeResult probe(std::int64_t pid) override;
  ProbeResult probe_group(std::int64_t pgid) override;
};

}  // namespace brindle::utils::os
