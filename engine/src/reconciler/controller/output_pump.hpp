#pragma once
// The detached tasks that follow a binary service's child: two pumps that
// copy its output lines into the rotated log files, and its reaper.
#include <sys/types.h>

#include <string_view>

#include "runtime/asio.hpp"
#include "utils/os/unique_fd.hpp"
#include "utils/log/rotating_log.hpp"

namespace brindle::reconciler {

// `stream` is "stdout" or "stderr", for the write-failure warning.
void spawn_output_pump(const runtime::Executor& ex, utils::os::UniqueFd pipe, utils::LogLineWriter writer,
                       std::string_view stream);
// Collects the child's exit status as soon as it exits, and drops it.
void spawn_child_reaper(const runtime::Executor& ex, pid_t pid);

}  // namespace brindle::reconciler
