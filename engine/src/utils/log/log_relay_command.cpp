/*
 * Carries the relay's two size limits and two log paths through a command line as four positional
 * strings and back, and picks the stream and notice out of its report lines.
 */
#include "utils/log/log_relay_command.hpp"

#include <charconv>
#include <cstdint>

#include "utils/text/whole_number.hpp"

namespace brindle::utils {

std::optional<UnwrittenNotice> parse_unwritten_notice(std::string_view line) {
  for (std::string_view stream : {"stdout", "stderr"}) {
    // An empty notice leaves just the fixed lead, such as "Not written to the stdout log: ", so
    // the notice must stay last in the format.
    const std::string lead = fmt::format(kUnwrittenNotice, stream, "");
    if (line.starts_with(lead)) return UnwrittenNotice{std::string(stream), std::string(line.substr(lead.size()))};
  }
  return std::nullopt;
}

std::vector<std::string> log_relay_arguments(const LogRelayCommand& command) {
  // parse_log_relay_arguments reads these by position, so change both together.
  return {std::to_string(command.limits.max_file_size), std::to_string(command.limits.max_files),
          command.stdout_log.native(), command.stderr_log.native()};
}

std::optional<LogRelayCommand> parse_log_relay_arguments(std::span<const char* const> args) {
  if (args.size() != 4) return std::nullopt;
  auto size = whole_number<std::uint64_t>(args[0]);
  auto files = whole_number<std::size_t>(args[1]);
  // Tests for a missing number, not for zero: a parsed size of 0 passes and means no rotation.
  if (!size || !files) return std::nullopt;
  const std::string_view stdout_log = args[2];
  const std::string_view stderr_log = args[3];
  if (stdout_log.empty() || stderr_log.empty()) return std::nullopt;
  return LogRelayCommand{std::filesystem::path(stdout_log), std::filesystem::path(stderr_log), {*size, *files}};
}

}  // namespace brindle::utils
