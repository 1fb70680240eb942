#pragma once
// The detached tasks that follow a binary service's two children: the
// service's reaper, and the watch of its log relay.
#include <sys/types.h>

#include <memory>

#include <filesystem>

#include <string>
#include <vector>

#include "reconciler/state/log_notices.hpp"
#include "reconciler/state/service_locks.hpp"
#include "reconciler/state/store.hpp"
#include "runtime/asio.hpp"
#include "utils/os/system.hpp"
#include "utils/os/unique_fd.hpp"

namespace brindle::reconciler {

// Collects the child's exit status as soon as it exits and notes it in the
// store (InstanceStore::note_exit): what its instance then shows. Then,
// under the service's lock in `locks`, records in its marker what it left
// outside its group (orphans_left), at once rather than at the next pass:
// an engine that dies in between leaves a later one, whose child that is
// not, the marker to find it by.
void spawn_child_reaper(const runtime::Executor& ex, pid_t pid, std::shared_ptr<InstanceStore> store,
                        std::string service_name, utils::os::System system, ServiceLocks locks);

// What the instance of `marker` left outside its group that its marker does
// not follow yet: the orphans that only it can have left (claim_orphans) and
// the processes that carry its mark (marked_alive). Fails when another ended
// service may have left the same orphans: nothing of them is its to signal.
runtime::Task<Result<std::vector<FollowedProcess>>> orphans_left(std::shared_ptr<InstanceStore> store,
                                                                 utils::os::System system, InstanceMarker marker);
// Logs each line the relay reports as a warning of the controller, keeps a
// dropped-lines notice that it could not write to its log in `notices`
// (under that log's path), then reaps the relay. Once the engine is gone the
// relay's reports are lost, never its service's output.
struct RelayLogs {
  std::filesystem::path stdout_log;
  std::filesystem::path stderr_log;
  std::shared_ptr<LogNotices> notices;
};
void spawn_log_relay_watch(const runtime::Executor& ex, pid_t pid, utils::os::UniqueFd diagnostics, RelayLogs logs);

}  // namespace brindle::reconciler
