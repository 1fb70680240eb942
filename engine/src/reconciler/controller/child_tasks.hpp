#pragma once
// The detached tasks that follow a binary service's two children: the
// service's reaper, and the watch of its log relay.
#include <sys/types.h>

#include <memory>

#include <filesystem>

#include "reconciler/state/log_notices.hpp"
#include "reconciler/state/store.hpp"
#include "runtime/asio.hpp"
#include "utils/os/unique_fd.hpp"

namespace brindle::reconciler {

// Collects the child's exit status as soon as it exits and notes it in the
// store (InstanceStore::note_exit): what its instance then shows.
void spawn_child_reaper(const runtime::Executor& ex, pid_t pid, std::shared_ptr<InstanceStore> store);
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
