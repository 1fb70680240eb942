#pragma once
// The log relay of a binary service: our own small program, started right
// before the service, that holds the only read ends of the service's output
// pipes and writes them into the rotated log files. The service survives the
// engine process with its logs, since no end of its pipes dies with it.
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "error/expected.hpp"
#include "utils/log/log_relay_command.hpp"
#include "utils/os/unique_fd.hpp"

namespace brindle::reconciler {

struct StartedLogRelay {
  pid_t pid = 0;
  // Write ends for the service's standard output and error; the engine
  // closes them once the service has them.
  utils::os::UniqueFd stdout_pipe;
  utils::os::UniqueFd stderr_pipe;
  // The relay's warnings, one a line.
  utils::os::UniqueFd diagnostics;
};

// Beside the engine's own executable, else at the path it is installed to;
// the failure says where it looked.
error::Expected<std::filesystem::path, std::string> find_log_relay();

// Starts the relay and waits until it has opened both log files, so that no
// service runs without its logs. The relay leads a process group of its own
// (a stop signals the service's group alone); the caller reaps it.
error::Expected<StartedLogRelay, std::string> start_log_relay(const std::filesystem::path& program,
                                                              const utils::LogRelayCommand& command);

}  // namespace brindle::reconciler
