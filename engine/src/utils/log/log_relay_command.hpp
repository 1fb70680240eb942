#pragma once
// How the engine hands a binary service's output to the log relay program:
// its descriptors and its command line, kept in one place for both sides.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/log/rotating_log.hpp"

namespace brindle::utils {

inline constexpr std::string_view kLogRelayProgram = "brindle-log-relay";

// The relay's descriptors: it reports on the engine's pipe at 1 (one byte
// once both log files are open, then closed) and 2 (a message a line), and
// reads the service's output from 3 and 4.
inline constexpr int kRelayReadyFd = 1;
inline constexpr int kRelayStdoutFd = 3;
inline constexpr int kRelayStderrFd = 4;

// The relay's report of a dropped-lines notice that it could not write to
// its log ("stdout" or "stderr", then the notice), a line on its pipe: the
// engine keeps it for the log until that log can take it.
inline constexpr std::string_view kUnwrittenNotice = "Not written to the {} log: {}";

struct UnwrittenNotice {
  std::string stream;  // "stdout" or "stderr"
  std::string notice;
};
// Nothing for a line that is no such report.
std::optional<UnwrittenNotice> parse_unwritten_notice(std::string_view line);

struct LogRelayCommand {
  std::filesystem::path stdout_log;
  std::filesystem::path stderr_log;
  RotationLimits limits;

  friend bool operator==(const LogRelayCommand&, const LogRelayCommand&) = default;
};

// The arguments after the program name, and their reading back; nothing for
// a command line the engine would not have written.
std::vector<std::string> log_relay_arguments(const LogRelayCommand& command);
std::optional<LogRelayCommand> parse_log_relay_arguments(std::span<const char* const> args);

}  // namespace brindle::utils
