#include "utils/os/signals.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace brindle::utils::os {
namespace {

bool in_pid_range(std::int64_t pid) { return pid >= 1 && pid <= kMaxPid; }

SignalResult guarded_kill(std::int64_t target, int signal, bool group) {
  if (!in_pid_range(target)) return unexpected(Errno{EINVAL});
  if (is_protected_pid(target)) return unexpected(Errno{EPERM});
  auto pid = static_cast<pid_t>(target);
  if (::kill(group ? -pid : pid, signal) != 0) return unexpected(Errno{errno});
  return {};
}

}  // namespace

EngineIdentity EngineIdentity::current() { return EngineIdentity{::getpid(), ::getpgrp(), ::getsid(0)}; }

bool is_protected_pid(std::int64_t pid, EngineIdentity engine) {
  return !in_pid_range(pid) || pid == 1 || pid == engine.pid || pid == engine.pgrp;
}

bool is_protected_pid(std::int64_t pid) { return is_protected_pid(pid, EngineIdentity::current()); }

SignalResult LinuxSignaller::signal_process(std::int64_t pid, int signal) {
  return guarded_kill(pid, signal, false);
}

SignalResult LinuxSignaller::signal_group(std::int64_t pgid, int signal) {
  return guarded_kill(pgid, signal, true);
}

namespace {

ProbeResult probe_result(int rc) {
  if (rc == 0) return {Liveness::Alive, {}};
  int err = errno;
  if (err == ESRCH) return {Liveness::Gone, Errno{ESRCH}};
  return {Liveness::Unverifiable, Errno{err}};
}

}  // namespace

ProbeResult LinuxSignaller::probe(std::int64_t pid) {
  if (pid == 0) return {Liveness::Gone, Errno{ESRCH}};
  if (!in_pid_range(pid)) return {Liveness::Unverifiable, Errno{EINVAL}};
  return probe_result(::kill(static_cast<pid_t>(pid), 0));
}

ProbeResult LinuxSignaller::probe_group(std::int64_t pgid) {
  if (!in_pid_range(pgid)) return {Liveness::Unverifiable, Errno{EINVAL}};
  if (is_protected_pid(pgid)) return {Liveness::Unverifiable, Errno{EPERM}};
  return probe_result(::kill(-static_cast<pid_t>(pgid), 0));
}

}  // namespace brindle::utils::os
