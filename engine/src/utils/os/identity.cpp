#include "utils/os/identity.hpp"

#include <cerrno>

namespace brindle::utils::os {

bool is_system_refusal(const std::error_code& code) {
  if (code.category() != std::generic_category() && code.category() != std::system_category()) return false;
  switch (code.value()) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case EIO:
    case EACCES:
    case EINTR:
      return true;
    default:
      return false;
  }
}

bool start_times_match(utils::Timestamp actual, utils::Timestamp recorded, std::chrono::nanoseconds tolerance) {
  const auto apart = actual > recorded ? actual - recorded : recorded - actual;
  return apart <= tolerance;
}

IdentityCheck identify_process(Signaller& signaller, ProcessTable& processes, EngineIdentity engine,
                               std::int64_t pid, utils::Timestamp recorded_start) {
  if (is_protected_pid(pid, engine)) return {Identity::Other, Liveness::Gone, std::nullopt};
  const auto probe = signaller.probe(pid);
  if (probe.liveness == Liveness::Gone) return {Identity::Gone, probe.liveness, std::nullopt};
  auto started = processes.start_time(static_cast<pid_t>(pid));
  if (!started) {
    // Gone between the probe and the read. A read the system refused says
    // nothing of the process; any other failure leaves a live process that
    // cannot be shown to be the recorded one.
    if (started.error().code == std::errc::no_such_process) return {Identity::Gone, Liveness::Gone, std::nullopt};
    if (is_system_refusal(started.error().code)) {
      return {Identity::Unknown, probe.liveness, std::nullopt, false, 0, std::move(started).error()};
    }
    return {Identity::Other, probe.liveness, std::nullopt};
  }
  if (!start_times_match(*started, recorded_start)) return {Identity::Other, probe.liveness, *started};
  // An unreadable state leaves the process as live as signal 0 found it.
  if (auto entry = processes.entry(static_cast<pid_t>(pid)); entry && entry->is_zombie()) {
    return {Identity::Gone, Liveness::Gone, *started, true, entry->ppid};
  }
  return {Identity::Recorded, probe.liveness, *started};
}

}  // namespace brindle::utils::os
