#include "utils/os/identity.hpp"

#include <cerrno>

namespace brindle::utils::os {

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
    // Gone between the probe and the read; any other failure leaves a live
    // process that cannot be shown to be the recorded one.
    if (started.error().code == std::errc::no_such_process) return {Identity::Gone, Liveness::Gone, std::nullopt};
    return {Identity::Other, probe.liveness, std::nullopt};
  }
  const auto identity = start_times_match(*started, recorded_start) ? Identity::Recorded : Identity::Other;
  return {identity, probe.liveness, *started};
}

}  // namespace brindle::utils::os
