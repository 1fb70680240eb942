#pragma once
// The detached tasks that follow a binary service's two children: the
// service's reaper, and the watch of its log relay.
#include <sys/types.h>

#include <memory>

#include "reconciler/state/store.hpp"
#include "runtime/asio.hpp"
#include "utils/os/unique_fd.hpp"

namespace brindle::reconciler {

// Collects the child's exit status as soon as it exits and notes it in the
// store (InstanceStore::note_exit): what its instance then shows.
void spawn_child_reaper(const runtime::Executor& ex, pid_t pid, std::shared_ptr<InstanceStore> store);
// Logs each line the relay reports as a warning of the controller, then
// reaps the relay. Once the engine is gone the relay's reports are lost,
// never its service's output.
void spawn_log_relay_watch(const runtime::Executor& ex, pid_t pid, utils::os::UniqueFd diagnostics);

}  // namespace brindle::reconciler
