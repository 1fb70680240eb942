#pragma once
// Runs brindle-harness as a child process and collects what it printed.
#include <string>
#include <vector>

#include "support/child_env.hpp"

namespace brindle::testing {

struct HarnessRun {
  // The exit status, or 128 + the signal number when a signal ended it.
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs a program with these arguments and no shell in between, so any text,
// also an empty one, reaches it as one argument.
HarnessRun run_program(const std::string& program, const std::vector<std::string>& args, const ChildEnv& env = {});

// The lines of a run's output, without their newlines: commands that report
// as they go print one JSON object a line.
std::vector<std::string> lines_of(const std::string& text);

// The "pid" field of a report line, 0 when it has none.
int pid_in(const std::string& json);

// Only test programs get the harness path as a compile definition, not this
// support library; hence inline.
#ifdef BRINDLE_HARNESS_PATH
inline HarnessRun run_harness(const std::vector<std::string>& args) {
  return run_program(BRINDLE_HARNESS_PATH, args);
}
#endif

}  // namespace brindle::testing
