#pragma once
// The desktop application's command line: --help and --version answer and
// exit before anything starts; every other argument is left to the run (a
// restart passes the same arguments on).
#include <optional>
#include <string>
#include <vector>

namespace brindle::desktop::app {

// What to print on standard output, and the exit code, instead of running.
struct CommandLineExit {
  int code;
  std::string text;
};

std::optional<CommandLineExit> answer_command_line(const std::vector<std::string>& args);

}  // namespace brindle::desktop::app
